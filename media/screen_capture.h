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
#include <optional>

namespace telvor {

// One shareable top-level window, named by its X11 window id.
struct CaptureWindow {
    qint64 hwnd = 0;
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
