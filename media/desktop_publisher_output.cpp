// What FFmpeg writes while it runs: progress lines on standard output (first video frame, streaming
// confirmed, the verbose progress summary) and diagnostic lines on standard error (reduced for the log, the first
// error, the last lines, and the operator's text of the failure they point to).
#include "media/desktop_publisher_launch.h"

#include "core/operator_texts.h"
#include "dvb/broadcast_data_relay.h"
#include "media/pcm_feed.h"

#include <QRegularExpression>

#include <cmath>

namespace telvor {

namespace {

const std::string kUnrecognized = "[Unrecognized diagnostic details omitted]";
const std::string kServerDiagnostic = "RTMP server diagnostic (details omitted; may be nonfatal)";

}  // namespace

// Takes one line of standard output at a time. The first line of any kind marks the inputs as
// opened; after that only the time and frame counts change the state, and the frame count drives
// the timers and the connection.
void DesktopPublisher::onProgress(const std::shared_ptr<Launch>& launch, const QString& raw) {
    // Lines of a launch that is no longer the current one, or that arrive during teardown, must
    // not touch the counters and connection state shared by all launches.
    if (!launch->process || launch->process != process_ || tearingDown_) return;
    const QString line = raw.trimmed();
    if (!launch->inputsOpened) {
        launch->inputsOpened = true;
        recordPhase("inputs_opened", "camera, microphone and output opened; encoding started");
    }
    if (launch->start->verbose) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0) launch->progress[line.left(eq)] = line.mid(eq + 1).trimmed();
        // FFmpeg ends each block of progress keys with "progress=", so the map holds a complete
        // block here. At most one summary is logged every 2000 ms.
        if (line.startsWith(QLatin1String("progress=")) && msSince(launch->verboseProgressAt) >= 2000) {
            launch->verboseProgressAt = options_.clock->now();
            std::string text = "progress";
            for (const char* key : {"frame", "fps", "dup_frames", "drop_frames", "speed", "out_time_us", "bitrate"}) {
                const auto found = launch->progress.find(QString::fromLatin1(key));
                text += std::string(" ") + key + "=" +
                        (found == launch->progress.end() ? "?" : found->second.toStdString());
            }
            log_.appendTimestampedQuietly(text);
        }
    }
    // Both patterns cover the whole line: "out_time_us=N/A" matches neither and leaves the last
    // time standing, while "frame=  12" gives 12.
    static const QRegularExpression outTime(QStringLiteral(R"(^out_time_us=(-?\d+)$)"));
    static const QRegularExpression frame(QStringLiteral(R"(^frame=\s*(\d+)$)"));
    if (const auto m = outTime.match(line); m.hasMatch()) {
        launch->outTimeUs = lastOutTimeUs_ = m.captured(1).toLongLong();
    } else if (const auto f = frame.match(line); f.hasMatch()) {
        const std::int64_t frames = f.captured(1).toLongLong();
        // Only a higher count restarts the timer; a repeated count lets it run on towards the
        // stall.
        if (frames > launch->frames && launch->stallTimer) launch->stallTimer->start();
        launch->frames = lastFrame_ = frames;
        // Runs once until the flag is cleared, however many progress lines follow. Raising the
        // waiting timer's number turns a pending expiry into a no-op.
        if (launch->frames > 0 && !firstFrameSeen_) {
            launch->hardwareTimerArmed = false;
            firstFrameSeen_ = true;
            cancelWaitingTimer();
            recordPhase("first_video_frame", "first encoded video frame produced");
        }
    }
    // With the RTMP proxy in DVB mode a frame count confirms nothing here; on the other routes the
    // first count above zero is enough.
    if (!(rtmpProxy_ && dvbMode_) && !streamingConfirmed_ && launch->frames > 0) {
        // Set before the check for a held relay, so later progress lines do not come back here to
        // announce streaming.
        streamingConfirmed_ = true;
        recordPhase("streaming_confirmed", "first video frame accepted by the output transport");
        // What a held relay drops is not on the air: streaming waits for openBoardOutput().
        if (udpRelay_ && udpRelay_->held()) return;
        log_.recordStatus("encoder", Connection::streaming, std::nullopt);
        setConnection(Connection::streaming);
    }
}

void DesktopPublisher::onDiagnostic(const std::shared_ptr<Launch>& launch, const QString& line) {
    const PublishRequest& request = launch->start->request;
    // The position of the first audio frame counts samples: pts 22050 at 44100 Hz is 0.5 s, stored
    // as 500000 microseconds. The line ends here and never reaches the log.
    static const QRegularExpression audioStart(QStringLiteral(R"(^frame:0\s+pts:(\d+)\s)"));
    if (const auto m = audioStart.match(line); m.hasMatch()) {
        const double pts = m.captured(1).toDouble();
        pcmFeed_->encoderAudioStartMicros = std::llround(pts / request.audioSampleRate() * 1'000'000.0);
        return;
    }
    if (line == QLatin1String("telvor_audio_start=1")) return;
    // Once progress has begun, the inputs are open and further lines no longer bear on a start-up
    // failure.
    if (!launch->inputsOpened) launch->diagnosis.add(line);

    std::string reduced = safeEncoderDiagnostic(line, request.endpoint);
    // Matches an input number only at the end of the reduced line. If the microphone is input 1,
    // "; input=1" becomes "; source=microphone"; a number that is neither input stays as it is.
    static const QRegularExpression inputItem(QStringLiteral(R"((?:^|; )input=(\d+)$)"));
    if (const auto m = inputItem.match(QString::fromStdString(reduced)); m.hasMatch()) {
        const int number = m.captured(1).toInt();
        const std::string needle = "input=" + m.captured(1).toStdString();
        const auto at = reduced.find(needle);
        if (number == launch->diagnosis.microphoneInput()) {
            reduced.replace(at, needle.size(), "source=microphone");
        } else if (number == launch->diagnosis.relayInput()) {
            reduced.replace(at, needle.size(), "source=camera relay");
        }
    }
    try {
        log_.appendTimestamped(launch->start->verbose
                                   ? "ffmpeg: " + verboseEncoderDiagnostic(line, request.endpoint).toStdString()
                                   : reduced);
    } catch (const StateError&) {
        // The failure is reported but the line is still processed, so the first error and the
        // failure text stay up to date.
        emitFailure(kPersistFailed);
    }
    const QString lower = line.toLower();
    static const QRegularExpression errorWords(
        QStringLiteral("error|failed|reset|denied|refused|broken pipe|invalid|unable|could not"));
    // The first recognised error is kept, as later ones are often its consequences. The words are
    // sought in the raw line, but the reduced form is stored.
    if (!firstError_ && reduced != kUnrecognized && reduced != kServerDiagnostic &&
        errorWords.match(lower).hasMatch()) {
        firstError_ = reduced;
    }
    // Lines that say nothing recognisable tell no more for being many: the newest stands for them all, and they
    // push no recognised line out of the last eight.
    if (reduced == kUnrecognized) std::erase(recentLines_, kUnrecognized);
    recentLines_.push_back(reduced);
    while (recentLines_.size() > 8) recentLines_.pop_front();

    // Without a DVB profile this is false.
    const bool intel = request.dvbProfile && (request.dvbProfile->encoder() == DvbEncoder::vaapi ||
                                              request.dvbProfile->encoder() == DvbEncoder::qsv);
    // Judged on the raw line, with the text so far passed in, so each line can build on what
    // earlier ones established.
    failureText_ = encoderFailureText(line, failureText_, dvbMode_, intel);
}

}  // namespace telvor
