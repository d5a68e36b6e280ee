// The attacks of hostile local users, at full strength, on the transport-stream relay and on the parsers
// that read what other processes send. For each attack on the relay: the slowest time a well-behaved
// player took to be served while it ran (aim: under 2 s), how many tries were not served in time (aim: 0)
// and the process's peak and final resident memory (aim: under 100 MB). For the parsers, the time one
// hostile input takes.
#include "dvb/onair_telemetry.h"
#include "dvb/ts_relay.h"
#include "hostabi/method_codec.h"
#include "support/hostile_peers.h"
#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttackTime = 12s;

enum class Attack { strangersNeverReading, tricklingHeads, addressHoldersNeverReading };

void runAttack(benchmark::State& state, Attack attack, std::int64_t rate) {
    for (auto _ : state) {
        auto relay = runTask(TsRelay::bind());
        relay->feederStarted(QCoreApplication::applicationPid());
        const quint16 port = relay->server()->port();
        const QByteArray request = "GET " + relay->streamUri().path().toLatin1() + " HTTP/1.1\r\n\r\n";
        auto sender = std::make_unique<PacedTsSender>(relay->udpPort(), rate);
        std::unique_ptr<HostileCrowd> crowd;
        switch (attack) {
            case Attack::strangersNeverReading:
                crowd =
                    std::make_unique<HostileCrowd>(HostileCrowd::Options{port, "GET /stream.ts HTTP/1.1\r\n\r\n", 64});
                break;
            case Attack::tricklingHeads:
                crowd = std::make_unique<HostileCrowd>(HostileCrowd::Options{
                    port, "GET /" + QByteArray(43, 'A') + "/stream.ts HTTP/1.1\r\n\r\n", 80, 1000ms});
                break;
            case Attack::addressHoldersNeverReading:
                // They cannot see that they were dropped, so they make new connections every few seconds.
                crowd = std::make_unique<HostileCrowd>(HostileCrowd::Options{port, request, 63, 0ms, 10ms, 3000ms});
                break;
        }
        spinFor(1s);
        QElapsedTimer clock;
        clock.start();
        qint64 slowest = 0;
        int tries = 0;
        int missed = 0;
        while (clock.elapsed() < std::chrono::milliseconds(kAttackTime).count()) {
            ++tries;
            const auto served = timeToServe(port, request, 188 * 64, 2s);
            if (!served) ++missed;
            slowest = std::max<qint64>(slowest, served ? served->count() : 2000);
            spinFor(250ms);
        }
        const int connects = crowd->connects();
        crowd.reset();
        sender.reset();
        spinFor(1s);
        state.counters["slowest_served_ms"] = double(slowest);
        state.counters["tries"] = tries;
        state.counters["missed"] = missed;
        state.counters["attacker_connects"] = connects;
        state.counters["peak_rss_MB"] = double(peakResidentBytes()) / 1e6;
        state.counters["rss_after_MB"] = double(residentBytes()) / 1e6;
        runTask(relay->close());
    }
}

void BM_StrangersThatNeverRead(benchmark::State& state) { runAttack(state, Attack::strangersNeverReading, 600'000); }
void BM_TricklingHeads(benchmark::State& state) { runAttack(state, Attack::tricklingHeads, 600'000); }
void BM_AddressHoldersThatNeverRead(benchmark::State& state) {
    runAttack(state, Attack::addressHoldersNeverReading, 10'000'000);
}

// A 16 KiB line of repeated "| TPS 1 " (the output line cap of a child), and the longest line still read.
void BM_TelemetryHostileLine(benchmark::State& state) {
    std::string line = "DVB-T state 2 ";
    while (line.size() < size_t(state.range(0))) line += "| TPS 1 ";
    line.resize(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(OnAirTelemetry::parse(line));
}

// Lists nested 64 deep that each claim nearly the whole message: refused, and quickly.
void BM_MethodCodecNestedCounts(benchmark::State& state) {
    const qsizetype size = state.range(0);
    QByteArray hostile;
    for (int level = 0; level < 64; ++level) {
        hostile += '\x0c';
        std::uint64_t n = std::uint64_t(size) - 16;
        while (n >= 0x80) {
            hostile += char(0x80 | (n & 0x7F));
            n >>= 7;
        }
        hostile += char(n);
    }
    hostile += QByteArray(size - hostile.size(), '\0');
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(decodeMethodValue(hostile));
        } catch (const MethodCodecError&) {}
    }
    state.counters["peak_rss_MB"] = double(peakResidentBytes()) / 1e6;
}

}  // namespace

BENCHMARK(BM_StrangersThatNeverRead)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TricklingHeads)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AddressHoldersThatNeverRead)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TelemetryHostileLine)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MethodCodecNestedCounts)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
