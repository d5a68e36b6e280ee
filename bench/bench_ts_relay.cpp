// Cost of the loopback transport-stream relay: one 31.67 Mbit/s stream (the highest 8 MHz DVB-T rate) in
// 1316-byte datagrams fanned out to four HTTP clients, as CPU time of the relay per second of stream;
// beside it, in the same run, socat passing the same datagrams through to one TCP reader.
// The sender is the fake onair-cli and the readers are curl (or socat), each a process of its own started
// without pipes to this one, so the relay's figure is the relay's own work (its event loop polls only
// its own sockets).
#include "dvb/ts_relay.h"
#include "bench_processes.h"
#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace telvor;
using namespace telvor::bench;
using namespace std::chrono_literals;

namespace {

constexpr long kRateBps = 31'670'000;
constexpr int kClients = 4;
constexpr auto kMeasure = 5s;

QString fakeCli() {
    return QDir(QCoreApplication::applicationDirPath() + "/../tests/fixtures/fake_onair_cli")
        .absoluteFilePath("onair-cli");
}

void senderEnvironment() {
    qputenv("FAKE_ONAIR_RATE_BPS", QByteArray::number(qlonglong(kRateBps)));
    qputenv("FAKE_ONAIR_TELEMETRY", "none");
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void BM_TsRelayFanOut(benchmark::State& state) {
    for (auto _ : state) {
        auto relay = testing::runTask(TsRelay::bind());
        std::vector<pid_t> children;
        for (int i = 0; i < kClients; ++i) {
            children.push_back(startQuiet("curl", {"-s", "-o", "/dev/null", relay->streamUri().toString()}));
        }
        testing::waitUntil([&] { return relay->clientCount() == kClients; });
        senderEnvironment();
        children.push_back(startQuiet(fakeCli(), {"--udp", QString("127.0.0.1:%1").arg(relay->udpPort())}));
        relay->feederStarted(children.back());
        runFor(1s);  // settle
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        const int clients = relay->clientCount();
        stopAll(children);
        testing::runTask(relay->close());
        state.SetIterationTime(wall);
        state.counters["cpu_per_stream_s"] = cpu / wall;
        state.counters["cpu_per_client"] = cpu / wall / kClients;
        state.counters["clients_left"] = clients;
    }
}

void BM_SocatPassThrough(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<pid_t> children;
        const quint16 sinkPort = freePort();
        const quint16 udpPort = freePort();  // a free TCP port number is very likely free for UDP too
        children.push_back(
            startQuiet("socat", {"-u", QString("TCP4-LISTEN:%1,bind=127.0.0.1").arg(sinkPort), "OPEN:/dev/null"}));
        runFor(200ms);
        children.push_back(startQuiet("socat", {"-u", QString("UDP4-RECV:%1,bind=127.0.0.1").arg(udpPort),
                                                QString("TCP4:127.0.0.1:%1").arg(sinkPort)}));
        const qint64 passPid = children.back();
        runFor(200ms);
        senderEnvironment();
        children.push_back(startQuiet(fakeCli(), {"--udp", QString("127.0.0.1:%1").arg(udpPort)}));
        runFor(1s);
        const double cpu0 = childCpuSeconds(passPid);
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = childCpuSeconds(passPid) - cpu0;
        stopAll(children);
        state.SetIterationTime(wall);
        state.counters["cpu_per_stream_s"] = cpu / wall;
        state.counters["cpu_per_client"] = cpu / wall;
    }
}

BENCHMARK(BM_TsRelayFanOut)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SocatPassThrough)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
