// Broadcast data throughput: the sending relay's multiplexer (PMT rewrite plus carousel) over a real FFmpeg
// stream at 31.67 Mbit/s, the highest 8 MHz DVB-T rate, and the receiver's decoder over a stream carrying a
// 1 MiB picture message. Aims: the multiplexer at least 100 times real time on one core, the decoder at least
// 500 MiB/s.
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "dvb/broadcast_data_decoder.h"
#include "dvb/broadcast_data_mux.h"
#include "support/picture_bytes.h"

namespace {

using namespace telvor;

// Must match the -muxrate given to FFmpeg below (31670k), because the multiplexer benchmark turns
// datagram positions into stream time with it.
constexpr double kStreamBitrate = 31.67e6;
// Seven whole 188-byte transport stream packets, 1316 bytes.
constexpr int kDatagramBytes = 7 * 188;

// Four seconds of FFmpeg's constant-rate DVB output, made once per run.
const QByteArray& realStream() {
    // The lambda runs on the first call only, and the bytes then stay in memory until the program
    // ends, so both benchmarks can hold references to them without paying for FFmpeg again.
    static const QByteArray stream = [] {
        QTemporaryDir dir;
        const QString out = dir.filePath("stream.ts");
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::ForwardedChannels);
        // Video and audio together ask for about 28.1 Mbit/s, which leaves room under the 31.67
        // Mbit/s multiplex rate for the container's own overhead.
        ffmpeg.start(QStandardPaths::findExecutable("ffmpeg"), {"-hide_banner",
                                                                "-loglevel",
                                                                "error",
                                                                "-y",
                                                                "-f",
                                                                "lavfi",
                                                                "-i",
                                                                "testsrc2=size=1280x720:rate=25",
                                                                "-f",
                                                                "lavfi",
                                                                "-i",
                                                                "sine=frequency=1000:sample_rate=48000",
                                                                "-t",
                                                                "4",
                                                                "-c:v",
                                                                "libx264",
                                                                "-preset",
                                                                "ultrafast",
                                                                "-b:v",
                                                                "28000k",
                                                                "-maxrate",
                                                                "28000k",
                                                                "-bufsize",
                                                                "28000k",
                                                                "-c:a",
                                                                "aac",
                                                                "-b:a",
                                                                "96k",
                                                                "-f",
                                                                "mpegts",
                                                                "-muxrate",
                                                                "31670k",
                                                                "-mpegts_transport_stream_id",
                                                                "435",
                                                                "-mpegts_original_network_id",
                                                                "435",
                                                                "-mpegts_service_id",
                                                                "435",
                                                                "-mpegts_pmt_start_pid",
                                                                "0x0640",
                                                                "-mpegts_start_pid",
                                                                "0x0641",
                                                                out});
        // Waits up to five minutes. A missing FFmpeg, a timeout and a non-zero exit code all end
        // the whole program, since neither benchmark has any input without this stream.
        if (!ffmpeg.waitForFinished(300000) || ffmpeg.exitCode() != 0) {
            std::fprintf(stderr, "ffmpeg failed to make the benchmark stream\n");
            std::exit(1);
        }
        QFile file(out);
        file.open(QIODevice::ReadOnly);
        QByteArray bytes = file.readAll();
        // Drops an incomplete datagram at the end, so every later cut of 1316 bytes is full: 3000
        // bytes would become 2632.
        bytes.truncate(bytes.size() - bytes.size() % kDatagramBytes);
        return bytes;
    }();
    return stream;
}

// A JPEG of noise padded after its end marker to exactly 1 MiB: a picture the receiver accepts at the size limit.
QByteArray mebibytePicture() {
    // Noise compresses badly, which gives a large JPEG to start from and leaves less to fill with
    // padding.
    const QImage image = testing::noiseImage(1280, 720, 3);
    // Tries qualities 90, 80 and so on down to 20 and keeps the first result that fits.
    for (int quality = 90; quality > 10; quality -= 10) {
        const QByteArray jpeg = testing::encodeImage(image, "jpeg", quality);
        // The zeros make up the exact size: a JPEG of 900000 bytes gets 148576 of them.
        if (jpeg.size() <= 1048576) return jpeg + QByteArray(1048576 - jpeg.size(), 0);
    }
    // Reached only if even quality 20 gives more than 1 MiB.
    std::abort();
}

// One shared message for both benchmarks, so the picture is encoded a single time.
const BroadcastMessage& pictureMessage() {
    static const BroadcastMessage message("Picture of the day", mebibytePicture());
    return message;
}

// Plays the whole stream through a multiplexer as fast as the processor allows, while the times
// passed to takeDue advance as they would on the air.
void BM_MuxRewriteAndTakeDue(benchmark::State& state) {
    const QByteArray& stream = realStream();
    std::vector<QByteArray> datagrams;
    // The stream is cut before the timed loop, so copying the pieces is not counted.
    for (qsizetype i = 0; i < stream.size(); i += kDatagramBytes) datagrams.push_back(stream.mid(i, kDatagramBytes));
    // 10528 bits at 31.67 Mbit/s last about 332.4 microseconds.
    const double datagramSeconds = kDatagramBytes * 8 / kStreamBitrate;
    const double streamSeconds = double(datagrams.size()) * datagramSeconds;
    std::int64_t dataPackets = 0;
    for (auto _ : state) {
        // A new multiplexer each time, because the stream time below starts again at zero.
        BroadcastDataMux mux;
        mux.setMessage(pictureMessage());
        for (std::size_t k = 0; k < datagrams.size(); ++k) {
            QByteArray out = mux.rewrite(datagrams[k]);
            benchmark::DoNotOptimize(out.data());
            // The time is the datagram's place in the stream, not the wall clock: datagram 1000 is
            // due at about 332428 microseconds. The data packets handed out therefore follow the
            // stream's rate, however fast the loop runs.
            const QByteArray due = mux.takeDue(Micros(std::int64_t(double(k) * datagramSeconds * 1e6)));
            dataPackets += due.size() / 188;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * stream.size());
    state.counters["stream_s"] = streamSeconds;
    // The total grows over all iterations; kAvgIterations divides it back to packets per pass.
    state.counters["data_packets"] = benchmark::Counter(double(dataPackets), benchmark::Counter::kAvgIterations);
    // Stream seconds handled per second of processing time: the real-time factor.
    state.counters["x_realtime"] =
        benchmark::Counter(streamSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
// CPU time covers all threads of the process, while UseRealTime bases the rates, x_realtime among
// them, on wall time.
BENCHMARK(BM_MuxRewriteAndTakeDue)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_DecoderPictureMessage(benchmark::State& state) {
    // Every section of the message once, each followed by one packet of the real stream, read in 64 KiB pieces.
    const QByteArray& video = realStream();
    const auto& sections = pictureMessage().sections();
    QByteArray stream;
    stream.reserve(qsizetype(sections.size()) * 2 * 188);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // The second argument runs from 0 to 15 and starts over, like the 4-bit continuity counter
        // of transport stream packets.
        stream += broadcastDataPacket(sections[i], int(i % 16));
        // Starts again at the first video packet when there are more sections than packets in the
        // stream.
        stream += video.mid(qsizetype(i % std::size_t(video.size() / 188)) * 188, 188);
    }
    std::int64_t delivered = 0;
    for (auto _ : state) {
        // A new decoder per pass has to assemble the message from nothing; a call of the second
        // callback aborts the run.
        BroadcastDataDecoder decoder([&](const BroadcastMessage&) { ++delivered; }, [] { std::abort(); });
        // 65536 is not a multiple of 188: the first piece holds 348 packets and 112 bytes of the
        // next, so the decoder also has to join packets split between two calls.
        for (qsizetype at = 0; at < stream.size(); at += 65536) {
            decoder.add(QByteArrayView(stream.constData() + at, std::min<qsizetype>(65536, stream.size() - at)));
        }
    }
    // The total must equal one delivery per pass, otherwise the throughput would describe work
    // that was not completed.
    if (delivered != std::int64_t(state.iterations())) state.SkipWithError("message not delivered");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * stream.size());
}
BENCHMARK(BM_DecoderPictureMessage)->Unit(benchmark::kMillisecond);

}  // namespace
