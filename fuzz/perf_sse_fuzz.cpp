// Bytes of the board's performance event stream into the event-stream decoder, cut at points the input chooses,
// then every event's data through the sample model and the CSV text. The events must not depend on the cuts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "task_manager/board_perf.h"
#include "task_manager/board_perf_csv.h"
#include "task_manager/sse_decoder.h"

namespace {

constexpr std::size_t kCap = 4096;

struct Run {
    std::vector<telvor::SseEvent> events;
    std::vector<long long> retries;
    telvor::SseDecoder::Result result = telvor::SseDecoder::Result::more;
};

Run decode(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    Run run;
    telvor::SseDecoder decoder(
        [&](const telvor::SseEvent& e) {
            run.events.push_back(e);
            return true;
        },
        [&](std::chrono::milliseconds ms) { run.retries.push_back(ms.count()); }, kCap, kCap);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        run.result = decoder.push(bytes.substr(at, cut - at));
        at = cut;
        if (run.result != telvor::SseDecoder::Result::more) return run;
    }
    run.result = decoder.push(bytes.substr(at));
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 1) return 0;
    const unsigned step = data[0] % 17 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < bytes.size(); at += step + (at % 3)) cuts.push_back(at);

    const Run whole = decode(bytes, {});
    const Run split = decode(bytes, cuts);
    if (whole.result != split.result || whole.retries != split.retries || whole.events.size() != split.events.size())
        std::abort();
    SampleList samples;
    for (std::size_t i = 0; i < whole.events.size(); ++i) {
        const SseEvent& e = whole.events[i];
        if (!(e == split.events[i]) || e.data.size() > kCap) std::abort();
        if (const auto value = parseJson(e.data)) {
            if (auto sample = BoardPerfSample::tryParse(*value)) samples.push_back(std::move(sample));
        }
    }
    for (long long ms : whole.retries) {
        if (ms < 0 || ms > 2147483647LL) std::abort();
    }
    for (const auto& s : samples) {
        (void)s->cpu.coreCount();
        (void)s->mem.usedKb();
        if (s->fpga) {
            (void)s->fpga->processRows();
            if (s->fpga->util) (void)s->fpga->util->resources(s->fpga->part);
        }
        if (s->tx) (void)s->tx->wrongSampleRate();
    }
    const std::string csv = boardPerfCsv(samples);
    if (csv.empty() || csv.back() != '\n') std::abort();
    return 0;
}
