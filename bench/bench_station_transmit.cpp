// Key-up and release through the station controller, with real FFmpeg on the test camera, step by step (median
// and maximum of 10 runs, milliseconds from the press or the release):
//   DVB over UDP to the fake board: press -> the board's start request -> the publisher connecting -> the first
//   transport-stream datagram at the board's UDP port -> streaming; release -> the board's stop request ->
//   FFmpeg gone.
//   Repeater into nginx-rtmp through a loopback tap that reads the RTMP chunks: press -> the publisher
//   connecting -> the first coded video message -> streaming; release -> FFmpeg gone.
// The steps before the publisher's start (card render, board arming, the 150 ms click) run one after the other
// without waiting on anything else; the publisher's own span is measured in bench_publisher.
#include "station/transmit_rig.h"

#include "core/repeater_endpoints.h"
#include "media/desktop_publisher.h"
#include "media/rtmp_chunk_reader.h"
#include "support/nginx_rtmp.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 10;

// Times of named steps of one run, in ms from its start; the first time a step is reached counts.
struct Steps {
    QElapsedTimer clock;
    std::map<std::string, double> at;
    void start() {
        at.clear();
        clock.start();
    }
    void reach(const std::string& step) {
        if (!at.count(step)) at[step] = double(clock.nsecsElapsed()) / 1e6;
    }
};

// Every run's time of each step; reported as median and maximum.
struct Report {
    std::map<std::string, std::vector<double>> steps;
    void add(const Steps& run) {
        for (const auto& [step, ms] : run.at) steps[step].push_back(ms);
    }
    void write(benchmark::State& state) const {
        for (auto [step, values] : steps) {
            std::sort(values.begin(), values.end());
            state.counters[step + "_median_ms"] = values[values.size() / 2];
            state.counters[step + "_max_ms"] = values.back();
        }
    }
};

// A loopback tap in front of an RTMP server: forwards both ways and reads the publisher's chunks after the
// handshake, to see when the first coded video frame passes.
class RtmpTap : public QObject {
public:
    RtmpTap(quint16 upstream, std::function<void()> onFirstVideo)
        : upstream_(upstream), onFirstVideo_(std::move(onFirstVideo)) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* client = server_.nextPendingConnection();
            auto* server = new QTcpSocket(client);
            auto reader = std::make_shared<RtmpChunkReader>();
            auto pending = std::make_shared<QByteArray>();
            auto skip = std::make_shared<qint64>(1 + 1536 + 1536);  // C0, C1 and C2
            server->connectToHost(QHostAddress::LocalHost, upstream_);
            connect(client, &QTcpSocket::readyRead, client, [=, this] {
                const QByteArray bytes = client->readAll();
                server->write(bytes);
                QByteArray chunkBytes = bytes;
                if (*skip > 0) {
                    const qint64 n = std::min<qint64>(*skip, chunkBytes.size());
                    *skip -= n;
                    chunkBytes.remove(0, n);
                }
                pending->append(chunkBytes);
                try {
                    while (auto chunk =
                               reader->next(std::span(reinterpret_cast<const std::uint8_t*>(pending->constData()),
                                                      std::size_t(pending->size())))) {
                        if (chunk->video && chunk->codedFrame && onFirstVideo_) onFirstVideo_();
                        pending->remove(0, qsizetype(chunk->size));
                    }
                } catch (...) {
                    pending->clear();
                }
            });
            connect(server, &QTcpSocket::readyRead, client, [=] { client->write(server->readAll()); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    quint16 upstream_;
    std::function<void()> onFirstVideo_;
};

// Marks the publisher's connecting and streaming as the push-to-talk controller reports them, until `context` goes.
void reachStates(Steps& steps, StationController& station, QObject* context) {
    QObject::connect(&station.ptt(), &PttController::changed, context, [&steps, &station] {
        if (station.ptt().state() == Connection::connecting) steps.reach("publisher_connecting");
        if (station.ptt().state() == Connection::streaming) steps.reach("streaming");
    });
}

// Polls `what` every millisecond until it holds (or 60 s pass), marking `step` then.
void reachWhen(Steps& steps, const std::string& step, const std::function<bool()>& what) {
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (what()) steps.reach(step);
    });
    poll.start();
    waitUntil([&] { return steps.at.count(step) > 0; }, 60s);
}

void BM_DvbUdpKeyUpAndRelease(benchmark::State& state) {
    TransmitRig rig;
    if (!rig.startBoard()) {
        state.SkipWithError("fake board could not listen");
        return;
    }
    rig.writeSettings();
    StationControllerOptions o = rig.options();
    o.clock = steadyClock();
    auto station = rig.start(std::move(o));
    Report keyUp, release;
    Steps steps;
    QObject::connect(&rig.board, &fake::FakeBoard::requestReceived, [&] {
        const QByteArray& path = rig.board.requests().back().path;
        if (path == "/api/tx/start") steps.reach("board_start_request");
        if (path == "/api/tx/stop") steps.reach("board_stop_request");
    });
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            const int datagrams = rig.board.udpDatagrams();
            steps.start();
            reachStates(steps, *station, &rig.board);
            station->pressDvbPtt();
            reachWhen(steps, "first_udp_datagram", [&] { return rig.board.udpDatagrams() > datagrams; });
            waitUntil([&] { return steps.at.count("streaming") > 0; }, 60s);
            keyUp.add(steps);
            QObject::disconnect(&station->ptt(), nullptr, &rig.board, nullptr);

            spinFor(1s);
            steps.start();
            station->dvbPttUp();
            reachWhen(steps, "ffmpeg_gone", [&] { return !rig.record(*station).publisher->running(); });
            waitUntil([&] { return steps.at.count("board_stop_request") > 0; }, 30s);
            release.add(steps);
            // The next key-up needs the camera preview, which the release restarts.
            waitUntil([&] { return !station->transmissionInProgress() && !station->ptt().teardownPending(); }, 60s);
            waitUntil([&] { return station->record().cameraFeed->previewFrame().has_value(); }, 60s);
            spinFor(500ms);
        }
    }
    Report all = keyUp;
    for (auto& [step, values] : release.steps) all.steps["release_" + step] = values;
    all.write(state);
    rig.end(station);
}

void BM_RepeaterKeyUpAndRelease(benchmark::State& state) {
    TransmitRig rig;
    NginxRtmp nginx;
    Steps steps;
    RtmpTap tap(nginx.port(), [&] { steps.reach("first_rtmp_video"); });
    rig.writeSettings({{"dvbtMode", QVariant(false)},
                       {"dvbtHost", QVariant("")},
                       {"dvbtUuid", QVariant("")},
                       {"cwEnabled", QVariant(false)},
                       {"quality", QVariant("low")}});
    StationControllerOptions o = rig.options();
    o.clock = steadyClock();
    const ScopedRepeaterEndpoints repeater(QStringLiteral("rtmp://127.0.0.1:%1/live").arg(tap.port()).toStdString(),
                                           "http://127.0.0.1:9/index.m3u8");
    auto station = rig.start(std::move(o));
    rig.record(*station).settings.streamKey = "bench";
    Report keyUp, release;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            steps.start();
            reachStates(steps, *station, &tap);
            spawn(station->togglePtt());
            waitUntil([&] { return steps.at.count("streaming") > 0 && steps.at.count("first_rtmp_video") > 0; }, 60s);
            keyUp.add(steps);
            QObject::disconnect(&station->ptt(), nullptr, &tap, nullptr);

            spinFor(1s);
            steps.start();
            spawn(station->togglePtt());
            reachWhen(steps, "ffmpeg_gone", [&] { return !rig.record(*station).publisher->running(); });
            release.add(steps);
            // The next key-up needs the camera preview, which the release restarts.
            waitUntil([&] { return !station->transmissionInProgress() && !station->ptt().teardownPending(); }, 60s);
            waitUntil([&] { return station->record().cameraFeed->previewFrame().has_value(); }, 60s);
            spinFor(500ms);
        }
    }
    Report all = keyUp;
    for (auto& [step, values] : release.steps) all.steps["release_" + step] = values;
    all.write(state);
    rig.end(station);
}

}  // namespace

BENCHMARK(BM_DvbUdpKeyUpAndRelease)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeaterKeyUpAndRelease)->Iterations(1)->Unit(benchmark::kMillisecond);
