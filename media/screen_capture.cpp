#include "media/screen_capture.h"

#include "core/child_process.h"
#include "media/camera.h"
#include "platform/x11_windows.h"

#include <QHash>
#include <QRegularExpression>

#include <limits>

namespace telvor {

namespace {

// The kept answer of the graphics-capture probe; set only by a probe that ran to completion.
std::optional<bool>& graphicsCaptureResult() {
    static std::optional<bool> result;
    return result;
}

}  // namespace

QString CaptureWindow::path() const { return pathPrefix + QString::number(hwnd) + QLatin1Char(':') + title; }

std::optional<CaptureWindow> CaptureWindow::parse(const QString& text) {
    if (!text.startsWith(pathPrefix)) return std::nullopt;
    const QString rest = text.mid(pathPrefix.size());
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    const QString handleText = colon < 0 ? rest : rest.left(colon);
    // Digits only: toLongLong alone would also take a sign or surrounding blanks.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(handleText).hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 handle = handleText.toLongLong(&ok);
    if (!ok || handle <= 0) return std::nullopt;
    CaptureWindow window;
    window.hwnd = handle;
    window.title = colon < 0 ? QString() : rest.mid(colon + 1);
    return window;
}

std::size_t qHash(const CaptureWindow& window, std::size_t seed) {
    return qHashMulti(seed, window.hwnd, window.title, window.processName);
}

QCoro::Task<bool> graphicsCaptureAvailable(std::chrono::milliseconds limit) {
    if (graphicsCaptureResult()) co_return *graphicsCaptureResult();
    const QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-filters")};
    RunOptions options;
    options.limit = limit;
    bool found = false;
    try {
        const ProcessOutput output = co_await runProcess(ffmpegExecutable(), arguments, options);
        QByteArray listing;
        for (const QByteArray& line : output.stdoutLines) listing += line + '\n';
        static const QRegularExpression gfxcapture(QStringLiteral(R"(\sgfxcapture\s)"));
        found = gfxcapture.match(QString::fromLocal8Bit(listing)).hasMatch();
    } catch (...) {
        co_return false;
    }
    graphicsCaptureResult() = found;
    co_return found;
}

void resetGraphicsCaptureProbe() { graphicsCaptureResult().reset(); }

QStringList windowCaptureInput(qint64 hwnd, int fps, bool graphicsCapture) {
    if (graphicsCapture) {
        return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("gfxcapture=hwnd=%1:max_framerate=%2:resize_mode=scale_aspect,hwdownload,format=bgra")
                    .arg(hwnd)
                    .arg(fps)};
    }
    return {QStringLiteral("-f"),         QStringLiteral("x11grab"), QStringLiteral("-framerate"),
            QString::number(fps),         QStringLiteral("-draw_mouse"), QStringLiteral("1"),
            QStringLiteral("-window_id"), QString::number(hwnd),     QStringLiteral("-i"),
            qEnvironmentVariable("DISPLAY")};
}

void repaintWindow(qint64 hwnd) {
    if (hwnd <= 0 || hwnd > qint64(std::numeric_limits<x11::WindowId>::max())) return;
    x11::repaintWindow(x11::WindowId(hwnd));
}

}  // namespace telvor
