/*
 * Runs FFmpeg as a child process that turns a camera into MJPEG on its standard output, cuts that
 * stream into JPEG pictures and publishes them as camera and program frames. Bytes go from
 * handleOutput through the splitter to emitCamera, and scheduled clip frames can take the camera's
 * place in the program. Starts, stops and switches are coroutines sharing generation_: each raises
 * it, and after a wait compares it with its own number to see whether a newer operation has taken
 * over. After a wait the lifetime watch must be asked first, because the feed itself may be gone.
 */
#include "media/camera_feed.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/number_text.h"
#include "media/media_failure.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

#include <chrono>
#include <cmath>
#include <cstring>

namespace telvor {
namespace {

const QString couldNotOpen = QStringLiteral("Could not open camera. Install FFmpeg and check device access.");
const QString captureFailed = QStringLiteral(
    "Camera capture failed. Check the device, privacy permissions, and whether another app is using it.");
const QString invalidStream = QStringLiteral("Camera produced an invalid or oversized image stream.");

// More than this without an end-of-image marker is no MJPEG stream.
constexpr qsizetype maxPendingImageBytes = 8 * 1024 * 1024;

// With the value "default" cameras are opened without probing their modes, so FFmpeg gets no mode
// and the driver chooses. An unset variable or other text leaves probing on.
bool cameraModeDefault() { return environmentText("TELVOR_CAMERA_MODE") == QLatin1String("default"); }

}  // namespace

// ---- JpegStreamSplitter ----------------------------------------------------------------------------

JpegStreamSplitter::JpegStreamSplitter() : buffer_(1024 * 1024, Qt::Uninitialized) {}

// Appends the chunk to the unfinished picture and returns the pictures it completes, possibly none
// or several. Bytes after the last end marker stay at the front of the buffer for the next call.
std::vector<QByteArray> JpegStreamSplitter::add(const QByteArray& chunk) {
    // Capacity doubles until the data fits: with 1,000,000 bytes held in the first 1,048,576 byte
    // buffer, a chunk of 100,000 moves everything to 2,097,152 bytes.
    if (filled_ + chunk.size() > buffer_.size()) {
        qsizetype capacity = std::max<qsizetype>(buffer_.size(), 1);
        while (capacity < filled_ + chunk.size()) capacity *= 2;
        QByteArray grown(capacity, Qt::Uninitialized);
        memcpy(grown.data(), buffer_.constData(), size_t(filled_));
        buffer_ = std::move(grown);
    }
    char* data = buffer_.data();
    memcpy(data + filled_, chunk.constData(), size_t(chunk.size()));
    filled_ += chunk.size();
    std::vector<QByteArray> frames;
    // The end marker's second byte is looked for with memchr, which goes through the 1.5 MB a second of a
    // camera many bytes at a time; only its hits are checked for the 0xFF before them.
    qsizetype i = std::max<qsizetype>(scan_, 1);
    // Index i never falls below 1, because the byte before a hit is read. When no byte or a single
    // byte is left the loop ends by itself.
    while (i < filled_) {
        const void* hit = memchr(data + i, 0xD9, size_t(filled_ - i));
        if (!hit) break;
        i = static_cast<const char*>(hit) - data;
        if (uchar(data[i - 1]) == 0xFF) {
            // The picture is copied out with both marker bytes before memmove overwrites its
            // place. The search then restarts at 1, since the remainder now begins at index 0.
            frames.emplace_back(data, i + 1);
            memmove(data, data + i + 1, size_t(filled_ - i - 1));
            filled_ -= i + 1;
            i = 1;
            continue;
        }
        ++i;
    }
    // The next search begins at the first byte not yet seen. A marker split between chunks is
    // still found: its 0xD9 arrives at this index and the 0xFF is the byte before it.
    scan_ = std::max<qsizetype>(filled_, 1);
    produced_ = !frames.empty();
    return frames;
}

// Forgets a partial picture but keeps the grown buffer. It has to run between captures, or the
// tail of one FFmpeg's output would be joined to the first picture of the next.
void JpegStreamSplitter::clear() {
    filled_ = 0;
    scan_ = 1;
    produced_ = false;
}

// ---- CameraStats -----------------------------------------------------------------------------------

std::unique_ptr<CameraStats> CameraStats::fromEnvironment(const QString& label) {
    if (environmentText("TELVOR_VERBOSE_DIAGNOSTICS") != QLatin1String("1")) return nullptr;
    const QString folder = environmentText("TELVOR_DIAGNOSTIC_DIR").trimmed();
    if (folder.isEmpty()) return nullptr;
    const QString path = QDir(folder).filePath(QStringLiteral("camera-stats.log"));
    const QString previous = QDir(folder).filePath(QStringLiteral("camera-stats.previous.log"));
    if (QFile::exists(path)) {
        // QFile::copy does not overwrite, so the older copy has to go first. If the copy then
        // fails, returning here keeps the existing log from being truncated below.
        QFile::remove(previous);
        if (!QFile::copy(path, previous)) return nullptr;
    }
    std::unique_ptr<CameraStats> stats(new CameraStats(path));
    if (!stats->file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) return nullptr;
    stats->line(QStringLiteral("preview start; mode=") + label);
    // The clock has to run before the first tick or frame, as both measure with elapsed().
    stats->clock_.start();
    stats->ticker_.start();
    return stats;
}

CameraStats::CameraStats(const QString& path) : file_(path) {
    ticker_.setInterval(50);
    connect(&ticker_, &QTimer::timeout, this, &CameraStats::tick);
}

CameraStats::~CameraStats() {
    ticker_.stop();
    if (file_.isOpen()) line(QStringLiteral("preview stop"));
}

void CameraStats::line(const QString& text) {
    if (!file_.isOpen()) return;
    file_.write((QString::fromStdString(isoUtcTimestamp(wallClockNow())) + QLatin1Char(' ') + text + QLatin1Char('\n'))
                    .toUtf8());
    // Flushing after each line keeps the log current on disk even if the program ends abruptly.
    file_.flush();
}

// Records the size of a picture and its distance from the one before. A negative lastFrame_ means
// there is none before it, so no gap is counted. lastFrame_ outlives the window, so a gap crossing
// a window boundary counts in the window where it ends.
void CameraStats::frame(qsizetype bytes) {
    const qint64 now = clock_.elapsed();
    if (lastFrame_ >= 0) maxGap_ = std::max(maxGap_, now - lastFrame_);
    lastFrame_ = now;
    ++frames_;
    bytes_ += bytes;
}

// Measures how long the event loop was held up by how late this 50 ms timer fires: ticks at 1000
// and 1180 ms mean a stall of 130 ms.
void CameraStats::tick() {
    const qint64 now = clock_.elapsed();
    maxLateness_ = std::max(maxLateness_, now - lastTick_ - 50);
    lastTick_ = now;
    if (now - windowStart_ >= 2000) writeWindow();
}

// Writes one summary line and starts a new window. For example, 61 pictures totalling 3,050,000
// bytes in 2.03 s give fps=30.0 and avg_kb=48, the division being whole-numbered. A window without
// pictures reports zero for both.
void CameraStats::writeWindow() {
    const qint64 now = clock_.elapsed();
    const double seconds = double(now - windowStart_) / 1000.0;
    const double fps = seconds > 0 ? double(frames_) / seconds : 0.0;
    const qint64 avgKb = frames_ > 0 ? bytes_ / frames_ / 1024 : 0;
    line(QStringLiteral("preview fps=%1 max_gap_ms=%2 avg_kb=%3 ui_max_stall_ms=%4")
             .arg(fixedDecimalsText(fps, 1))
             .arg(maxGap_)
             .arg(avgKb)
             .arg(maxLateness_));
    windowStart_ = now;
    frames_ = 0;
    bytes_ = 0;
    maxGap_ = 0;
    maxLateness_ = 0;
}

// ---- CameraFeed ------------------------------------------------------------------------------------

QStringList CameraFeed::blankInput() {
    return {QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("color=c=black:s=1280x720:r=30")};
}

CameraFeed::CameraFeed(QObject* parent) : CameraFeed(Options{}, parent) {}

CameraFeed::CameraFeed(Options options, QObject* parent) : QObject(parent), options_(options) {}

CameraFeed::~CameraFeed() {
    // Signals and notices are shut off and the lifetime is closed before the waits are cancelled,
    // so a coroutine woken by the cancel finds the feed gone and leaves its members alone.
    closed_ = true;
    notice_.close();
    frameNotice_.close();
    lifetime_.close();
    endWaits();
    cancelClip();
    if (relay_) relay_->close();
    // The ChildProcess destructor kills a capture still running.
}

void CameraFeed::endWaits() {
    // Cancels the retry and switch-back pauses in progress, then installs a fresh token for later
    // ones. The waiting coroutines hold their own copy of the old token, so replacing it here does
    // not disturb them.
    waits_.cancel();
    waits_ = CancelToken();
}

// Milliseconds taken off the wall clock when a camera picture is stamped. Text that is no integer,
// or none at all, gives 100; "-20" gives 0 and "2500" gives 1000.
int CameraFeed::videoLatencyMs() {
    bool ok = false;
    const int value = environmentText("TELVOR_VIDEO_LATENCY_MS").trimmed().toInt(&ok);
    if (!ok) return 100;
    return std::clamp(value, 0, 1000);
}

std::optional<QUrl> CameraFeed::relayUri() const {
    if (!relay_) return std::nullopt;
    return relay_->uri();
}

// Tears down the running capture, then opens the new one. Test input gets a single try; a camera
// gets up to three rounds, each trying the probed mode and then the driver's default, so at most
// six captures. The outcome is left in error_, which is empty on success.
QCoro::Task<> CameraFeed::start(QString id, std::optional<QStringList> testInput, bool) {
    const LifetimeWatch live = lifetime_.watch();
    const int generation = ++generation_;
    endWaits();
    co_await teardown(false);
    if (!live.exists() || generation != generation_) co_return;
    error_.reset();
    mode_.reset();
    if (testInput) {
        const QStringList input = *testInput;
        const QString label = input.join(QLatin1Char(' '));
        co_await capture(input, label);
        if (!live.exists() || generation != generation_) co_return;
    } else {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            if (attempt > 1) {
                const CancelToken waits = waits_;
                co_await sleepFor(options_.retryDelay, waits);
                if (!live.exists() || generation != generation_) co_return;
                error_.reset();
            }
            std::optional<DshowMode> mode;
            if (!cameraModeDefault()) mode = co_await probeDshowMode(id);
            if (!live.exists() || generation != generation_) co_return;
            const QStringList input = dshowCameraInput(id, mode);
            const QString label = mode ? mode->label() : input.join(QLatin1Char(' '));
            co_await capture(input, label);
            if (!live.exists() || generation != generation_) co_return;
            if (!error_) {
                mode_ = mode;
                break;
            }
            // A camera may list a mode and still fail to open in it, so the same round tries again
            // without one. On success mode_ stays empty, which stands for the driver's default.
            if (mode) {
                error_.reset();
                const QStringList plain = dshowCameraInput(id, std::nullopt);
                const QString plainLabel = plain.join(QLatin1Char(' '));
                co_await capture(plain, plainLabel);
                if (!live.exists() || generation != generation_) co_return;
                if (!error_) break;
            }
        }
    }
    notify();
}

// Runs the black picture through start as test input, so there is no probing and no retry.
QCoro::Task<> CameraFeed::startBlank() {
    const LifetimeWatch live = lifetime_.watch();
    const QString id = blankId;
    const std::optional<QStringList> input = blankInput();
    co_await start(id, input);
    if (!live.exists()) co_return;
    blankLive_ = !error_ && process_ != nullptr;
}

QCoro::Task<> CameraFeed::stop(bool immediate) {
    // Raising the number first makes a start or switch still waiting give up when it resumes,
    // instead of opening a camera after the stop.
    ++generation_;
    endWaits();
    co_await teardown(immediate);
}

QCoro::Task<> CameraFeed::close() {
    const LifetimeWatch live = lifetime_.watch();
    co_await stop();
    if (!live.exists()) co_return;
    closed_ = true;
    notice_.close();
    frameNotice_.close();
}

// The old relay is closed and destroyed before its successor is built. If construction throws,
// relay_ stays empty and capture reports that the camera could not be opened.
void CameraFeed::openRelay() {
    if (relay_) relay_->close();
    relay_.reset();
    relay_ = std::make_unique<CameraRelayServer>(*this);
}

// Opens a new relay and then FFmpeg, and cleans up after itself on failure. switchDevice goes to
// spawn without this step, which is how the relay survives a change of camera.
QCoro::Task<> CameraFeed::capture(QStringList input, QString label) {
    const LifetimeWatch live = lifetime_.watch();
    const int generation = generation_;
    bool opened = false;
    try {
        openRelay();
        opened = true;
    } catch (const std::exception& failure) {
        qCDebug(lcCamera) << "no camera relay:" << failure.what();
    }
    if (opened) {
        const std::optional<QString> noPixelFormat;
        opened = co_await spawn(input, noPixelFormat, label);
    }
    // A capture superseded by a stop, start or switch leaves the feed to that newer operation.
    if (opened || !live.exists() || generation != generation_) co_return;
    // handleExit or handleOutput may have stored a more precise message already; the general one
    // only fills the gap.
    if (!error_) error_ = couldNotOpen;
    co_await teardown(false);
    if (!live.exists()) co_return;
    notify();
}

// Starts FFmpeg and returns true once its first picture has arrived. On false the process may
// still sit in process_, and ending it is up to the caller, through teardown or dropFailedProcess.
QCoro::Task<bool> CameraFeed::spawn(QStringList input, std::optional<QString> pixelFormat, QString label) {
    const LifetimeWatch live = lifetime_.watch();
    const int generation = generation_;
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    arguments << input
              << QStringList{QStringLiteral("-an"), QStringLiteral("-vf"), fitPictureFilter(1280, 720),
                             QStringLiteral("-r"), QStringLiteral("30")};
    // Given during a switch, so that the new input is encoded with the chroma layout of the
    // pictures sent before it.
    if (pixelFormat) arguments << QStringLiteral("-pix_fmt") << *pixelFormat;
    arguments << QStringList{QStringLiteral("-c:v"), QStringLiteral("mjpeg"),      QStringLiteral("-q:v"),
                             QStringLiteral("3"),    QStringLiteral("-threads"),   QStringLiteral("2"),
                             QStringLiteral("-f"),   QStringLiteral("image2pipe"), QStringLiteral("pipe:1")};
    ChildProcessOptions childOptions;
    // FFmpeg's standard output carries JPEG bytes here, not lines of text.
    childOptions.rawStdout = true;
    process_ = std::make_unique<ChildProcess>(childOptions);
    ChildProcess* process = process_.get();
    // Releases a waiter of an earlier capture before the new promise is set up. The result is
    // taken into a local because firstFrame_ can be reset while this coroutine waits.
    abandonFirstFrame();
    firstFrame_.emplace();
    const SharedResult<> firstFrame = firstFrame_->result();
    stats_ = CameraStats::fromEnvironment(label);
    // Handlers are connected before the start so that no output is missed. They carry the process
    // pointer and compare it with process_, which filters out events of a process that has been
    // replaced.
    connect(process, &ChildProcess::stdoutData, this,
            [this, process](const QByteArray& chunk) { handleOutput(process, chunk); });
    connect(process, &ChildProcess::stderrLine, this, [this, process](const QByteArray& line) {
        if (stats_ && process == process_.get())
            stats_->line(QStringLiteral("preview ffmpeg: ") + QString::fromUtf8(line));
    });
    connect(process, &ChildProcess::finished, this, [this, process](ProcessExit) { handleExit(process); });
    const QString program = ffmpegExecutable();
    // Failures come back as false, not as exceptions: GCC 12 destroys a coroutine's parameters twice when an
    // exception leaves it after a co_await.
    bool started = false;
    try {
        co_await process->start(program, arguments);
        started = true;
    } catch (const std::exception& failure) {
        qCDebug(lcCamera) << "FFmpeg did not start:" << failure.what();
    }
    if (!live.exists() || !started || generation != generation_) co_return false;
    bool delivered = false;
    try {
        delivered = co_await withTimeout(firstFrame, options_.firstFrameLimit);
        if (!delivered) qCDebug(lcCamera) << "the camera delivered no picture in time";
    } catch (const std::exception& failure) {
        qCDebug(lcCamera) << "capture ended:" << failure.what();
    }
    // live.exists() comes first because the members must not be read once the feed is destroyed.
    co_return live.exists() && delivered&& generation == generation_;
}

void CameraFeed::handleOutput(ChildProcess* process, const QByteArray& chunk) {
    if (process != process_.get()) return;
    const LifetimeWatch live = lifetime_.watch();
    const std::vector<QByteArray> frames = splitter_.add(chunk);
    const bool hadPreview = previewFrame_.has_value();
    const bool hadCamera = cameraFrame_.has_value();
    for (const QByteArray& frame : frames) {
        if (stats_) stats_->frame(frame.size());
        if (firstFrame_) firstFrame_->resolve();
        emitCamera(frame);
        // Receivers of the frame signals may destroy the feed or replace the capture, so both are
        // checked again before the next picture.
        if (!live.exists() || process != process_.get()) return;
    }
    if (!frames.empty()) notifyFrames(hadPreview, hadCamera);
    if (splitter_.pending() > maxPendingImageBytes) {
        error_ = invalidStream;
        splitter_.clear();
        notify();
        if (firstFrame_) firstFrame_->reject(std::make_exception_ptr(MediaFailure(invalidStream.toStdString())));
        // The telvor:: is needed: inside this class a plain spawn names the member function. The
        // teardown runs detached, as a signal handler cannot wait for it.
        telvor::spawn(teardown(false), "camera feed teardown");
    }
}

qint64 CameraFeed::captureProcessId() const { return process_ ? process_->processId() : 0; }

void CameraFeed::handleExit(ChildProcess* process) {
    // An exit during a teardown is expected and is no failure.
    if (closing_ || process != process_.get()) return;
    // error_ is set before the waiter is rejected, so capture finds this message and keeps it.
    // process_ is left alone here, because this code runs inside that object's own signal.
    error_ = captureFailed;
    previewFrame_.reset();
    notify();
    if (firstFrame_) firstFrame_->reject(std::make_exception_ptr(MediaFailure(captureFailed.toStdString())));
}

// The general notice goes out only when a picture appears or disappears; the frame notice is
// marked for every batch.
void CameraFeed::notifyFrames(bool hadPreview, bool hadCamera) {
    if (hadPreview != previewFrame_.has_value() || hadCamera != cameraFrame_.has_value()) notify();
    frameNotice_.mark();
}

// Publishes a picture as a camera frame and, unless a clip has the program, as a program frame
// too.
void CameraFeed::emitCamera(const QByteArray& frame) {
    const std::int64_t t = wallClockMs() - videoLatencyMs();
    // Times must strictly increase even when pictures come in one burst or the clock steps back.
    // With a latency of 100, two pictures at clock 10,000 are stamped 9,900 and 9,901.
    lastCameraTime_ = t > lastCameraTime_ ? t : lastCameraTime_ + 1;
    cameraFrame_ = frame;
    if (!closed_) Q_EMIT cameraFrameCaptured(frame, lastCameraTime_);
    // The camera keeps the program until a clip's first frame is really shown, and gets it back
    // only for times after the hold-off.
    if ((clip_ && clip_->shown) || clipHoldOff_ >= t) return;
    previewFrame_ = frame;
    lastProgramTime_ = t > lastProgramTime_ ? t : lastProgramTime_ + 1;
    if (!closed_) Q_EMIT programFrame(frame, lastProgramTime_);
}

// Ends the capture and clears relay, pictures, clip and statistics. With `immediate` FFmpeg is
// killed at once instead of being asked to quit.
QCoro::Task<> CameraFeed::teardown(bool immediate) {
    const LifetimeWatch live = lifetime_.watch();
    const int generation = generation_;
    closing_ = true;
    blankLive_ = false;
    if (immediate && process_) process_->kill();
    cancelClip();
    clip_.reset();
    clipHoldOff_ = 0;
    // Moving the process out empties process_, so late events no longer match and a newer start
    // can install its own. The local owner keeps the old object alive until it has ended.
    std::unique_ptr<ChildProcess> process = std::move(process_);
    abandonFirstFrame();
    if (process) {
        process->disconnect(this);
        const bool graceful = !immediate;
        co_await stopProcess(*process, graceful);
        if (!live.exists()) co_return;
        // A start begun while the old FFmpeg was still ending owns the relay and the pictures now.
        if (generation != generation_) co_return;
    }
    if (relay_) relay_->close();
    relay_.reset();
    previewFrame_.reset();
    cameraFrame_.reset();
    cardPng_.reset();
    splitter_.clear();
    stats_.reset();
    closing_ = false;
}

void CameraFeed::abandonFirstFrame() {
    // Ends the wait of the start or switch step whose process was taken away; it then sees the new generation.
    if (firstFrame_) firstFrame_->reject(std::make_exception_ptr(MediaFailure("the capture was stopped")));
    firstFrame_.reset();
}

// Goes from polite to forceful: "q" on standard input with 1.5 s to react, then terminate with 2
// s, then kill. The process is held by reference, so the caller must keep it alive until this
// finishes.
QCoro::Task<> CameraFeed::stopProcess(ChildProcess& process, bool graceful) {
    using namespace std::chrono_literals;
    if (graceful && process.isRunning()) {
        const QByteArray quit("q");
        if (co_await process.writeAndWait(quit)) {
            if (co_await process.waitForExit(1500ms)) co_return;
        }
    }
    process.terminate();
    if (co_await process.waitForExit(2s)) co_return;
    process.kill();
    // SIGKILL cannot be ignored; the limit only guards against a reaper that never reports.
    co_await process.waitForExit(10s);
}

// Ends a failed capture during a switch. Unlike teardown it keeps the relay and the last pictures,
// which the switch goes on repeating.
QCoro::Task<> CameraFeed::dropFailedProcess() {
    std::unique_ptr<ChildProcess> process = std::move(process_);
    abandonFirstFrame();
    if (process) {
        process->disconnect(this);
        const LifetimeWatch live = lifetime_.watch();
        co_await stopProcess(*process, true);
        if (!live.exists()) co_return;
    }
    stats_.reset();
    splitter_.clear();
}

// Changes the camera while the relay stays open. True means the new device delivers; false is also
// the answer when the previous one had to be brought back.
QCoro::Task<bool> CameraFeed::switchDevice(QString id, QString previous, bool) {
    const LifetimeWatch live = lifetime_.watch();
    // With nothing running to take over, or another switch under way, a full start is made; its
    // new generation makes the other switch give up.
    if (!relay_ || !process_ || switching_) {
        const std::optional<QStringList> noTestInput;
        co_await start(id, noTestInput, false);
        co_return live.exists() && !error_;
    }
    switching_ = true;
    // The switch supersedes a start that still waits for its first picture.
    const int generation = ++generation_;
    endWaits();
    const std::optional<QString> pixelFormat = cameraFrame_ ? jpegPixelFormat(*cameraFrame_) : std::nullopt;
    // Keep the relay and the preview moving while no camera delivers.
    auto repeat = std::make_unique<QTimer>();
    repeat->setInterval(33);
    connect(repeat.get(), &QTimer::timeout, this, [this, generation] {
        // The copy keeps the picture's bytes alive, since emitCamera assigns to cameraFrame_ and
        // its receivers may clear it. An interval of 33 ms gives about 30 pictures a second.
        if (generation == generation_ && cameraFrame_) emitCamera(QByteArray(*cameraFrame_));
    });
    repeat->start();
    // Touches members, so it may be called only while the feed exists. Exits with the feed still
    // alive go through it, otherwise switching_ would stay set.
    auto finish = [&](bool result) {
        repeat.reset();
        switching_ = false;
        notify();
        return result;
    };
    try {
        std::unique_ptr<ChildProcess> old = std::move(process_);
        abandonFirstFrame();
        old->disconnect(this);
        co_await stopProcess(*old, true);
        old.reset();
        if (!live.exists()) co_return false;
        if (generation != generation_) co_return finish(false);
        stats_.reset();
        splitter_.clear();
        if (co_await openStep(id, pixelFormat, generation)) co_return live.exists() ? finish(true) : true;
        if (!live.exists()) co_return false;
        // The previous device is reopened after a pause, and only if it differs from the one that
        // just failed.
        if (generation == generation_ && previous != id) {
            const CancelToken waits = waits_;
            co_await sleepFor(options_.switchBackDelay, waits);
            if (!live.exists()) co_return false;
            if (co_await openStep(previous, pixelFormat, generation)) co_return live.exists() ? finish(false) : false;
            if (!live.exists()) co_return false;
        }
        if (generation == generation_) {
            error_ = captureFailed;
            previewFrame_.reset();
        }
        co_return finish(false);
    } catch (...) {
        if (live.exists()) finish(false);
        throw;
    }
}

// Tries one device for switchDevice, first in its probed mode and then in the driver's default.
// mode_, error_ and blankLive_ change only once a picture has arrived.
QCoro::Task<bool> CameraFeed::openStep(QString id, std::optional<QString> pixelFormat, int generation) {
    const LifetimeWatch live = lifetime_.watch();
    if (generation != generation_) co_return false;
    if (id == blankId) {
        const QStringList input = blankInput();
        const QString label = input.join(QLatin1Char(' '));
        const bool opened = co_await spawn(input, pixelFormat, label);
        if (!live.exists() || generation != generation_) co_return false;
        if (opened) {
            mode_.reset();
            error_.reset();
            blankLive_ = true;
            co_return true;
        }
        co_await dropFailedProcess();
        co_return false;
    }
    std::optional<DshowMode> mode;
    if (!cameraModeDefault()) mode = co_await probeDshowMode(id);
    if (!live.exists()) co_return false;
    std::vector<std::pair<QStringList, std::optional<DshowMode>>> candidates{{dshowCameraInput(id, mode), mode}};
    if (mode) candidates.push_back({dshowCameraInput(id, std::nullopt), std::nullopt});
    for (const auto& [input, candidateMode] : candidates) {
        if (generation != generation_) co_return false;
        const QString label = candidateMode ? candidateMode->label() : input.join(QLatin1Char(' '));
        const bool opened = co_await spawn(input, pixelFormat, label);
        if (!live.exists() || generation != generation_) co_return false;
        if (opened) {
            mode_ = candidateMode;
            error_.reset();
            blankLive_ = false;
            co_return true;
        }
        // The failed FFmpeg must be gone before the next candidate starts, or it could still hold
        // the camera.
        co_await dropFailedProcess();
        if (!live.exists()) co_return false;
    }
    co_return false;
}

// ---- clip splicing ----------------------------------------------------------------------------------

void CameraFeed::cancelClip() {
    if (!clip_) return;
    clip_->ended = true;
    // Deleting a timer also destroys its handler and the share of the clip held there; clip_ still
    // keeps the clip alive during the loop.
    for (QTimer* timer : clip_->timers) delete timer;
    clip_->timers.clear();
}

void CameraFeed::beginClip() {
    cancelClip();
    clip_ = std::make_shared<RelayClip>();
}

// Schedules a clip picture for the wall clock time `timeMs`. Without a current clip it is dropped.
void CameraFeed::clipFrame(QByteArray jpeg, std::int64_t timeMs) {
    if (!clip_) return;
    auto clip = clip_;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    clip->timers.insert(timer);
    // The timer holds its clip: frames of an ended clip still show up to the hold-off time.
    connect(timer, &QTimer::timeout, this,
            [this, clip, timer, jpeg = std::move(jpeg), timeMs] { showClipFrame(clip, timer, jpeg, timeMs); });
    // At clock 4,960 a picture for 5,000 waits 40 ms, and one already due waits 0. The cap of one
    // day keeps the value within an int.
    timer->start(int(std::clamp<std::int64_t>(timeMs - wallClockMs(), 0, 24 * 3600 * 1000)));
}

void CameraFeed::showClipFrame(const std::shared_ptr<RelayClip>& clip, QTimer* timer, const QByteArray& frame,
                               std::int64_t timeMs) {
    // The timer leaves the set before it is deleted, so cancelClip cannot delete it a second time.
    // deleteLater is used because its handler is still running.
    clip->timers.erase(timer);
    timer->deleteLater();
    // Program times may only move forward, so a picture at or before the last one shown is
    // dropped.
    if (lastProgramTime_ >= timeMs) return;
    if (clip->ended && clipHoldOff_ < timeMs) return;
    // From here emitCamera holds the camera back from the program.
    clip->shown = true;
    lastProgramTime_ = timeMs;
    const bool hadPreview = previewFrame_.has_value();
    previewFrame_ = frame;
    if (!closed_) Q_EMIT programFrame(frame, timeMs);
    notifyFrames(hadPreview, cameraFrame_.has_value());
}

// Hands the program back to the camera without cancelling pending frames, which may still show up
// to the hold-off. With endMs 9,000 and the last program picture at 8,960 the hold-off is 9,000,
// so the camera resumes with its first picture stamped later. Without endMs it is the last program
// time.
void CameraFeed::endClip(std::optional<std::int64_t> endMs) {
    if (!clip_) return;
    clip_->ended = true;
    clip_.reset();
    clipHoldOff_ = std::max(endMs.value_or(lastProgramTime_), lastProgramTime_);
}

std::optional<QString> CameraFeed::clipPixelFormat() const {
    if (!cameraFrame_) return std::nullopt;
    return jpegPixelFormat(*cameraFrame_);
}

// Only passes the request on as a signal; the feed's own state does not change.
void CameraFeed::requestEnd(std::int64_t atMs, std::int64_t holdMs) {
    if (!closed_) Q_EMIT endRequested(atMs, holdMs);
}

}  // namespace telvor
