/*
 * Plays a video file or a captured window into the camera and audio feeds through one FFmpeg
 * child. JPEG pictures come back on its standard output and, for a file with sound, raw samples
 * arrive over a loopback HTTP POST. Pictures are timed from the anchor of the clip in the audio
 * feed, so both line up whatever their arrival times. play() runs once and lasts until the child
 * has ended and its output has been played. stop() may cut in at any await, so the steps test
 * stopped_ and whether the player still exists after waiting; done_ tells waiters that the
 * teardown is over.
 */
#include "media/video_clip_player.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/loopback_http_server.h"
#include "core/loopback_peer.h"
#include "core/operator_texts.h"
#include "core/secret_path.h"
#include "media/camera.h"
#include "media/media_failure.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace telvor {

namespace {

using namespace std::chrono_literals;

const QString fileKind = QStringLiteral("file");
const QString windowKind = QStringLiteral("window");
constexpr int maxLoggedErrorLines = 40;
constexpr double framesPerSecond = 30.0;
// Connections to the sound server that may wait for their request head at once, and the longest head.
constexpr std::size_t maxSoundCandidates = 8;
// One byte more than this is read at most, which is how an overlong head is told from one that
// just fits.
constexpr qsizetype maxSoundHeadBytes = 16 * 1024;

const char* const couldNotCaptureWindow = "Could not capture the window.";
const char* const windowSentNoPicture = "The window sent no picture. Restore it if it is minimized.";
const char* const windowClosed = "The shared window was closed.";

void clipLog(const QString& message) { AppLog::log("clip", message.toStdString()); }

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Ends one FFmpeg output with JPEG pictures written back to back on standard output, without any
// framing; the splitter in handleOutput cuts them apart. Without a pixel format FFmpeg picks one
// itself. A lower quality number means better pictures.
QStringList jpegOutput(const std::optional<QString>& pixelFormat, int quality) {
    QStringList arguments;
    if (pixelFormat) arguments << QStringLiteral("-pix_fmt") << *pixelFormat;
    arguments << QStringList{QStringLiteral("-c:v"),   QStringLiteral("mjpeg"),      QStringLiteral("-q:v"),
                             QString::number(quality), QStringLiteral("-threads"),   QStringLiteral("2"),
                             QStringLiteral("-f"),     QStringLiteral("image2pipe"), QStringLiteral("pipe:1")};
    return arguments;
}

}  // namespace

// ---- probing and arguments ----

VideoClipInfo parseVideoClipInfo(const QString& diagnostics) {
    // The lazy middle part skips a stream's id and language: "  Stream #0:1(und): Audio: aac"
    // gives "Audio" and " aac". The multiline option lets ^ and $ match at every line of the
    // joined diagnostics.
    static const QRegularExpression stream(QStringLiteral(R"(^\s*Stream #\d+:\d+.*?: (Video|Audio):(.*)$)"),
                                           QRegularExpression::MultilineOption);
    VideoClipInfo info;
    for (auto it = stream.globalMatch(diagnostics); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1) == QLatin1String("Audio")) {
            info.hasAudio = true;
        } else if (!match.captured(2).contains(QLatin1String("attached pic"))) {
            info.hasVideo = true;  // a cover picture of a sound file is no video
        }
    }
    return info;
}

// The exit code is not looked at, so a file FFmpeg cannot read gives a result in which no stream
// was found. An exception from running FFmpeg passes on to the caller.
QCoro::Task<VideoClipInfo> probeVideoClip(QString path, std::chrono::milliseconds limit) {
    const QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-i"), path};
    RunOptions options;
    options.limit = limit;
    // FFmpeg ends with an error here (no output is named); what it said about the input is all we want.
    const ProcessOutput output = co_await runProcess(ffmpegExecutable(), arguments, options);
    QByteArray text;
    for (const QByteArray& line : output.stderrLines) text += line + '\n';
    co_return parseVideoClipInfo(QString::fromLocal8Bit(text));
}

// One FFmpeg reads the file endlessly at its own speed and feeds two outputs, so pictures and
// sound share one timeline. The capital V in "0:V:0" leaves out cover pictures, as
// parseVideoClipInfo does. The fps filter gives exactly 30 pictures per second from time 0, which
// send() relies on when it computes times from the picture count alone.
QStringList videoClipArguments(const QString& path, const std::optional<QString>& soundAddress,
                               const std::optional<QString>& pixelFormat) {
    QStringList arguments{
        QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
        QStringLiteral("error"),        QStringLiteral("-stream_loop"),
        QStringLiteral("-1"),           QStringLiteral("-re"),
        QStringLiteral("-i"),           path,
        QStringLiteral("-map"),         QStringLiteral("0:V:0"),
        QStringLiteral("-an"),          QStringLiteral("-sn"),
        QStringLiteral("-vf"),          QStringLiteral("fps=30:start_time=0,") + fitPictureFilter(1280, 720)};
    arguments << jpegOutput(pixelFormat, 3);
    if (soundAddress) {
        // first_pts=0 makes the sound start at time 0 like the pictures, padding or trimming as
        // needed. Sample format, rate and channel count must match what PcmSampleCarry decodes.
        // Chunked posting is off because everything after the request head is taken as samples;
        // chunk sizes in between would be heard as noise.
        arguments << QStringList{QStringLiteral("-map"),
                                 QStringLiteral("0:a:0"),
                                 QStringLiteral("-vn"),
                                 QStringLiteral("-sn"),
                                 QStringLiteral("-af"),
                                 QStringLiteral("aresample=44100:async=1:first_pts=0:min_hard_comp=0.001"),
                                 QStringLiteral("-ac"),
                                 QStringLiteral("1"),
                                 QStringLiteral("-ar"),
                                 QStringLiteral("44100"),
                                 QStringLiteral("-c:a"),
                                 QStringLiteral("pcm_f32le"),
                                 QStringLiteral("-f"),
                                 QStringLiteral("f32le"),
                                 QStringLiteral("-chunked_post"),
                                 QStringLiteral("0"),
                                 *soundAddress};
    }
    return arguments;
}

QStringList windowCaptureArguments(qint64 hwnd, bool graphicsCapture, const WindowCaptureSettings& settings) {
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    arguments << windowCaptureInput(hwnd, settings.fps, graphicsCapture);
    arguments << QStringList{QStringLiteral("-map"), QStringLiteral("0:V:0"),
                             QStringLiteral("-an"),  QStringLiteral("-sn"),
                             QStringLiteral("-vf"),  fitPictureFilter(settings.width, settings.height)};
    arguments << jpegOutput(settings.pixelFormat, settings.quality);
    return arguments;
}

// Turns a byte stream cut at arbitrary places into whole 4-byte floats. With nothing carried, 10
// bytes give 2 samples and leave 2 bytes; 6 more bytes then make 8, which give the next 2 samples.
// All bytes of one stream must pass through the same object in order.
std::vector<float> PcmSampleCarry::add(const QByteArray& chunk) {
    carry_ += chunk;
    const qsizetype count = carry_.size() / 4;
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        samples[std::size_t(i)] = qFromLittleEndian<float>(carry_.constData() + 4 * i);
    carry_.remove(0, count * 4);
    return samples;
}

// ---- the clip player ----

VideoClipPlayer::VideoClipPlayer(PcmFeed& pcm, CameraFeed& camera, std::function<void()> onFirstFrame, QString source,
                                 QObject* parent)
    : VideoClipPlayer(pcm, camera, std::move(onFirstFrame), std::move(source), Options{}, parent) {}

VideoClipPlayer::VideoClipPlayer(PcmFeed& pcm, CameraFeed& camera, std::function<void()> onFirstFrame, QString source,
                                 Options options, QObject* parent)
    : QObject(parent),
      pcm_(&pcm),
      camera_(&camera),
      onFirstFrame_(std::move(onFirstFrame)),
      source_(std::move(source)),
      options_(std::move(options)) {
    if (!options_.clock) options_.clock = steadyClock();
    noPictureTimer_.setSingleShot(true);
    noPictureTimer_.setInterval(options_.noPictureLimit);
    // Acts for a window that has delivered nothing at all. The kill makes the wait for the exit in
    // playSteps() return, and the noPicture mark then selects the message that tells the operator
    // to restore the window.
    connect(&noPictureTimer_, &QTimer::timeout, this, [this] {
        if (!run_ || framesSent_ > 0 || run_->latestWindowFrame || stopped_) return;
        run_->noPicture = true;
        clipLog(QStringLiteral("window sent no picture in 8 s; stopping helper"));
        if (process_) process_->kill();
    });
    repaintTimer_.setInterval(options_.repaintPeriod);
    // Asks the window to repaint until its first picture arrives, then stops itself. A window that
    // does not change might otherwise give the capture nothing to deliver.
    connect(&repaintTimer_, &QTimer::timeout, this, [this] {
        if (!run_ || run_->latestWindowFrame || stopped_ || !run_->capture) {
            repaintTimer_.stop();
            return;
        }
        repaintWindow(run_->capture->hwnd);
    });
    pacingTimer_.setInterval(options_.pacingPeriod);
    connect(&pacingTimer_, &QTimer::timeout, this, [this] { dueCheck(); });
}

VideoClipPlayer::~VideoClipPlayer() {
    // Closed before anything else, so that a coroutine resumed by the steps below finds the player
    // gone and returns without touching its members.
    lifetime_.close();
    stopTimers();
    if (clip_) clip_->cancel();
    if (processStarted_ && camera_) camera_->endClip(lastFrameMs_);
    closeSoundServer();
    // Destroying the process kills the child; its exit is reaped in the background.
    process_.reset();
    done_.resolve();
}

QCoro::Task<> VideoClipPlayer::play() {
    // run_ stays set after the insert ended, so one player plays once; a second call throws before
    // it changes anything.
    if (run_) throw StateError("The clip player has already played.");
    run_ = std::make_unique<Run>();
    const LifetimeWatch live = lifetime_.watch();
    try {
        QCoro::Task<> steps = playSteps();
        co_await std::move(steps);
    } catch (...) {
        // The exception may arrive after the player was destroyed; then no member may be touched
        // and it is only passed on.
        if (live.exists()) {
            // Whatever ended the insert, nothing of it keeps running.
            stopTimers();
            if (clip_) clip_->cancel();
            closeSoundServer();
            if (process_) process_->kill();
            // After stop() the camera's clip is left alone: stop() has ended it at the point where
            // the sound stopped, and the last picture's time would be a different end.
            if (processStarted_ && camera_ && !stopped_) camera_->endClip(lastFrameMs_);
            done_.resolve();
        }
        throw;
    }
    if (live.exists()) done_.resolve();
}

// Does the work of play() in order: probe, wait for the encoder's audio, open the sound server,
// start FFmpeg, wait for its end, let the rest play out. Errors are thrown and play() cleans up
// after them. After a co_await, live must be tested before a member or run is used, since both
// belong to the player.
QCoro::Task<> VideoClipPlayer::playSteps() {
    const LifetimeWatch live = lifetime_.watch();
    Run& run = *run_;
    // A source that parses as a capture window is one; any other text is taken as a file path.
    run.capture = CaptureWindow::parse(source_);
    run.window = run.capture.has_value();
    run.kind = run.window ? windowKind : fileKind;
    const char* const failure = run.window ? couldNotCaptureWindow : operator_text::videoFilePlayFailed;

    // A window is not probed: it counts as having a picture and no sound, so no sound server is
    // opened for it.
    VideoClipInfo info{true, false};
    if (!run.window) {
        bool probed = false;
        // The failure is kept as a flag so that the player's existence is tested before the error
        // is raised. Whatever went wrong in the probe, the operator gets the same text.
        try {
            QCoro::Task<VideoClipInfo> probe = probeVideoClip(source_, options_.probeLimit);
            info = co_await std::move(probe);
            probed = true;
        } catch (const std::exception&) {}
        if (!live.exists()) co_return;
        if (!probed) throw MediaFailure(operator_text::videoFileOpenFailed);
        if (!info.hasVideo) throw MediaFailure(operator_text::videoFileHasNoVideo);
    }

    // The publisher learns when the encoder's audio began a moment after the encoder connected; the clip's
    // anchor is only right once it knows. Without it the insert still plays, on the connection's time.
    for (int round = 0; round < options_.audioWaitRounds && pcm_ && !pcm_->encoderAudioStartMicros && !stopped_;
         ++round) {
        co_await sleepFor(options_.audioWaitStep);
        if (!live.exists()) co_return;
    }
    // A stop during the probe or the wait ends here, before a clip, a server or a child exists.
    if (stopped_) co_return;

    if (!pcm_) throw StateError("The encoder is not connected to the audio feed.");
    clip_ = pcm_->startClip();

    std::optional<QString> soundAddress;
    if (info.hasAudio) {
        soundServer_ = std::make_unique<LoopbackTcpServer>(QStringLiteral("clip sound server"));
        // Must listen before FFmpeg's arguments are built, because port 0 lets the system choose
        // the port and the address carries it.
        if (!soundServer_->listen(QHostAddress::LocalHost, 0)) {
            clipLog(run.kind + QStringLiteral(" sound server failed: ") + soundServer_->errorString());
            throw MediaFailure(failure);
        }
        soundPort_ = soundServer_->serverPort();
        connect(soundServer_.get(), &QTcpServer::newConnection, this, [this] { acceptSound(); });
        // Only the station's own account is let in; of its processes only FFmpeg learns the path.
        soundTarget_ = newSecretPathSegment() + "/sound";
        soundAddress_ = QStringLiteral("http://127.0.0.1:%1").arg(*soundPort_) + QString::fromLatin1(soundTarget_);
        soundAddress = soundAddress_;
    }

    const std::optional<QString> pixelFormat = camera_ ? camera_->clipPixelFormat() : std::nullopt;
    QStringList arguments;
    if (run.window) {
        QCoro::Task<bool> probe = graphicsCaptureAvailable();
        const bool graphicsCapture = co_await std::move(probe);
        if (!live.exists()) co_return;
        WindowCaptureSettings settings;
        settings.pixelFormat = pixelFormat;
        arguments = windowCaptureArguments(run.capture->hwnd, graphicsCapture, settings);
        clipLog(QStringLiteral("window capture starting id=%1 source=%2 pix_fmt=%3")
                    .arg(run.capture->hwnd)
                    .arg(arguments.contains(QStringLiteral("x11grab")) ? QStringLiteral("x11grab")
                                                                       : QStringLiteral("gfxcapture"))
                    .arg(pixelFormat.value_or(QStringLiteral("default"))));
    } else {
        arguments = videoClipArguments(source_, soundAddress, pixelFormat);
        clipLog(QStringLiteral("file clip starting audio=") + flag(info.hasAudio) + QStringLiteral(" loop=true"));
    }

    ChildProcessOptions childOptions;
    // The output is binary JPEG data and must arrive as it is, not split into lines.
    childOptions.rawStdout = true;
    // Held locally until it has started. A stop() during the start therefore finds no process_ and
    // cannot end this child; the stopped_ test after the start does that instead.
    auto process = std::make_unique<ChildProcess>(childOptions);
    ChildProcess* child = process.get();
    connect(child, &ChildProcess::stdoutData, this, [this, child](const QByteArray& chunk) {
        if (child == process_.get()) handleOutput(chunk);
    });
    connect(child, &ChildProcess::stderrLine, this, [this](const QByteArray& line) { handleErrorLine(line); });
    const QString program = options_.program.isEmpty() ? ffmpegExecutable() : options_.program;
    std::optional<QString> launchError;
    try {
        QCoro::Task<> starting = child->start(program, arguments);
        co_await std::move(starting);
    } catch (const std::exception& error) {
        launchError = QString::fromLocal8Bit(error.what());
    }
    if (!live.exists()) co_return;
    if (launchError) {
        clipLog(run.kind + QStringLiteral(" helper failed to launch: ") + withoutPath(*launchError));
        throw MediaFailure(failure);
    }
    clipLog(run.kind + QStringLiteral(" helper started pid=") + QString::number(child->processId()));
    if (stopped_) {
        clip_->cancel();
        child->kill();
        closeSoundServer();
        co_return;
    }
    process_ = std::move(process);
    // Set together with beginClip(), so that the other paths call endClip() only for a clip the
    // camera was told about.
    processStarted_ = true;
    if (camera_) camera_->beginClip();

    // Without sound there is nothing to wait for: the clip gets its end at once, and settling
    // soundDone keeps the wait after FFmpeg's exit from running into its limit.
    if (!soundServer_) {
        clip_->end();
        run.soundDone.resolve();
    }
    if (run.window) {
        noPictureTimer_.start();
        repaintTimer_.start();
    }

    const SharedResult<ProcessExit> exited = process_->exited();
    const ProcessExit exit = co_await exited;
    if (!live.exists()) co_return;
    clipLog(QStringLiteral("%1 helper exited code=%2 frames_sent=%3 stopped=%4")
                .arg(run.kind)
                .arg(exit.exitCode)
                .arg(framesSent_)
                .arg(flag(stopped_)));
    stopTimers();
    // stop() owns the teardown then and resolves done_ as its last step; returning earlier would
    // let play() finish while the child and the server are still being taken down.
    if (stopped_) {
        const SharedResult<> done = done_.result();
        co_await done;
        co_return;
    }

    // FFmpeg's last samples may still be in the socket when its exit is reported, so the
    // connection's end is awaited before the clip is ended. The limit covers an FFmpeg that never
    // connected.
    const SharedResult<> soundDone = run.soundDone.result();
    co_await withTimeout(soundDone, options_.soundDoneLimit);
    if (!live.exists()) co_return;
    clip_->end();
    closeSoundServer();
    if (camera_) camera_->endClip(lastFrameMs_);

    // Once a picture was sent the insert counts as played, whatever the exit code. Without one, a
    // file passes on a clean exit, while a window fails even with code 0.
    if ((exit.exitCode == 0 && !exit.crashed && !run.window) || framesSent_ > 0) {
        // The insert ends when its sound has been heard and its last picture shown.
        const SharedResult<> drained = clip_->drained();
        co_await drained;
        if (!live.exists()) co_return;
        if (lastFrameMs_) {
            // Picture times are wall clock milliseconds and may lie ahead: with the last picture
            // due at 10500 and the clock at 10300, 200 ms remain.
            const std::int64_t wait = *lastFrameMs_ - wallClockMs();
            if (wait > 0) co_await sleepFor(std::chrono::milliseconds(wait));
            if (!live.exists()) co_return;
        }
        if (stopped_) {
            const SharedResult<> done = done_.result();
            co_await done;
            co_return;
        }
        done_.resolve();
        // A window capture only ends by itself when its window went away.
        if (run.window) throw MediaFailure(windowClosed);
        co_return;
    }
    clip_->cancel();
    done_.resolve();
    // The X11 grab gives up at once on a minimized (unmapped) window instead of waiting without pictures:
    // that is the same case for the operator.
    if (run.window && framesSent_ == 0 && windowMinimized(run.capture->hwnd)) run.noPicture = true;
    throw MediaFailure(run.noPicture ? windowSentNoPicture : failure);
}

// The first call does the teardown and later ones wait for it. FFmpeg is asked to quit, then
// terminated, then killed, each step with its own time limit. It also works before play() has
// started anything, as each part is tested for.
QCoro::Task<> VideoClipPlayer::stop() {
    if (stopped_) {
        const SharedResult<> done = done_.result();
        co_await done;
        co_return;
    }
    // Set before the first await, so that timers, output handlers and playSteps() see the stop
    // while FFmpeg is still ending and send no more pictures.
    stopped_ = true;
    const LifetimeWatch live = lifetime_.watch();
    stopTimers();
    std::optional<double> committed;
    if (clip_) {
        // Read before the cancel, while the clip still stands as it was playing; the camera's clip
        // is cut at this same moment.
        committed = clip_->committedMs();
        clip_->cancel();
    }
    // The relay clip ends where the clip's sound stops in the encoder.
    if (processStarted_ && camera_) {
        camera_->endClip(committed ? std::optional<std::int64_t>(std::llround(*committed)) : std::nullopt);
    }
    if (process_) {
        ChildProcess* child = process_.get();
        try {
            // FFmpeg takes a "q" on its standard input as the request to quit. When it cannot be
            // written, the wait is skipped and termination follows directly.
            QCoro::Task<bool> quitting = child->writeAndWait(QByteArrayLiteral("q"));
            if (co_await std::move(quitting)) {
                if (!live.exists()) co_return;
                QCoro::Task<std::optional<ProcessExit>> waiting = child->waitForExit(options_.quitLimit);
                co_await std::move(waiting);
            }
        } catch (const std::exception&) {}
        if (!live.exists()) co_return;
        child->terminate();
        QCoro::Task<std::optional<ProcessExit>> terminating = child->waitForExit(options_.terminateLimit);
        const std::optional<ProcessExit> ended = co_await std::move(terminating);
        if (!live.exists()) co_return;
        if (!ended) {
            child->kill();
            QCoro::Task<std::optional<ProcessExit>> killing = child->waitForExit(options_.terminateLimit);
            co_await std::move(killing);
            if (!live.exists()) co_return;
        }
    }
    closeSoundServer();
    done_.resolve();
}

// Every picture of a file is sent as it comes, since its place in time follows from its number.
// For a window only the newest picture is kept and the pacing timer decides when it goes out. The
// first one starts that timer and is sent at once.
void VideoClipPlayer::handleOutput(const QByteArray& chunk) {
    if (!run_) return;
    const std::vector<QByteArray> frames = splitter_.add(chunk);
    for (const QByteArray& frame : frames) {
        if (stopped_) return;
        if (!run_->window) {
            send(frame);
            continue;
        }
        const bool first = !run_->latestWindowFrame;
        run_->latestWindowFrame = frame;
        if (first) {
            run_->firstPictureAt = options_.clock->now();
            pacingTimer_.start();
            dueCheck();
        }
    }
}

void VideoClipPlayer::handleErrorLine(const QByteArray& line) {
    if (!run_) return;
    const QString text = QString::fromLocal8Bit(line);
    if (text.trimmed().isEmpty()) return;
    if (++run_->errorLines > maxLoggedErrorLines) return;
    clipLog(run_->kind + QStringLiteral(" helper: ") + withoutPath(text));
}

void VideoClipPlayer::send(const QByteArray& frame) {
    // Frame n is shown n/30 s after the clip's first sound sample, whatever time it arrived at.
    if (!run_->anchor) run_->anchor = clip_->anchor();
    // With the anchor at 5000, pictures 0, 1 and 30 get 5000, 5033 and 6000. Computing from the
    // count instead of adding 33 ms each time keeps rounding errors from piling up.
    const std::int64_t timeMs = std::llround(*run_->anchor + framesSent_ * 1000.0 / framesPerSecond);
    if (camera_) camera_->clipFrame(frame, timeMs);
    if (framesSent_ == 0) {
        clipLog(run_->kind + QStringLiteral(" first frame bytes=") + QString::number(frame.size()));
        // Posted to the event loop so that the callback, which may act on this player, does not
        // run in the middle of sending a picture.
        if (onFirstFrame_) postToLoop(this, [callback = onFirstFrame_] { callback(); });
    }
    ++framesSent_;
    lastFrameMs_ = timeMs;
}

void VideoClipPlayer::dueCheck() {
    if (!run_ || !run_->latestWindowFrame || stopped_) return;
    // A window that changes seldom still gives a steady 30 frames/s; a burst between two checks sends
    // only the newest picture.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - run_->firstPictureAt);
    // Pictures due by now, counting the one at time 0: 0 ms gives 1, 50 ms gives 2, 100 ms gives
    // 4. After a late timer tick the loop below catches up by repeating the newest picture.
    const qint64 due = qint64(std::floor(double(elapsed.count()) * framesPerSecond / 1000.0)) + 1;
    const QByteArray frame = *run_->latestWindowFrame;
    while (framesSent_ < due && !stopped_) send(frame);
}

void VideoClipPlayer::acceptSound() {
    if (!soundServer_) return;
    while (QTcpSocket* socket = soundServer_->nextPendingConnection()) {
        // One connection delivers the sound; once it is taken, or the sound has ended, every
        // further one is turned away.
        if (soundSocket_ || !run_ || run_->soundDone.isSettled()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // What the waiting ones have sent is looked at first, so that a burst of newcomers cannot push
        // FFmpeg out before its head is read; then the one waiting longest gives way.
        for (const auto& candidate : std::vector(soundCandidates_)) {
            // The loop runs over a copy because reading a head can remove entries from the list,
            // or clear it when the right connection is found.
            if (candidate.first && !soundSocket_) readSoundHead(candidate.first);
        }
        if (soundSocket_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (soundCandidates_.size() >= maxSoundCandidates) dropSoundCandidate(soundCandidates_.front().first);
        // A pending connection belongs to its server and would be deleted with it; the player
        // takes it over so that it is released on its own.
        socket->setParent(this);
        soundCandidates_.emplace_back(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readSoundHead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropSoundCandidate(socket); });
        // Bytes that arrived before readyRead was connected raise no new signal, so they are read
        // now.
        readSoundHead(socket);
    }
}

void VideoClipPlayer::readSoundHead(QTcpSocket* socket) {
    const auto it = std::find_if(soundCandidates_.begin(), soundCandidates_.end(),
                                 [socket](const auto& candidate) { return candidate.first == socket; });
    if (it == soundCandidates_.end()) return;
    // Refers into soundCandidates_, so it must not be used after a drop or a take, both of which
    // erase the entry.
    QByteArray& input = it->second;
    // With 16000 bytes held, at most 385 more are read, so the size can pass the limit by one byte
    // and no more. What is left stays in the socket for takeSound().
    input += socket->read(maxSoundHeadBytes + 1 - input.size());
    const auto end = findHttpHeadEnd(input);
    if (!end) {
        if (input.size() > maxSoundHeadBytes) dropSoundCandidate(socket);
        return;
    }
    const HttpRequestHead head = parseHttpRequestHead(input.left(end->first));
    if (head.refusal != 0 || head.request.method != "POST" || !sameSecretBytes(head.request.target, soundTarget_)) {
        dropSoundCandidate(socket);
        return;
    }
    // The head's length plus that of the blank line after it gives the start of the body; its
    // first samples often come in the same read and must not be lost.
    takeSound(socket, input.mid(end->first + end->second));
}

void VideoClipPlayer::dropSoundCandidate(QTcpSocket* socket) {
    const auto it = std::find_if(soundCandidates_.begin(), soundCandidates_.end(),
                                 [socket](const auto& candidate) { return candidate.first == socket; });
    if (it == soundCandidates_.end()) return;
    // Removed before the abort, so that a disconnect it causes finds no entry. The socket may be
    // the sender of the signal being handled, hence deleteLater() instead of a direct delete.
    soundCandidates_.erase(it);
    if (!socket) return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void VideoClipPlayer::takeSound(QTcpSocket* socket, const QByteArray& firstBytes) {
    const auto it = std::find_if(soundCandidates_.begin(), soundCandidates_.end(),
                                 [socket](const auto& candidate) { return candidate.first == socket; });
    // Taken off the list first; the loop below drops everything still on it and would abort the
    // chosen socket too.
    if (it != soundCandidates_.end()) soundCandidates_.erase(it);
    socket->disconnect(this);
    // Nobody else may reach the server once FFmpeg is connected.
    while (!soundCandidates_.empty()) dropSoundCandidate(soundCandidates_.front().first);
    soundServer_->close();

    soundSocket_ = socket;
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readSound(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (run_) run_->soundDone.resolve();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        // What arrived before the error is still read, because settling soundDone lets playSteps()
        // end the clip and close the socket.
        readSound(socket);
        if (run_) run_->soundDone.resolve();
    });
    if (run_ && !firstBytes.isEmpty()) {
        // The bytes read with the head go through the same carry and before any later ones; a
        // sample split between the two reads is then joined correctly.
        const std::vector<float> samples = run_->carry.add(firstBytes);
        if (!samples.empty() && clip_) clip_->add(samples);
    }
    if (socket->bytesAvailable() > 0) readSound(socket);
}

void VideoClipPlayer::readSound(QTcpSocket* socket) {
    if (!run_) return;
    const std::vector<float> samples = run_->carry.add(socket->readAll());
    if (!samples.empty() && clip_) clip_->add(samples);
}

void VideoClipPlayer::stopTimers() {
    noPictureTimer_.stop();
    repaintTimer_.stop();
    pacingTimer_.stop();
}

// Can be called repeatedly and in any state, as stop(), the error path and the destructor may each
// reach it.
void VideoClipPlayer::closeSoundServer() {
    while (!soundCandidates_.empty()) dropSoundCandidate(soundCandidates_.front().first);
    if (soundSocket_) {
        // Disconnected before the abort, so that this closing is not reported as the end of the
        // sound.
        soundSocket_->disconnect(this);
        soundSocket_->abort();
        soundSocket_->deleteLater();
        soundSocket_.clear();
    }
    if (soundServer_) {
        soundServer_->close();
        soundServer_.reset();
    }
}

// Takes the file's path and the sound address's path out of a text before it is logged, since
// FFmpeg's messages can quote both. A window source is left in, as it is no file path.
QString VideoClipPlayer::withoutPath(QString text) const {
    if (run_ && !run_->window && !source_.isEmpty()) text.replace(source_, QStringLiteral("<file>"));
    if (!soundTarget_.isEmpty()) text.replace(QString::fromLatin1(soundTarget_), QStringLiteral("/<sound>"));
    return text;
}

}  // namespace telvor
