// The desktop's top-level windows as the X server and its window manager describe them (EWMH over xcb):
// listing, titles, classes, owning processes, iconic state, the active window, iconify and restore,
// the pointer, forced repaints and pictures of windows (through Composite, so covered windows still
// give one). Each call opens its own short connection to the display named by DISPLAY, so nothing here
// holds state between calls and the calls may run on any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace telvor::x11 {

using WindowId = std::uint32_t;

// Makes the window's client repaint everything (an exposure of its whole area). Does nothing when the
// display cannot be opened or the window is gone.
void repaintWindow(WindowId window);

}  // namespace telvor::x11
