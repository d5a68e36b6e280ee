// The keyboard of the X server as one client sees it: whether the server sends that client a held key's
// repeats as presses alone (XKB's detectable auto-repeat), and which keys are down now. Unlike the calls of
// x11_windows.h, these work on the connection they are given: the flag belongs to one client, and the
// application's own connection is the one whose key events it changes.
#pragma once

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace telvor::x11 {

// Asks the server to send the client of `connection` a held key's repeats as further presses without the
// release that comes before each of them otherwise (or, with `detectable` false, to send those releases again).
// Without it a repeat is a release and a press, told from the operator's own only by the time their events
// arrive. True when the server sends repeats as asked.
bool setDetectableKeyRepeat(xcb_connection_t* connection, bool detectable = true);

// Whether the key with X key code `keycode` is down on the server now; nullopt when the server does not
// answer.
std::optional<bool> keyDown(xcb_connection_t* connection, std::uint8_t keycode);

}  // namespace telvor::x11
