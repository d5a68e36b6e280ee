// The RTMP pacing proxy under a 4 Mbit/s stream from real FFmpeg to nginx-rtmp: CPU time of the proxy per
// second of stream, beside the CPU time nginx-rtmp itself spends receiving the same stream directly; and the
// pacing error of every video frame as it leaves the proxy (when its first chunk reaches a tap between proxy
// and nginx, against the frame's timestamp from the first key frame on), as the 99th percentile.
#include "bench_processes.h"
#include "media/dvb_rtmp_socket_proxy.h"
#include "media/rtmp_chunk_reader.h"
#include "support/nginx_rtmp.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

using namespace telvor;
using namespace telvor::bench;
using namespace std::chrono_literals;

namespace {

// Real FFmpeg publishes a synthetic stream in real time, either through an in-process proxy or
// straight to a local nginx, and the benchmarks turn CPU readings or arrival times into counters.
// The CPU runs take a reading before the publisher starts and another after it exits, then divide
// the difference by the stream's length. The pacing run chains FFmpeg, proxy, tap and nginx, so
// the chain is built from the far end: each stage needs the address of the next. The tap collects
// arrival times while the wait loop runs, and they are evaluated once the publisher is gone.
constexpr int kSeconds = 8;

// A DVB request whose video rate is the first at or above 4 Mbit/s.
PublishRequest fourMegabitRequest(const QUrl& endpoint) {
    // The search climbs in steps of 10 kbit/s of mux rate, because the profile gives the video
    // rate for a mux rate and not the reverse. The 40 Mbit/s bound ends the loop even if the
    // profile never reaches 4 Mbit/s.
    std::int64_t mux = 1'000'000;
    while (DvbProfile(DvbProfile::softwareAuto1080).videoBitrateFor(mux) < 4'000'000 && mux < 40'000'000) mux += 10'000;
    // The profile here must be the one used in the search above, or the mux rate found would no
    // longer stand for a 4 Mbit/s video rate.
    return PublishRequest{.endpoint = endpoint,
                          .broadcastMessage = std::nullopt,
                          .muxrateBps = mux,
                          .quality = Quality::low,
                          .camera = false,
                          .overlayPng = {},
                          .videoDevice = {},
                          .audioDevice = "telvor_null_source",
                          .cameraRelay = std::nullopt,
                          .micGainDb = 0,
                          .micMuted = false,
                          .captureLabel = {},
                          .spectrum = std::nullopt,
                          .dvbProfile = DvbProfile::softwareAuto1080,
                          .hevc = false,
                          .intelDevice = std::nullopt,
                          .repeaterEncoder = DvbEncoder::software,
                          .latencyTools = false,
                          .repeaterLowLatency = false,
                          .dvbLowLatency = false};
}

pid_t startPublisher(const QString& url, std::int64_t bitrate) {
    // Integer division drops the part below 1 kbit/s, so 4,003,900 becomes "4003k".
    const QString rate = QString::number(bitrate / 1000) + "k";
    // -re holds FFmpeg to the stream's own speed, without which it would send as fast as it can
    // encode and the pacing figures would mean nothing. Equal minimum, maximum and target rates
    // keep the load steady, -g 30 at 30 pictures a second gives a key frame at least every second,
    // and -flush_packets 1 keeps the muxer from holding packets back.
    return startQuiet("ffmpeg", {"-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-re",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=s=1280x720:r=30",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=1000:sample_rate=48000",
                                 "-t",
                                 QString::number(kSeconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-tune",
                                 "zerolatency",
                                 "-b:v",
                                 rate,
                                 "-minrate",
                                 rate,
                                 "-maxrate",
                                 rate,
                                 "-bufsize",
                                 rate,
                                 "-x264-params",
                                 "nal-hrd=cbr",
                                 "-g",
                                 "30",
                                 "-c:a",
                                 "aac",
                                 "-b:a",
                                 "96k",
                                 "-f",
                                 "flv",
                                 "-flush_packets",
                                 "1",
                                 "-flvflags",
                                 "no_duration_filesize",
                                 url});
}

// A true result also reaps the child, so it comes once per process: while the child runs waitpid
// returns 0, and after the reaping it returns -1, which again reads as false. Callers must stop
// asking at the first true.
bool exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// Sums the master and its direct children, since nginx workers are separate processes with their
// own CPU time. If the children list can't be opened, the result is the master's time alone.
double nginxCpuSeconds(qint64 master) {
    double total = childCpuSeconds(master);
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(master));
    if (children.open(QIODevice::ReadOnly)) {
        // The kernel separates the pids with spaces and may end with one, so "812 813 " splits
        // into two pids and an empty piece that has to be skipped.
        for (const auto& pid : children.readAll().split(' ')) {
            if (!pid.trimmed().isEmpty()) total += childCpuSeconds(pid.trimmed().toLongLong());
        }
    }
    return total;
}

// Passes the proxy's bytes on to nginx and notes when each video frame's first chunk came through.
class Tap {
public:
    // Port 0 lets the system pick a free port, which url() reads back. The sockets, handshake
    // count and chunk reader are held once per tap, so one tap follows one connection. The server
    // owns the incoming socket, which in turn owns the outgoing one.
    explicit Tap(quint16 upstreamPort) : upstreamPort_(upstreamPort) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            in_ = server_.nextPendingConnection();
            out_ = new QTcpSocket(in_);
            out_->connectToHost(QHostAddress::LocalHost, upstreamPort_);
            // Replies have to travel back unchanged, as the RTMP handshake and the publish
            // commands wait for the server's answers.
            QObject::connect(out_, &QTcpSocket::readyRead, [this] { in_->write(out_->readAll()); });
            QObject::connect(in_, &QTcpSocket::readyRead, [this] { pass(); });
        });
        clock_.start();
    }
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("rtmp://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }
    // Frame timestamp (ms) and when its first chunk passed (µs).
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;

private:
    void pass() {
        const QByteArray data = in_->readAll();
        // The time is taken before any parsing, so all chunks found in this read share one arrival
        // time and parsing adds nothing to it.
        const std::int64_t now = clock_.nsecsElapsed() / 1000;
        if (out_->state() == QAbstractSocket::ConnectedState) {
            out_->write(data);
        } else {
            pending_ += data;
            // Each read that arrives before the connection is up adds another handler. The first
            // to run sends everything pending, in order, and empties it; the others then write
            // nothing.
            QObject::connect(out_, &QTcpSocket::connected, [this] { out_->write(std::exchange(pending_, {})); });
        }
        buffer_ += data;
        while (true) {
            // The client's handshake is 3073 bytes (C0 of 1, C1 and C2 of 1536 each) and is not
            // chunk data, so it must be dropped before the reader sees anything. It may arrive in
            // pieces: after 1537 bytes, 1536 are still to be skipped, and a read that runs past
            // the end leaves its remainder for the reader.
            if (handshake_ > 0) {
                const qsizetype n = std::min<qsizetype>(handshake_, buffer_.size());
                buffer_.remove(0, n);
                handshake_ -= n;
                if (handshake_ > 0) return;
            }
            const auto chunk = reader_.next(
                std::span(reinterpret_cast<const std::uint8_t*>(buffer_.constData()), std::size_t(buffer_.size())));
            // Without a further chunk the leftover bytes stay in the buffer and are tried again
            // together with the next read.
            if (!chunk) return;
            buffer_.remove(0, qsizetype(chunk->size));
            // A frame is usually split over several chunks with the same timestamp, and only the
            // first may count: video chunks at 33, 33, 33 and 67 ms give two entries, 33 and 67.
            if (chunk->video && chunk->codedFrame && (frames.empty() || frames.back().first != chunk->timestamp)) {
                frames.emplace_back(chunk->timestamp, now);
            }
        }
    }
    quint16 upstreamPort_;
    QTcpServer server_;
    QTcpSocket* in_ = nullptr;
    QTcpSocket* out_ = nullptr;
    QByteArray pending_;
    QByteArray buffer_;
    qsizetype handshake_ = 1537 + 1536;
    RtmpChunkReader reader_;
    QElapsedTimer clock_;
};

void waitFor(pid_t publisher) {
    // The limit is (8 + 10) * 20 = 360 turns of 50 ms, about 18 s. Short turns replace one
    // blocking waitpid because the tap's sockets live on this thread and need its event loop.
    for (int i = 0; i < (kSeconds + 10) * 20 && !exited(publisher); ++i) runFor(50ms);
}

void BM_RtmpProxyCpu(benchmark::State& state) {
    for (auto _ : state) {
        telvor::testing::NginxRtmp nginx;
        const auto request = fourMegabitRequest(nginx.url("obs"));
        DvbRtmpSocketProxy proxy([](const MediaFailure&) {}, [] {});
        const QUrl local = proxy.start(request);
        // Read after the proxy has started, so its start-up is left out. The figure covers this
        // whole process, while FFmpeg runs in its own.
        const double cpu0 = processCpuSeconds();
        const pid_t publisher = startPublisher(local.toString(), request.videoBitrate());
        waitFor(publisher);
        state.counters["proxy_cpu_ms_per_s"] = (processCpuSeconds() - cpu0) * 1000 / kSeconds;
        state.counters["video_kbps"] = double(request.videoBitrate()) / 1000;
    }
}

void BM_NginxDirectCpu(benchmark::State& state) {
    for (auto _ : state) {
        telvor::testing::NginxRtmp nginx;
        const double cpu0 = nginxCpuSeconds(nginx.pid());
        // The request is built just for its video rate, so that nginx receives the same load as in
        // the proxy run.
        const pid_t publisher = startPublisher(nginx.url("obs"), fourMegabitRequest(QUrl()).videoBitrate());
        waitFor(publisher);
        state.counters["nginx_cpu_ms_per_s"] = (nginxCpuSeconds(nginx.pid()) - cpu0) * 1000 / kSeconds;
    }
}

void BM_RtmpProxyPacing(benchmark::State& state) {
    for (auto _ : state) {
        telvor::testing::NginxRtmp nginx;
        Tap tap(nginx.port());
        const auto request = fourMegabitRequest(tap.url("/live/obs"));
        DvbRtmpSocketProxy proxy([](const MediaFailure&) {}, [] {});
        const pid_t publisher = startPublisher(proxy.start(request).toString(), request.videoBitrate());
        waitFor(publisher);
        std::vector<double> errors;
        if (!tap.frames.empty()) {
            const auto [ts0, at0] = tap.frames.front();
            for (const auto& [ts, at] : tap.frames) {
                // Both times are taken relative to the first frame, which removes the constant
                // delay of the chain and makes that frame's own error 0. Arrival is in µs and the
                // timestamp in ms: a frame 1000 ms later in the stream that arrives 1,004,000 µs
                // later is off by 4 ms, and early frames count like late ones.
                errors.push_back(std::fabs(double(at - at0) / 1000.0 - double(ts - ts0)));
            }
        }
        std::sort(errors.begin(), errors.end());
        const auto percentile = [&](double p) {
            // With 240 frames, p = 0.99 gives 237.6, cut to index 237 of the sorted errors. The
            // clamp keeps p = 1 inside the vector, and -1 marks a run without frames, which no
            // real error can equal.
            return errors.empty() ? -1.0 : errors[std::min(errors.size() - 1, std::size_t(p * double(errors.size())))];
        };
        state.counters["frames"] = double(errors.size());
        state.counters["pacing_p50_ms"] = percentile(0.50);
        state.counters["pacing_p99_ms"] = percentile(0.99);
    }
}

// One iteration is enough, since each plays a full stream in real time and assigns its counters,
// so a further one would overwrite the figures instead of averaging them.
BENCHMARK(BM_RtmpProxyCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxDirectCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RtmpProxyPacing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
