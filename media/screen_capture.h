// Windows of other programs as video sources: the shareable top-level windows of the desktop, their
// source-path names, thumbnails for the window picker, pick by click, restoring and repainting, and the
// FFmpeg input that captures one window (X11 grab of its window id). The X11 layer underneath is
// platform/x11_windows.h.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace telvor {

// One shareable top-level window, named by its X11 window id.
struct CaptureWindow {
    qint64 hwnd = 0;  // the X11 window id (the station's name for a window handle)
    QString title;
    // The owning process's executable name; empty when unknown or parsed from a source path.
    QString processName;

    static inline const QString pathPrefix = QStringLiteral("telvor-capture:window:");

    // "telvor-capture:window:<hwnd>:<title>": how the chosen window is stored as a video source.
    QString path() const;
    // The window a source path names; nullopt for any text that is not a well-formed window path.
    static std::optional<CaptureWindow> parse(const QString& text);

    bool operator==(const CaptureWindow&) const = default;
};

std::size_t qHash(const CaptureWindow& window, std::size_t seed = 0);

// A small picture of one window: at most 320x180, never larger than the window; 4 bytes per pixel in the
// order blue, green, red, alpha (always 255), rows top to bottom.
struct WindowThumbnail {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};

// The executable's file name without its folder and without a final ".exe" (any case).
QString processNameFromImage(const QString& imagePath);
// Sorted by process name, then title, both in lower case (UTF-16 code units).
std::vector<CaptureWindow> sortCaptureWindows(std::vector<CaptureWindow> windows);
// A window of width x height scaled to fit 320x180, never enlarged, halves rounded up, at least 1x1.
std::pair<int, int> thumbnailSize(int width, int height);

// The shareable top-level windows, sorted: visible or minimized, owned by no other window, no tool,
// panel or desktop window, with a title, and none of the station's own (by process and window id).
QCoro::Task<std::vector<CaptureWindow>> listCaptureWindows();
// Thumbnails of the windows by handle, made on a worker thread; minimized and unreadable windows have none.
QCoro::Task<std::map<qint64, WindowThumbnail>> windowThumbnails(std::vector<CaptureWindow> windows);
bool windowMinimized(qint64 hwnd);
// Restores a minimized window without activating it.
void restoreWindow(qint64 hwnd);
// What the picker does with a chosen window before it is captured: a minimized one is restored.
QCoro::Task<> prepareWindowCapture(qint64 hwnd);

struct PickOptions {
    std::chrono::milliseconds pause{400};
    std::chrono::milliseconds poll{40};
    std::chrono::milliseconds limit{30000};
};
// Minimizes the station, then waits for a new press of the left button over a shareable window, or for
// another shareable window to become active (a click on its taskbar entry); Escape or the time limit
// give none. The station's window is restored and activated on every way out.
QCoro::Task<std::optional<CaptureWindow>> pickWindowByClick(PickOptions options = {});

// Whether FFmpeg offers the graphics-capture source ("gfxcapture" in its filter list). A completed probe is
// kept for the process; a failed one (FFmpeg missing, `limit` passed) answers false and is asked again.
QCoro::Task<bool> graphicsCaptureAvailable(std::chrono::milliseconds limit = std::chrono::seconds(10));
// Forgets the kept probe result (for tests).
void resetGraphicsCaptureProbe();

// FFmpeg input arguments capturing window `hwnd` at up to `fps` frames per second: the graphics-capture
// source when `graphicsCapture`, else the X11 grab of the window id on the display of DISPLAY.
QStringList windowCaptureInput(qint64 hwnd, int fps, bool graphicsCapture);

// Makes the window paint itself anew (captures of a window that has not drawn yet ask for this).
void repaintWindow(qint64 hwnd);

}  // namespace telvor
