// The encoder's second audio input: a loopback HTTP stream of stereo 32-bit float samples at 44,100 Hz,
// produced in real time a little ahead of the clock. The left channel carries the CW identification, the
// right one the sound of a clip or shared window played into the picture; both are silent otherwise. The
// clip player places its pictures by the feed's clock (PcmClip::anchor), so sound and picture meet.
//
// The event loop makes the frames, two blocks ahead of what is due; a writer thread of the connection sends
// them, paced by the clock alone, so a turn of the loop held up by other work takes nothing off the stream's
// lead (frames the loop has not made by the time they are due go out silent, and what the loop makes for them
// later is dropped).
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/loopback_http_server.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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
    // Wall-clock time in ms of the feed's next frame to be made; nullopt without a connected encoder.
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

// Sends one connection's stream on a thread of its own. Each wake-up (every 20 ms, on a fixed beat) sends every
// frame that the clock has made due since the connection began (100 ms ahead, gaining 0.05 %), so a late wake-up
// is made up at once. The frames come from queue() through a ring of one second of frames: the thread never waits
// for the one that queues them, nor allocates or frees memory they share. A frame nobody queued in time goes out
// as silence.
class PcmStreamWriter {
public:
    // Frames the ring holds beyond what has been sent.
    static constexpr std::int64_t ringFrames = 44100;

    // `descriptor` is the connection's socket, which the writer keeps (a duplicate) and closes. `start` is the
    // clock's reading at which the connection began.
    PcmStreamWriter(int descriptor, ClockPtr clock, Micros start);
    PcmStreamWriter(const PcmStreamWriter&) = delete;
    PcmStreamWriter& operator=(const PcmStreamWriter&) = delete;
    // Stops the thread and closes the descriptor.
    ~PcmStreamWriter();

    // Frames due `elapsed` after the connection began.
    static std::int64_t dueFrames(Micros elapsed);

    // Starts the thread's wake-ups.
    void run();
    // Queues interleaved stereo frames (little-endian floats) that begin at frame `first`; one thread queues.
    // Frames already sent or queued are dropped, and so are those ringFrames or more beyond what has been sent;
    // frames skipped between the last queued one and `first` go out silent.
    void queue(std::int64_t first, const QByteArray& frames);
    // One wake-up: sends every frame due by the clock's reading now. False once sending failed (the encoder
    // went away).
    bool sendDue();
    std::int64_t sent() const { return sent_.load(); }
    bool failed() const { return failed_.load(); }
    // The lowest lead a wake-up found before it sent, in µs (what had been sent ahead of the time since the
    // connection began); for the benchmarks.
    std::int64_t lowestLeadMicros() const { return lowestLead_.load(); }
    // The longest a wake-up came after its time and the longest one wake-up's send took, in µs; for the
    // benchmarks.
    std::int64_t longestWakeDelayMicros() const { return longestWakeDelay_.load(); }
    std::int64_t longestSendMicros() const { return longestSend_.load(); }

private:
    bool sendAll(const char* data, std::size_t size);
    void stop();

    int descriptor_;
    ClockPtr clock_;
    Micros start_;
    // Frame f lies at f mod ringFrames. queue() writes only from queuedUpTo_ on and below sent_ + ringFrames,
    // the wake-ups read only from sent_ to queuedUpTo_: the two never touch the same frame at once.
    std::vector<char> ring_;
    std::atomic<std::int64_t> queuedUpTo_{0};
    // The wake-ups' own block, kept from one to the next.
    std::vector<char> block_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::atomic<bool> stopped_{false};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<bool> failed_{false};
    std::atomic<std::int64_t> lowestLead_{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> longestWakeDelay_{0};
    std::atomic<std::int64_t> longestSend_{0};
    std::thread thread_;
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
    // Frames made for the current connection (the writer sends them as they fall due).
    std::int64_t samplesWritten() const { return samplesWritten_; }
    // Frames sent on the current connection.
    std::int64_t samplesSent() const { return writer_ ? writer_->sent() : 0; }
    // The current connection's writer, null without one; for the benchmarks.
    const PcmStreamWriter* writer() const { return writer_.get(); }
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
    // The newest connection's writer.
    std::unique_ptr<PcmStreamWriter> writer_;
    // Numbers connections; only the newest one writes and cleans up after itself.
    int connection_ = 0;
    // Cancelled by close(): the connections' pauses end then instead of running out after the feed is gone.
    CancelToken closing_;
};

}  // namespace telvor
