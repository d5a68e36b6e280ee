#include "media/pcm_feed.h"

#include "core/child_process.h"
#include "core/clock.h"
#include "core/errors.h"

#include <QtEndian>

#include <chrono>
#include <cmath>
#include <utility>

namespace telvor {
namespace {

using namespace std::chrono_literals;

// The stream starts 100 ms ahead of its stopwatch and then gains 0.05 % on it.
constexpr std::int64_t leadFrames = 4410;
constexpr std::int64_t clipLeadFrames = 11025;  // a clip starts at least 250 ms after it is anchored
constexpr auto blockPeriod = 20ms;

std::int64_t dueFrames(std::int64_t elapsedMicros) {
    // floor(elapsed µs × 44,100 / 1,000,000 × 1.0005), exactly.
    const __int128 scaled = __int128(elapsedMicros) * pcmSampleRate * 10005;
    return std::int64_t(scaled / (__int128(1000000) * 10000)) + leadFrames;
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
    std::int64_t sent = 0;
    bool failed = false;
    const CancelToken closing = closing_;
    while (live.exists() && server_ && id == connection_ && !closing.isCancelled()) {
        const std::int64_t due = dueFrames((clock_->now() - connectedAt).count());
        if (due <= sent) {
            co_await sleepFor(blockPeriod, closing);
            continue;
        }
        const std::int64_t n = due - sent;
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
            clip->mixInto(right, sent);
        }
        samplesWritten_ = due;
        const std::vector<float> frames = interleave(left, right);
        QByteArray bytes(qsizetype(frames.size() * sizeof(float)), Qt::Uninitialized);
        qToLittleEndian<float>(frames.data(), qsizetype(frames.size()), bytes.data());
        if (!stream || !stream->write(bytes)) {
            failed = true;
            break;
        }
        const bool flushed = co_await stream->flushed();
        if (!live.exists()) co_return;
        if (!flushed) {
            failed = id == connection_;
            break;
        }
        co_await sleepFor(blockPeriod, closing);
        sent = due;
    }
    if (!live.exists()) co_return;
    if (id == connection_) {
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
