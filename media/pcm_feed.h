// The encoder's second audio input: a loopback HTTP stream of stereo 32-bit float samples at 44,100 Hz,
// produced in real time a little ahead of the clock. The left channel carries the CW identification, the
// right one the sound of a clip or shared window played into the picture; both are silent otherwise. The
// clip player places its pictures by the feed's clock (PcmClip::anchor), so sound and picture meet.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/loopback_http_server.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace telvor {

class PcmFeed;

inline constexpr int pcmSampleRate = 44100;

// One clip's sound, mixed into the right channel from its anchor frame on. Made by PcmFeed::startClip.
class PcmClip {
public:
    explicit PcmClip(PcmFeed& feed);

    // Appends mono samples; ignored once the clip is no longer active or has ended, and for no samples.
    // The first sound fixes the anchor when the clip player has not asked for it yet.
    void add(const std::vector<float>& samples);
    // No more sound will come; drained completes once all of it has been played.
    void end();
    // Stops at once: the queued sound is dropped and drained completes.
    void cancel();
    // Fixes the anchor (250 ms or more ahead) on the first call; the wall-clock time in ms at which the
    // clip's first sample is heard.
    double anchor();
    bool active() const;
    // Wall-clock time in ms of the feed's next frame to be written; nullopt without a connected encoder.
    std::optional<double> committedMs() const;
    SharedResult<> drained() const { return drained_.result(); }

    std::optional<std::int64_t> anchorSample() const { return anchorSample_; }
    std::int64_t consumed() const { return consumed_; }
    std::int64_t queued() const { return queued_; }

private:
    friend class PcmFeed;
    void mixInto(std::vector<float>& block, std::int64_t blockStart);
    void advance(std::int64_t count);
    void completeIfDrained();
    void detach();

    QPointer<PcmFeed> feed_;
    std::optional<std::int64_t> anchorSample_;
    std::deque<std::vector<float>> chunks_;
    std::size_t headOffset_ = 0;
    std::int64_t consumed_ = 0;
    std::int64_t queued_ = 0;
    bool ended_ = false;
    bool cancelled_ = false;
    SharedPromise<> drained_;
};

class PcmFeed : public QObject {
    Q_OBJECT
public:
    // `clock` paces the blocks (44,100 frames a second from the connection on).
    explicit PcmFeed(ClockPtr clock = steadyClock(), QObject* parent = nullptr);
    ~PcmFeed() override;

    // Listens on 127.0.0.1 on a port the system chooses, behind the server's per-listen path segment.
    void start();
    bool isRunning() const { return server_ != nullptr; }
    // The stream's address while running.
    QUrl uri() const { return uri_; }
    // Plays CW samples (mono) on the left channel; completes 400 ms after the last has been written.
    // StateError when not running or CW is still playing; StateError when the encoder goes away or the
    // feed is closed meanwhile; ProcessTimeoutError when they are not all written in time.
    QCoro::Task<> send(const std::vector<float>& samples);
    // A new clip that replaces (and cancels) the previous one. StateError without a connected encoder.
    std::shared_ptr<PcmClip> startClip();
    // Stops the feed: pending CW fails, the clip is cancelled, the connection is cut.
    void close();

    static std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right);

    // When the encoder's audio begins, in wall-clock µs, as the publisher learns it from FFmpeg; cleared at
    // each connection.
    std::optional<std::int64_t> encoderAudioStartMicros;
    std::optional<std::int64_t> connectedAtMicros() const { return connectedAtMicros_; }
    std::int64_t samplesWritten() const { return samplesWritten_; }
    // encoderAudioStartMicros, else connectedAtMicros.
    std::optional<std::int64_t> timeBaseMicros() const;

private:
    friend class PcmClip;
    QCoro::Task<> serve(HttpResponse* response);

    // First, so that a connection resumed while the members below are torn down finds the feed gone.
    Lifetime lifetime_;
    ClockPtr clock_;
    std::unique_ptr<LoopbackHttpServer> server_;
    QUrl uri_;
    std::optional<std::vector<float>> cwSamples_;
    std::size_t cwPosition_ = 0;
    std::optional<SharedPromise<>> cwDone_;
    std::optional<std::int64_t> connectedAtMicros_;
    std::int64_t samplesWritten_ = 0;
    std::shared_ptr<PcmClip> clip_;
    // Numbers connections; only the newest one writes and cleans up after itself.
    int connection_ = 0;
    // Cancelled by close(): the connections' pauses end then instead of running out after the feed is gone.
    CancelToken closing_;
};

}  // namespace telvor
