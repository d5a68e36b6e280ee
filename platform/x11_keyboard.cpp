/*
 * Sets the auto-repeat flag and reads key state by blocking round trips on a connection the caller
 * owns; a broken connection or a missing reply ends in false or nullopt.
 */
#include "platform/x11_keyboard.h"

#include <xcb/xcb.h>
// The header names a member "explicit", a keyword of C++.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <memory>

namespace telvor::x11 {

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace

bool setDetectableKeyRepeat(xcb_connection_t* connection, bool detectable) {
    if (!connection || xcb_connection_has_error(connection)) return false;
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!xkb || !xkb->present) return false;
    // The extension answers a client only after it has said which version it speaks; asking again is harmless.
    const Reply<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (!used || !used->supported) return false;
    // The flag serves as mask and as value: the mask limits the change to this one bit, and a
    // value of 0 clears it.
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    const Reply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, detectable ? flag : 0, 0, 0, 0),
        nullptr));
    // The reply carries the flags now in force, so a server that left the bit as it was gives
    // false.
    return flags && ((flags->value & flag) != 0) == detectable;
}

std::optional<bool> keyDown(xcb_connection_t* connection, std::uint8_t keycode) {
    if (!connection || xcb_connection_has_error(connection)) return std::nullopt;
    const Reply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr));
    if (!keymap) return std::nullopt;
    // The keymap holds one bit per key code: code 38 is bit 6 of byte 4, code 255 the top bit of
    // byte 31.
    return (keymap->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
}

}  // namespace telvor::x11
