/*
 * Finds windows on the X11 display that can be shared, makes thumbnails of them, lets the operator
 * pick one by clicking, and builds the FFmpeg input arguments that capture it. Window handles
 * travel as qint64 and pass through windowId() before they are used in an X call. Listing and
 * picking share the tests for visible, own and untitled windows, while thumbnails are made on a
 * worker thread. A minimized window has to go through prepareWindowCapture() first, which tries to
 * bring it back.
 */
#include "media/screen_capture.h"

#include "core/process_state.h"
#include "core/async.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/errors.h"
#include "media/camera.h"
#include "platform/x11_windows.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QRegularExpression>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace telvor {

namespace {

// The kept answer of the graphics-capture probe; set only by a probe that ran to completion.
std::optional<bool>& graphicsCaptureResult() {
    // Allocated once and not freed, so the registered reset has a valid object to clear for as
    // long as the process runs.
    static std::optional<bool>* result = [] {
        auto* made = new std::optional<bool>;
        registerProcessReset([made] { made->reset(); });
        return made;
    }();
    return *result;
}

using WindowId = x11::WindowId;

// How long the thumbnails wait for windows redirected just now to paint themselves anew.
constexpr std::chrono::milliseconds repaintLimit{1500};

// Refuses zero, negative and too large handles, so that a narrowing cast cannot turn a bad number
// into the id of some other window.
std::optional<WindowId> windowId(qint64 hwnd) {
    if (hwnd <= 0 || hwnd > qint64(std::numeric_limits<WindowId>::max())) return std::nullopt;
    return WindowId(hwnd);
}

// The station's own top-level windows that exist on the display (no window is created by asking).
std::set<WindowId> ownWindowIds() {
    std::set<WindowId> ids;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return ids;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->handle()) ids.insert(WindowId(window->winId()));
    }
    return ids;
}

// Either sign is enough: the process id is missing on some windows, and the id set covers the
// station's own top-level ones then.
bool ownWindow(const x11::ClientWindow& window, const std::set<WindowId>& ownIds) {
    return (window.pid && *window.pid == QCoreApplication::applicationPid()) || ownIds.count(window.id) > 0;
}

// Minimized windows count as visible: they are still on the desktop's task list.
bool visible(const x11::ClientWindow& window) { return window.viewable || window.iconic; }

// Reads the link to the process's executable. The name stays empty when the window gives no
// process id or the link cannot be read, and the window is still listed.
QString processNameOf(const x11::ClientWindow& window) {
    if (!window.pid || *window.pid <= 0) return {};
    const QString image = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(*window.pid));
    return image.isEmpty() ? QString() : processNameFromImage(image);
}

CaptureWindow captureWindowOf(const x11::ClientWindow& window) {
    return CaptureWindow{qint64(window.id), window.title.trimmed(), processNameOf(window)};
}

// The shareable test of a window picked on screen; it is already a top-level client window.
std::optional<CaptureWindow> shareableWindow(WindowId id, const std::set<WindowId>& ownIds) {
    if (id == 0) return std::nullopt;
    const std::optional<x11::ClientWindow> window = x11::describeWindow(id);
    // Unlike listCaptureWindows(), this accepts a transient window, so a dialog the operator
    // clicks can be shared although the list leaves it out.
    if (!window || !visible(*window) || window->tool || window->desktop || ownWindow(*window, ownIds))
        return std::nullopt;
    if (window->title.trimmed().isEmpty()) return std::nullopt;
    return captureWindowOf(*window);
}

// The station's first visible window owned by no other window; 0 when it has none.
WindowId stationWindow(const std::set<WindowId>& ownIds) {
    std::vector<x11::ClientWindow> windows;
    try {
        windows = x11::clientWindows();
    } catch (const x11::DisplayError&) {
        // Without a window list the station is not minimized, and the pick goes on regardless.
        return 0;
    }
    for (const x11::ClientWindow& window : windows) {
        if (window.viewable && !window.transient && ownWindow(window, ownIds)) return window.id;
    }
    return 0;
}

std::optional<WindowThumbnail> thumbnailOf(WindowId id) {
    if (x11::windowIconic(id)) return std::nullopt;
    const std::optional<x11::WindowPicture> picture = x11::windowPicture(id);
    if (!picture) return std::nullopt;
    const auto [width, height] = thumbnailSize(picture->width, picture->height);
    // The image only wraps the picture's bytes, so `picture` must live until the scaled or copied
    // image exists.
    const QImage source(reinterpret_cast<const uchar*>(picture->pixels.constData()), picture->width, picture->height,
                        qsizetype(picture->width) * 4, QImage::Format_RGB32);
    // Smooth scaling may answer in another pixel format, so the result is converted back to the
    // four-byte layout copied below.
    const QImage scaled = (width == picture->width && height == picture->height)
                              ? source.copy()
                              : source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                    .convertToFormat(QImage::Format_RGB32);
    WindowThumbnail thumbnail;
    thumbnail.width = width;
    thumbnail.height = height;
    thumbnail.pixels.resize(qsizetype(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        std::memcpy(thumbnail.pixels.data() + qsizetype(y) * width * 4, scaled.constScanLine(y),
                    std::size_t(width) * 4);
    }
    // RGB32 does not define its fourth byte; 255 makes the pixel opaque for a reader that takes it
    // as alpha.
    for (qsizetype i = 3; i < thumbnail.pixels.size(); i += 4) thumbnail.pixels[i] = char(0xff);
    return thumbnail;
}

// Runs on the worker: plain integers in, plain sizes and bytes out.
std::map<qint64, WindowThumbnail> thumbnailBatch(const std::vector<qint64>& handles) {
    if (x11::startRedirection()) {
        // Windows redirected just now have only what was on screen: let them paint the rest first.
        std::vector<WindowId> ids;
        for (const qint64 handle : handles) {
            if (const auto id = windowId(handle)) ids.push_back(*id);
        }
        x11::repaintWindowsAndWait(ids, repaintLimit);
    }
    std::map<qint64, WindowThumbnail> thumbnails;
    for (const qint64 handle : handles) {
        const std::optional<WindowId> id = windowId(handle);
        if (!id) continue;
        // A window that is minimized or yields no picture is simply absent from the map, so
        // callers must expect fewer entries than handles.
        if (std::optional<WindowThumbnail> thumbnail = thumbnailOf(*id))
            thumbnails.emplace(handle, std::move(*thumbnail));
    }
    return thumbnails;
}

// The X calls connect to the display of the station's environment, the one the capture's FFmpeg is given.
QByteArray environmentDisplay() { return environmentText("DISPLAY").toLocal8Bit(); }
// The initializer runs for its side effect while static objects are set up; the comma expression
// only supplies a value to store.
[[maybe_unused]] const bool displayFromEnvironment = (x11::setDisplayNameSource(&environmentDisplay), true);

}  // namespace

// Takes what follows the last slash, or the whole text when there is none, and drops ".exe" in any
// case: "/opt/app/Tool.EXE" gives "Tool".
QString processNameFromImage(const QString& imagePath) {
    QString name = imagePath.mid(imagePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.toLower().endsWith(QLatin1String(".exe"))) name.chop(4);
    return name;
}

// Orders by process name, then title, both without regard to case. Windows equal in both keep
// their incoming order.
std::vector<CaptureWindow> sortCaptureWindows(std::vector<CaptureWindow> windows) {
    std::stable_sort(windows.begin(), windows.end(), [](const CaptureWindow& a, const CaptureWindow& b) {
        const int byProcess = QString::compare(a.processName.toLower(), b.processName.toLower(), Qt::CaseSensitive);
        if (byProcess != 0) return byProcess < 0;
        return QString::compare(a.title.toLower(), b.title.toLower(), Qt::CaseSensitive) < 0;
    });
    return windows;
}

// Fits the size into 320 x 180, keeps the proportions and never enlarges: 1920 x 1080 gives 320 x
// 180, and 1000 x 1000 gives 180 x 180. The lower bound of 1 matters for extreme shapes: 4000 x 5
// scales by 0.08 to a height of 0.4, which would round to 0. Both sides must be positive.
std::pair<int, int> thumbnailSize(int width, int height) {
    const double scale = std::min({320.0 / width, 180.0 / height, 1.0});
    // std::lround rounds halves away from zero.
    return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

QCoro::Task<std::vector<CaptureWindow>> listCaptureWindows() {
    std::vector<x11::ClientWindow> clients;
    try {
        clients = x11::clientWindows();
    } catch (const x11::DisplayError& error) {
        // Callers see the application's own StateError and need not know the X11 error type.
        throw StateError(error.what());
    }
    const std::set<WindowId> ownIds = ownWindowIds();
    std::vector<CaptureWindow> windows;
    for (const x11::ClientWindow& client : clients) {
        // Transient windows belong to another window, so the list offers their owner and not each
        // dialog.
        if (!visible(client) || client.transient || client.tool || client.desktop) continue;
        if (client.title.trimmed().isEmpty() || ownWindow(client, ownIds)) continue;
        windows.push_back(captureWindowOf(client));
    }
    co_return sortCaptureWindows(std::move(windows));
}

QCoro::Task<std::map<qint64, WindowThumbnail>> windowThumbnails(std::vector<CaptureWindow> windows) {
    if (windows.empty()) co_return std::map<qint64, WindowThumbnail>{};
    std::vector<qint64> handles;
    for (const CaptureWindow& window : windows) handles.push_back(window.hwnd);
    // The worker gets its own copy of the plain handles and touches neither the window records nor
    // the coroutine's data.
    QFuture<std::map<qint64, WindowThumbnail>> batch = QtConcurrent::run(thumbnailBatch, handles);
    co_return co_await std::move(batch);
}

// A handle out of range counts as not minimized, so prepareWindowCapture() returns at once for it.
bool windowMinimized(qint64 hwnd) {
    const std::optional<WindowId> id = windowId(hwnd);
    return id && x11::windowIconic(*id);
}

void restoreWindow(qint64 hwnd) {
    if (const std::optional<WindowId> id = windowId(hwnd)) x11::restoreWindow(*id, false);
}

// Returns immediately for a window that is not minimized. Otherwise it asks for a restore and
// polls up to 100 times at 20 ms, about two seconds, stopping as soon as the window is back. It
// does not wait again after the final mapping, so a return is no proof that the window is visible.
QCoro::Task<> prepareWindowCapture(qint64 hwnd) {
    if (!windowMinimized(hwnd)) co_return;
    restoreWindow(hwnd);
    // A manager that ignores the state change leaves it minimized: map it then, at the cost of the focus.
    for (int i = 0; i < 100 && windowMinimized(hwnd); ++i) co_await sleepFor(std::chrono::milliseconds(20));
    if (windowMinimized(hwnd)) {
        if (const std::optional<WindowId> id = windowId(hwnd)) x11::mapWindow(*id);
    }
}

// Minimizes the station, then polls pointer, Escape key and active window until a shareable window
// is chosen, Escape is pressed or the limit runs out; the last two give none.
QCoro::Task<std::optional<CaptureWindow>> pickWindowByClick(PickOptions options) {
    const std::set<WindowId> ownIds = ownWindowIds();
    const WindowId station = stationWindow(ownIds);
    if (station) x11::iconifyWindow(station);
    std::optional<CaptureWindow> picked;
    // The exception is held back so that the station's window is brought back before the caller
    // sees the failure.
    std::exception_ptr failure;
    try {
        co_await sleepFor(options.pause);
        // A manager busy with other requests can let this one go: ask once more.
        if (station && !x11::windowIconic(station)) {
            x11::iconifyWindow(station);
            co_await sleepFor(options.poll);
        }
        // Read after the pause, so that the change of active window caused by minimizing the
        // station is less likely to pass for a choice.
        const WindowId startActive = x11::activeWindow();
        const std::optional<x11::PointerState> start = x11::pointerState();
        // A button still held from starting the pick is not a new click; it must be released and
        // pressed again.
        bool wasDown = start && start->leftDown;
        QElapsedTimer elapsed;
        elapsed.start();
        while (!picked && elapsed.elapsed() < options.limit.count()) {
            co_await sleepFor(options.poll);
            if (x11::escapeDown()) break;
            const std::optional<x11::PointerState> pointer = x11::pointerState();
            const bool down = pointer && pointer->leftDown;
            // Only the change from up to down counts. A click on something that cannot be shared
            // yields none, and the loop goes on.
            if (down && !wasDown) picked = shareableWindow(x11::clientWindowAt(pointer->child), ownIds);
            if (!picked) {
                // A click on a window's taskbar entry makes it the active one.
                const WindowId active = x11::activeWindow();
                if (active != startActive) picked = shareableWindow(active, ownIds);
            }
            wasDown = down;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after a pick, Escape, a timeout and a failure alike.
    if (station) {
        x11::restoreWindow(station, true);
        x11::activateWindow(station);
    }
    if (failure) std::rethrow_exception(failure);
    co_return picked;
}

// The title goes last and unescaped, which works because parse() splits at the first colon only.
// The process name is not part of the path.
QString CaptureWindow::path() const { return pathPrefix + QString::number(hwnd) + QLatin1Char(':') + title; }

// Reverses path(): after the prefix, "42:a:b" gives handle 42 and title "a:b", while "42" alone
// gives an empty title. The process name stays empty.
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
    // A run of digits too long for 64 bits passes the pattern but clears `ok`; zero is refused as
    // well.
    if (!ok || handle <= 0) return std::nullopt;
    CaptureWindow window;
    window.hwnd = handle;
    window.title = colon < 0 ? QString() : rest.mid(colon + 1);
    return window;
}

// Includes the process name, so a window read back by parse() will usually hash differently from
// the same window in the list.
std::size_t qHash(const CaptureWindow& window, std::size_t seed) {
    return qHashMulti(seed, window.hwnd, window.title, window.processName);
}

// Asks FFmpeg for its filters and looks for gfxcapture. A completed probe is kept whether it found
// the filter or not, so later calls start no process.
QCoro::Task<bool> graphicsCaptureAvailable(std::chrono::milliseconds limit) {
    if (graphicsCaptureResult()) co_return *graphicsCaptureResult();
    const QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-filters")};
    RunOptions options;
    options.limit = limit;
    bool found = false;
    try {
        const ProcessOutput output = co_await runProcess(ffmpegExecutable(), arguments, options);
        QByteArray listing;
        // Every line gets its line break back, so a name at the end of a line still has the blank
        // character the pattern asks for. That pattern keeps longer names containing the word from
        // matching.
        for (const QByteArray& line : output.stdoutLines) listing += line + '\n';
        static const QRegularExpression gfxcapture(QStringLiteral(R"(\sgfxcapture\s)"));
        found = gfxcapture.match(QString::fromLocal8Bit(listing)).hasMatch();
    } catch (...) {
        // Nothing is stored on failure, so the next call tries again.
        co_return false;
    }
    graphicsCaptureResult() = found;
    co_return found;
}

void resetGraphicsCaptureProbe() { graphicsCaptureResult().reset(); }

// The order matters to FFmpeg: options apply to the input that follows them, so all of them stand
// before "-i". The first form downloads the captured frames from graphics memory as BGRA; the
// second reads the window through x11grab, on the same DISPLAY value that the X calls here use.
QStringList windowCaptureInput(qint64 hwnd, int fps, bool graphicsCapture) {
    if (graphicsCapture) {
        return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("gfxcapture=hwnd=%1:max_framerate=%2:resize_mode=scale_aspect,hwdownload,format=bgra")
                    .arg(hwnd)
                    .arg(fps)};
    }
    return {QStringLiteral("-f"),         QStringLiteral("x11grab"),     QStringLiteral("-framerate"),
            QString::number(fps),         QStringLiteral("-draw_mouse"), QStringLiteral("1"),
            QStringLiteral("-window_id"), QString::number(hwnd),         QStringLiteral("-i"),
            environmentText("DISPLAY")};
}

// Does nothing for a handle outside the range of window ids.
void repaintWindow(qint64 hwnd) {
    if (const std::optional<WindowId> id = windowId(hwnd)) x11::repaintWindow(*id);
}

}  // namespace telvor
