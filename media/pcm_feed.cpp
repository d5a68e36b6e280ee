#include "media/pcm_feed.h"

#include "core/child_process.h"
#include "core/clock.h"
#include "core/errors.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace telvor {
namespace {

using namespace std::chrono_literals;

// The stream starts 100 ms ahead of its stopwatch and then gains 0.05 % on it.
constexpr std::int64_t leadFrames = 4410;
constexpr std::int64_t clipLeadFrames = 11025;  // a clip starts at least 250 ms after it is anchored
constexpr auto blockPeriod = 20ms;
// The event loop makes frames this far beyond what is due, so the writer finds them made when a turn comes late.
constexpr std::int64_t madeAheadFrames = 2 * 882;
constexpr std::size_t frameBytes = 2 * sizeof(float);

// The scheduler's time slice the writer thread asks for. Each wake-up runs for well under a millisecond; a thread
// that asks for a slice this short is run as soon as it wakes, ahead of busy threads on their default slices of
// about 3 ms, instead of waiting behind them (the kernel clamps it to 0.1 to 100 ms, and kernels before 6.12 keep
// their own slice). Any user may ask for it for the own threads.
constexpr std::uint64_t writerSliceNanos = 500'000;

// The kernel's scheduling attributes of a thread (struct sched_attr, its first version).
struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};

// Asks for the short slice for the calling thread, keeping its policy and nice value; without it the thread
// simply keeps the default.
void askForShortSlice() {
    SchedulingAttributes attributes{};
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
    if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
    attributes.size = sizeof attributes;
    attributes.flags = 0;
    attributes.runtime = writerSliceNanos;
    ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

double frameTimeMs(std::int64_t baseMicros, std::int64_t frame) {
    return double(baseMicros) / 1000.0 + double(frame) * 1000.0 / pcmSampleRate;
}

}  // namespace

// ---- PcmClip ---------------------------------------------------------------------------------------

PcmClip::PcmClip(PcmFeed& feed) : feed_(&feed) {}

bool PcmClip::active() const { return !cancelled_ && !drained_.isSettled(); }

void PcmClip::add(const std::vector<float>& samples) {
    if (!active() || ended_ || samples.empty()) return;
    anchor();
    chunks_.push_back(samples);
    queued_ += std::int64_t(samples.size());
}

void PcmClip::end() {
    ended_ = true;
    completeIfDrained();
}

void PcmClip::cancel() {
    cancelled_ = true;
    chunks_.clear();
    headOffset_ = 0;
    drained_.resolve();
    detach();  // may free this clip: nothing after it
}

void PcmClip::detach() {
    if (feed_ && feed_->clip_.get() == this) feed_->clip_.reset();  // may free this clip: nothing after it
}

double PcmClip::anchor() {
    const bool timed = feed_ && feed_->connectedAtMicros_ && feed_->timeBaseMicros();
    if (!anchorSample_) {
        anchorSample_ = (feed_ ? feed_->samplesWritten_ : 0) + clipLeadFrames;
        if (timed) {
            const double at = frameTimeMs(*feed_->timeBaseMicros(), *anchorSample_);
            const double earliest = double(wallClockMs()) + 250.0;
            if (at < earliest) *anchorSample_ += std::int64_t(std::ceil((earliest - at) * pcmSampleRate / 1000.0));
        }
    }
    if (timed) return frameTimeMs(*feed_->timeBaseMicros(), *anchorSample_);
    return double(wallClockMs());
}

std::optional<double> PcmClip::committedMs() const {
    if (!feed_ || !feed_->connectedAtMicros_ || !feed_->timeBaseMicros()) return std::nullopt;
    return frameTimeMs(*feed_->timeBaseMicros(), feed_->samplesWritten_);
}

void PcmClip::advance(std::int64_t count) {
    headOffset_ += std::size_t(count);
    consumed_ += count;
    if (!chunks_.empty() && headOffset_ >= chunks_.front().size()) {
        chunks_.pop_front();
        headOffset_ = 0;
    }
}

void PcmClip::mixInto(std::vector<float>& block, std::int64_t blockStart) {
    if (!anchorSample_ || !active()) return;
    const std::int64_t rel = blockStart - *anchorSample_;
    const std::int64_t end = rel + std::int64_t(block.size());
    if (end <= 0) return;
    // Sound that came too late for its place is dropped, never played late.
    while (consumed_ < rel && !chunks_.empty()) {
        const std::int64_t rest = std::int64_t(chunks_.front().size() - headOffset_);
        advance(std::min(rest, rel - consumed_));
    }
    std::int64_t position = std::max<std::int64_t>(rel, consumed_);
    while (position < end && !chunks_.empty()) {
        const std::vector<float>& chunk = chunks_.front();
        const std::int64_t run = std::min(std::int64_t(chunk.size() - headOffset_), end - position);
        float* out = block.data() + (position - rel);
        const float* in = chunk.data() + headOffset_;
        for (std::int64_t i = 0; i < run; ++i) out[i] += in[i];
        position += run;
        advance(run);
    }
    completeIfDrained();
}

void PcmClip::completeIfDrained() {
    if (!ended_ || consumed_ < queued_ || drained_.isSettled()) return;
    drained_.resolve();
    detach();
}

// ---- PcmStreamWriter -------------------------------------------------------------------------------

PcmStreamWriter::PcmStreamWriter(int descriptor, ClockPtr clock, Micros start)
    : descriptor_(descriptor),
      clock_(clock ? std::move(clock) : steadyClock()),
      start_(start),
      ring_(std::size_t(ringFrames) * frameBytes, '\0') {
    // The lead and a late wake-up's frames fit without the thread allocating.
    block_.reserve(std::size_t(ringFrames) * frameBytes);
}

PcmStreamWriter::~PcmStreamWriter() {
    stop();
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::int64_t PcmStreamWriter::dueFrames(Micros elapsed) {
    // floor(elapsed µs × 44,100 / 1,000,000 × 1.0005), exactly.
    const __int128 scaled = __int128(std::max<std::int64_t>(0, elapsed.count())) * pcmSampleRate * 10005;
    return std::int64_t(scaled / (__int128(1000000) * 10000)) + leadFrames;
}

void PcmStreamWriter::run() {
    thread_ = std::thread([this] {
        askForShortSlice();
        std::unique_lock lock(mutex_);
        // The wake-ups keep to a fixed beat of the steady clock: one that came late and the time its send took
        // do not push the next ones back.
        auto beat = std::chrono::steady_clock::now();
        while (!stopping_) {
            lock.unlock();
            const auto sendStart = std::chrono::steady_clock::now();
            const bool ok = sendDue();
            const auto sendEnd = std::chrono::steady_clock::now();
            const std::int64_t sendMicros = std::chrono::duration_cast<Micros>(sendEnd - sendStart).count();
            if (sendMicros > longestSend_.load()) longestSend_.store(sendMicros);
            lock.lock();
            if (!ok) break;
            beat += blockPeriod;
            // Beats missed altogether are not made up one by one: the next wake-up sends all that is due anyway.
            if (beat < sendEnd) beat = sendEnd;
            wake_.wait_until(lock, beat, [this] { return stopping_; });
            const std::int64_t late =
                std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - beat).count();
            if (late > longestWakeDelay_.load()) longestWakeDelay_.store(late);
        }
    });
    pthread_setname_np(thread_.native_handle(), "pcm-writer");
}

void PcmStreamWriter::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.store(true);
    wake_.notify_all();
    // Ends a send that waits for an encoder that has stopped reading.
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void PcmStreamWriter::queue(std::int64_t first, const QByteArray& frames) {
    // Frames below what was sent are no longer read, so the ring's frames up to `limit` are free to write.
    const std::int64_t sent = sent_.load(std::memory_order_acquire);
    const std::int64_t from = std::max(queuedUpTo_.load(std::memory_order_relaxed), sent);
    const std::int64_t limit = sent + ringFrames;
    const std::int64_t begin = std::max(first, from);
    const std::int64_t end = std::min(first + std::int64_t(std::size_t(frames.size()) / frameBytes), limit);
    if (end <= begin) return;
    const auto place = [this](std::int64_t frame, const char* data, std::int64_t count) {
        while (count > 0) {
            const std::int64_t at = frame % ringFrames;
            const std::int64_t run = std::min(count, ringFrames - at);
            char* to = ring_.data() + std::size_t(at) * frameBytes;
            if (data) {
                std::memcpy(to, data, std::size_t(run) * frameBytes);
                data += std::size_t(run) * frameBytes;
            } else {
                std::memset(to, 0, std::size_t(run) * frameBytes);
            }
            frame += run;
            count -= run;
        }
    };
    place(from, nullptr, begin - from);
    place(begin, frames.constData() + std::size_t(begin - first) * frameBytes, end - begin);
    queuedUpTo_.store(end, std::memory_order_release);
}

bool PcmStreamWriter::sendDue() {
    if (failed_.load()) return false;
    const std::int64_t from = sent_.load();
    const Micros elapsed = clock_->now() - start_;
    const std::int64_t due = dueFrames(elapsed);
    if (from > 0) {
        const std::int64_t lead = from * 1000000 / pcmSampleRate - elapsed.count();
        if (lead < lowestLead_.load()) lowestLead_.store(lead);
    }
    if (due <= from) return true;
    block_.assign(std::size_t(due - from) * frameBytes, '\0');
    // Frames queued for this block; the rest stay silent.
    const std::int64_t queued = std::min(queuedUpTo_.load(std::memory_order_acquire), due);
    for (std::int64_t frame = from; frame < queued;) {
        const std::int64_t at = frame % ringFrames;
        const std::int64_t run = std::min(queued - frame, ringFrames - at);
        std::memcpy(block_.data() + std::size_t(frame - from) * frameBytes, ring_.data() + std::size_t(at) * frameBytes,
                    std::size_t(run) * frameBytes);
        frame += run;
    }
    if (!sendAll(block_.data(), block_.size())) {
        failed_.store(true);
        return false;
    }
    sent_.store(due, std::memory_order_release);
    return true;
}

bool PcmStreamWriter::sendAll(const char* data, std::size_t size) {
    while (size > 0) {
        if (stopped_.load()) return false;
        const ssize_t n = ::send(descriptor_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An encoder that reads slowly: wait until it takes more (a stop shuts the socket down).
            pollfd wait{descriptor_, POLLOUT, 0};
            if (::poll(&wait, 1, 100) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

// ---- PcmFeed ---------------------------------------------------------------------------------------

PcmFeed::PcmFeed(ClockPtr clock, QObject* parent) : QObject(parent), clock_(clock ? std::move(clock) : steadyClock()) {}

PcmFeed::~PcmFeed() {
    close();
    lifetime_.close();
}

std::optional<std::int64_t> PcmFeed::timeBaseMicros() const {
    return encoderAudioStartMicros ? encoderAudioStartMicros : connectedAtMicros_;
}

void PcmFeed::start() {
    if (server_) return;
    auto server = std::make_unique<LoopbackHttpServer>(
        [this](const HttpRequest&, HttpResponse* response) { telvor::spawn(serve(response), "PCM feed connection"); });
    // Only the encoder this station starts is given the address.
    server->requireSecretPath();
    server->setChannel(QStringLiteral("audio feed"));
    server->listen();
    uri_ = server->url(QStringLiteral("/pcm"));
    server_ = std::move(server);
}

void PcmFeed::close() {
    std::unique_ptr<LoopbackHttpServer> server = std::move(server_);
    std::exchange(closing_, CancelToken()).cancel();
    writer_.reset();
    cwSamples_.reset();
    // Taken first: a clip cancelled while it is still the feed's own would free itself mid-call.
    if (const std::shared_ptr<PcmClip> clip = std::move(clip_)) clip->cancel();
    if (cwDone_) {
        cwDone_->reject(std::make_exception_ptr(StateError("CW audio interrupted by publisher teardown.")));
        cwDone_.reset();
    }
    if (server) server->close();
}

QCoro::Task<> PcmFeed::send(const std::vector<float>& samples) {
    if (!server_ || cwSamples_) throw StateError("CW audio is unavailable or already playing.");
    cwPosition_ = 0;
    cwDone_.emplace();
    cwSamples_ = samples;
    const auto limit = std::chrono::milliseconds(std::int64_t(samples.size()) * 1000 / pcmSampleRate) + 5000ms;
    const SharedResult<> done = cwDone_->result();
    const bool written = co_await withTimeout(done, limit);
    if (!written) throw ProcessTimeoutError("The CW audio was not taken by the encoder in time.");
    co_await sleepFor(400ms);
}

std::shared_ptr<PcmClip> PcmFeed::startClip() {
    if (!server_ || !connectedAtMicros_) throw StateError("The encoder is not connected to the audio feed.");
    if (const std::shared_ptr<PcmClip> previous = std::move(clip_)) previous->cancel();
    clip_ = std::make_shared<PcmClip>(*this);
    return clip_;
}

std::vector<float> PcmFeed::interleave(const std::vector<float>& left, const std::vector<float>& right) {
    const std::size_t frames = std::min(left.size(), right.size());
    std::vector<float> stereo(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    return stereo;
}

QCoro::Task<> PcmFeed::serve(HttpResponse* response) {
    const LifetimeWatch live = lifetime_.watch();
    QPointer<HttpResponse> stream(response);
    stream->setHeader("Content-Type", "application/octet-stream");
    stream->beginStream();
    // A new connection (an encoder relaunched) supersedes the one before; that one stops writing and
    // leaves the state to the new one.
    const int id = ++connection_;
    const Micros connectedAt = clock_->now();
    connectedAtMicros_ = wallClockMicros();
    encoderAudioStartMicros.reset();
    samplesWritten_ = 0;
    writer_.reset();
    bool failed = false;
    const CancelToken closing = closing_;
    // Frames made for the writer; it sends them as they fall due.
    std::int64_t made = 0;
    PcmStreamWriter* writer = nullptr;
    bool running = false;
    while (live.exists() && server_ && id == connection_ && !closing.isCancelled()) {
        if (!writer) {
            // The head goes out through the response; the body through the writer's own descriptor.
            const bool headSent = stream && co_await stream->flushed();
            if (!live.exists()) co_return;
            if (!server_ || id != connection_ || closing.isCancelled()) break;
            const qintptr socket = headSent && stream ? stream->socketDescriptor() : -1;
            const int descriptor = socket >= 0 ? ::dup(int(socket)) : -1;
            if (descriptor < 0) {
                failed = true;
                break;
            }
            writer_ = std::make_unique<PcmStreamWriter>(descriptor, clock_, connectedAt);
            writer = writer_.get();
        } else if (writer->failed() || !stream || !stream->isOpen()) {
            failed = true;
            break;
        }
        // Frames the writer sent silent because they were not made in time are skipped: CW goes on where it was,
        // clip sound meant for them is dropped.
        const std::int64_t sent = writer->sent();
        made = std::max(made, sent);
        // Never more than the writer's ring holds: while the encoder does not read, CW waits where it is.
        const std::int64_t due = std::min(PcmStreamWriter::dueFrames(clock_->now() - connectedAt) + madeAheadFrames,
                                          sent + PcmStreamWriter::ringFrames);
        if (due > made) {
            const std::int64_t n = due - made;
            std::vector<float> left(std::size_t(n), 0.0f);
            std::vector<float> right(std::size_t(n), 0.0f);
            if (cwSamples_) {
                const std::size_t take = std::min<std::size_t>(std::size_t(n), cwSamples_->size() - cwPosition_);
                std::copy_n(cwSamples_->begin() + std::ptrdiff_t(cwPosition_), take, left.begin());
                cwPosition_ += take;
                if (cwPosition_ >= cwSamples_->size()) {
                    cwSamples_.reset();
                    if (cwDone_) cwDone_->resolve();
                    cwDone_.reset();
                }
            }
            if (clip_) {
                const std::shared_ptr<PcmClip> clip = clip_;  // the clip may detach itself while mixing
                clip->mixInto(right, made);
            }
            samplesWritten_ = due;
            const std::vector<float> frames = interleave(left, right);
            QByteArray bytes(qsizetype(frames.size() * sizeof(float)), Qt::Uninitialized);
            qToLittleEndian<float>(frames.data(), qsizetype(frames.size()), bytes.data());
            writer->queue(made, bytes);
            made = due;
        }
        // The first frames are made before the writer starts, so its first wake-up sends the whole lead.
        if (!running) {
            writer->run();
            running = true;
        }
        co_await sleepFor(blockPeriod, closing);
    }
    if (!live.exists()) co_return;
    if (id == connection_) {
        writer_.reset();
        if (failed && cwSamples_) {
            cwSamples_.reset();
            if (cwDone_) cwDone_->reject(std::make_exception_ptr(StateError("CW audio encoder disconnected.")));
            cwDone_.reset();
        }
        connectedAtMicros_.reset();
        if (const std::shared_ptr<PcmClip> clip = std::move(clip_)) clip->cancel();
    }
    if (stream) stream->close();
}

}  // namespace telvor
