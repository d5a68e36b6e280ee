// The operator's pointer and keyboard for whole programs under a display of the test's own: real input events
// through the server's XTest extension, so they reach whichever window is under the pointer or has the focus,
// as a person's would.
#pragma once

#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"

#include <xcb/xtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace telvor::testing {

class XTestInput {
public:
    explicit XTestInput(XcbClient& x) : x_(x) {}

    // Puts the pointer on a point of the window.
    bool moveTo(xcb_window_t window, int wx, int wy) {
        const auto at = x_.toRoot(window, wx, wy);
        if (!at) return false;
        send(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(at->first), static_cast<int16_t>(at->second));
        return true;
    }
    void press(std::uint8_t button = 1) { send(XCB_BUTTON_PRESS, button); }
    void release(std::uint8_t button = 1) { send(XCB_BUTTON_RELEASE, button); }

    // A short click on a point of the window: moved there, the pointer settles, then down and up.
    bool click(xcb_window_t window, int wx, int wy) {
        if (!moveTo(window, wx, wy)) return false;
        spinFor(std::chrono::milliseconds(150));
        press();
        spinFor(std::chrono::milliseconds(40));
        release();
        return true;
    }

    // A key pressed and released, with Shift around it where the keysym sits on the shifted level.
    bool key(xcb_keysym_t keysym) {
        const auto code = keycodeOf(keysym);
        if (!code) return false;
        const auto shift = keycodeOf(0xffe1);  // Shift_L
        if (code->shifted && shift) send(XCB_KEY_PRESS, shift->code);
        send(XCB_KEY_PRESS, code->code);
        send(XCB_KEY_RELEASE, code->code);
        if (code->shifted && shift) send(XCB_KEY_RELEASE, shift->code);
        return true;
    }
    // Printable ASCII text, one key after the other.
    bool type(std::string_view text) {
        for (char c : text) {
            if (!key(static_cast<unsigned char>(c))) return false;
            spinFor(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool enter() { return key(0xff0d); }  // Return

    // A key held down until keyUp, repeating as the server repeats held keys (no Shift around it).
    bool keyDown(xcb_keysym_t keysym) {
        const auto code = keycodeOf(keysym);
        if (!code) return false;
        send(XCB_KEY_PRESS, code->code);
        return true;
    }
    bool keyUp(xcb_keysym_t keysym) {
        const auto code = keycodeOf(keysym);
        if (!code) return false;
        send(XCB_KEY_RELEASE, code->code);
        return true;
    }

private:
    struct Keycode {
        xcb_keycode_t code;
        bool shifted;
    };

    void send(std::uint8_t type, std::uint8_t detail, int16_t rootX = 0, int16_t rootY = 0) {
        xcb_test_fake_input(x_.connection(), type, detail, XCB_CURRENT_TIME,
                            type == XCB_MOTION_NOTIFY ? x_.root() : XCB_NONE, rootX, rootY, 0);
        xcb_flush(x_.connection());
    }

    std::optional<Keycode> keycodeOf(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(x_.connection());
        const int first = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            x_.connection(),
            xcb_get_keyboard_mapping(x_.connection(), static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)),
            nullptr);
        if (!reply) return std::nullopt;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        std::optional<Keycode> found;
        for (int i = 0; i < count && !found; ++i) {
            for (int level = 0; level < per && level < 2; ++level) {
                if (syms[i * per + level] == keysym) {
                    found = Keycode{static_cast<xcb_keycode_t>(first + i), level == 1};
                    break;
                }
            }
        }
        std::free(reply);
        return found;
    }

    XcbClient& x_;
};

}  // namespace telvor::testing
