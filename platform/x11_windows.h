// The desktop's top-level windows as the X server and its window manager describe them (EWMH over xcb):
// listing, titles, classes, owning processes, iconic state, the active window, iconify and restore,
// the pointer and keyboard state, forced repaints and pictures of windows. Pictures come through
// Composite redirection, kept for the life of the process, so covered windows still give one. Every
// other call opens its own short connection to the display displayName() names, so the calls share nothing
// and may run on any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace telvor::x11 {

using WindowId = std::uint32_t;

// Where the calls learn which display to connect to: the station's environment seam, handed in by the media
// library (media/screen_capture.cpp) before any call, so a display a test puts in reaches these calls and
// the capture's FFmpeg alike. Without a source, or with an empty name, xcb picks the process's DISPLAY.
using DisplayNameSource = QByteArray (*)();
void setDisplayNameSource(DisplayNameSource source);
// The display the calls connect to; empty for xcb's own choice.
QByteArray displayName();

// The display cannot be opened, or the window manager publishes no client list.
class DisplayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One top-level client window, read in one go.
struct ClientWindow {
    WindowId id = 0;
    QString title;              // _NET_WM_NAME, else WM_NAME; as set, not trimmed
    QString className;          // the class part of WM_CLASS
    std::optional<qint64> pid;  // _NET_WM_PID
    bool viewable = false;      // mapped, with every ancestor mapped
    bool iconic = false;        // WM_STATE Iconic or _NET_WM_STATE_HIDDEN
    bool transient = false;     // WM_TRANSIENT_FOR names a window: owned by another one
    bool tool = false;          // skips the taskbar, or a type other than normal and dialog
    bool desktop = false;       // the desktop or a dock (panel, taskbar)
};

// The window manager's client list (_NET_CLIENT_LIST), in its order. DisplayError when there is none.
std::vector<ClientWindow> clientWindows();
// One window's description; nullopt when it does not exist (any more).
std::optional<ClientWindow> describeWindow(WindowId window);
// The client window of the list that is `window` or lies inside it (its frame); 0 when none.
WindowId clientWindowAt(WindowId window);

// _NET_ACTIVE_WINDOW; 0 when none or unknown.
WindowId activeWindow();
// Asks the window manager to activate the window (a _NET_ACTIVE_WINDOW request).
void activateWindow(WindowId window);
// Iconify (WM_CHANGE_STATE to Iconic), and restore (activated only when asked; otherwise the hidden
// state is taken away, which a manager may ignore). mapWindow maps an iconic window, which restores
// it everywhere but usually activates it too.
void iconifyWindow(WindowId window);
void restoreWindow(WindowId window, bool activate);
void mapWindow(WindowId window);
bool windowIconic(WindowId window);
// Makes the window's client repaint everything (an exposure of its whole area). Does nothing when the
// display cannot be opened or the window is gone.
void repaintWindow(WindowId window);
// repaintWindow for each window, then waits until every one of them that is on screen has drawn into
// itself again, or `limit` has passed: a slow or hung client costs the limit and no more.
void repaintWindowsAndWait(const std::vector<WindowId>& windows, std::chrono::milliseconds limit);

struct PointerState {
    int x = 0;
    int y = 0;
    bool leftDown = false;
    WindowId child = 0;  // the top-level window (or frame) under the pointer; 0 over the bare root
};
std::optional<PointerState> pointerState();
// Whether Escape is held down.
bool escapeDown();

// A window's size (without its frame); nullopt when it is gone.
std::optional<std::pair<int, int>> windowSize(WindowId window);
// Redirects the desktop's windows off screen for the rest of the process (automatic Composite
// redirection: the server still draws the screen itself), so that covered windows keep their whole
// picture. True only for the call that started it; windows redirected just now repaint before their
// pictures are complete.
bool startRedirection();
// A window's picture as 4 bytes per pixel (blue, green, red, unused), rows top to bottom; nullopt when it
// is not viewable or cannot be read.
struct WindowPicture {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};
std::optional<WindowPicture> windowPicture(WindowId window);

}  // namespace telvor::x11
