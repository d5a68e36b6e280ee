// The publisher's real command lines run by real FFmpeg for about a second each: every input layout into the
// null muxer, into MPEG-TS over UDP (read back with ffprobe and the transport stream's own tables) and into
// nginx-rtmp standing for the repeater, the DVB RTMP line through the pacing proxy; and the start-up
// diagnosis of real FFmpeg failures.
#include "core/environment.h"
#include "core/child_process.h"
#include "core/operator_texts.h"
#include "media/dvb_rtmp_socket_proxy.h"
#include "media/encoder_startup_diagnosis.h"
#include "media/ffmpeg_arguments.h"
#include "media/publisher_diagnostics.h"
#include "request_fixtures.h"
#include "support/ffmpeg_sources.h"
#include "support/nginx_rtmp.h"
#include "support/private_network.h"
#include "support/qt_test_helpers.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace telvor {
namespace {

using testing::installedProgram;
using testing::runTask;
using testing::waitUntil;

// An HTTP stand-in for one of the station's loopback streams: each client gets the standard output of its
// own FFmpeg, started when it connects.
class StreamStandIn {
public:
    StreamStandIn(QString path, QStringList arguments) : path_(std::move(path)), arguments_(std::move(arguments)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            // A child of the socket, so deleting the socket after the disconnect deletes the
            // process as well.
            auto* process = new QProcess(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, process] {
                // The request head may come in pieces.
                const QByteArray head = socket->property("head").toByteArray() + socket->readAll();
                socket->setProperty("head", head);
                // The blank line ends the request head. The state check keeps further bytes from
                // the client from starting the process again while it runs.
                if (!head.contains("\r\n\r\n") || process->state() != QProcess::NotRunning) return;
                // No Content-Length is given, because the length is not known: the body lasts
                // until the connection closes.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
                // Connected before the process starts, so the stream's header is passed on like
                // all later output.
                QObject::connect(process, &QProcess::readyReadStandardOutput, socket,
                                 [socket, process] { socket->write(process->readAllStandardOutput()); });
                process->start(installedProgram("ffmpeg"), process->property("arguments").toStringList());
            });
            process->setProperty("arguments", standInArguments());
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, process] {
                // FFmpeg would go on encoding for a client that has left. It is killed and waited
                // for, so that the QProcess is not destroyed with its program still running.
                process->kill();
                process->waitForFinished(2000);
                socket->deleteLater();
            });
        });
    }
    // Valid as soon as the constructor has returned, since the port is known once the server
    // listens.
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path_)); }

private:
    // Puts the current time in seconds in place of @NOW@: 1765000001230 ms becomes
    // "1765000001.230". The fixed format with three decimals keeps the milliseconds and avoids an
    // exponent. It works on a copy, so the placeholder is still there for the next client.
    QStringList standInArguments() const {
        QStringList args = arguments_;
        // Picture times on the wall clock, as the station's relay writes them.
        args.replaceInStrings("@NOW@", QString::number(double(wallClockMs()) / 1000.0, 'f', 3));
        return args;
    }
    QTcpServer server_;
    // Goes into url() and is not compared with the path a client asks for.
    QString path_;
    QStringList arguments_;
};

// The camera relay: program picture, transparent card (PNG with alpha) and raw camera as one Matroska stream.
std::unique_ptr<StreamStandIn> cameraRelayStandIn() {
    // The three -map options fix the stream order: 0 the program picture, 1 the card, 2 the
    // camera. The card is PNG because JPEG has no alpha channel. The cluster limit and the packet
    // flushing make the muxer hand over data at once instead of gathering large clusters, which
    // would delay the reader.
    return std::make_unique<StreamStandIn>("/relaytoken", QStringList{"-hide_banner",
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
                                                                      "color=c=black@0.0:s=1280x720:r=30,format=rgba",
                                                                      "-f",
                                                                      "lavfi",
                                                                      "-i",
                                                                      "testsrc=s=640x480:r=30",
                                                                      "-map",
                                                                      "0:v",
                                                                      "-map",
                                                                      "1:v",
                                                                      "-map",
                                                                      "2:v",
                                                                      "-c:v:0",
                                                                      "mjpeg",
                                                                      "-c:v:1",
                                                                      "png",
                                                                      "-c:v:2",
                                                                      "mjpeg",
                                                                      "-q:v",
                                                                      "6",
                                                                      "-output_ts_offset",
                                                                      "@NOW@",
                                                                      "-cluster_size_limit",
                                                                      "1",
                                                                      "-flush_packets",
                                                                      "1",
                                                                      "-f",
                                                                      "matroska",
                                                                      "pipe:1"});
}

// The relay's MJPEG stream of legacy timing.
std::unique_ptr<StreamStandIn> mjpegRelayStandIn() {
    // There is no @NOW@ here, so standInArguments() returns these arguments unchanged. The mpjpeg
    // muxer writes each picture as one part of a multipart stream.
    return std::make_unique<StreamStandIn>(
        "/relaytoken", QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=s=640x480:r=30", "-c:v", "mjpeg", "-q:v", "6", "-f", "mpjpeg", "pipe:1"});
}

// The auxiliary feed: stereo f32le at 44.1 kHz, a tone on the left.
std::unique_ptr<StreamStandIn> pcmFeedStandIn() {
    // The pan filter multiplies the tone by zero for the right channel, so the two sides can be
    // told apart. Raw f32le has no header: the reader has to be told the format, rate and channel
    // count. Two channels of 4 bytes at 44,100 Hz make 352,800 bytes per second.
    return std::make_unique<StreamStandIn>(
        "/pcm", QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                            "sine=frequency=700:sample_rate=44100", "-af", "pan=stereo|c0=c0|c1=0*c0", "-f", "f32le",
                            "-ar", "44100", "-ac", "2", "pipe:1"});
}

// The same command line with FFmpeg's null muxer as its output instead of the RTMP address.
QStringList intoNullMuxer(QStringList args) {
    const qsizetype format = args.lastIndexOf("-f");
    args.erase(args.begin() + format, args.end());
    return args << "-f"
                << "null"
                << "-";
}

// Encodes a fully transparent 1280x720 picture. The ARGB32 format carries the alpha channel into
// the PNG, and the QBuffer writes straight into the returned array.
QByteArray transparentCard() {
    QImage card(1280, 720, QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    card.save(&buffer, "PNG");
    return png;
}

// What runEncoder() saw of one FFmpeg run. The expectations print describe() when they fail, so
// the message holds the exit code, FFmpeg's own lines and the command line.
struct EncoderRun {
    // Empty as long as the end of the process has not been seen.
    std::optional<ProcessExit> exit;
    bool endedEarly = false;  // ended by itself before it was asked to
    int frames = 0;           // the last frame count of its progress report
    // Cards the timer wrote successfully; the first card, written before the timer starts, is not
    // counted.
    int writes = 0;
    // Without the routine warnings that runEncoder() filters out.
    std::vector<QByteArray> stderrLines;
    QStringList arguments;
    std::string describe() const {
        std::string text = "exit " + (exit ? std::to_string(exit->exitCode) : std::string("none")) +
                           (endedEarly ? " early" : "") + ", frames " + std::to_string(frames) + ", writes " +
                           std::to_string(writes) + "\n";
        for (const auto& line : stderrLines) text += line.toStdString() + "\n";
        return text + "ffmpeg '" + arguments.join("' '").toStdString() + "'\n";
    }
};

// Runs the encoder as the publisher does: cards on standard input every 200 ms without the relay. After
// `seconds` it is asked to end: "q" on standard input with the relay, the termination signal without (standard
// input carries the cards then, so FFmpeg reads no keys from it).
EncoderRun runEncoder(const QStringList& arguments, bool cardPipe, double seconds = 4.0) {
    // Arguments are passed as parameters and not captured: a coroutine copies its parameters into
    // its own frame, where they last across each suspension, while captures stay in the lambda
    // object.
    auto task = [](QStringList arguments, bool cardPipe, double seconds) -> QCoro::Task<EncoderRun> {
        EncoderRun run;
        run.arguments = arguments;
        // Declared after the run, so it is destroyed first, while the run its handlers write to
        // still exists.
        ChildProcess process;
        QObject::connect(&process, &ChildProcess::stderrLine, [&run](const QByteArray& line) {
            // Lines dropped here reach neither describe() nor the start-up diagnosis that is fed
            // from stderrLines.
            if ((!line.contains("Packets poorly interleaved") && !line.contains("max_interleave_delta") &&
                 !line.contains("deprecated pixel format"))) {
                run.stderrLines.push_back(line);
            }
        });
        QObject::connect(&process, &ChildProcess::stdoutLine, [&run](const QByteArray& line) {
            // The rest of the line has to be a plain number: "frame=123" gives 123, while text
            // that does not parse gives 0 and counts as no picture yet.
            if (line.startsWith("frame=")) run.frames = line.mid(6).trimmed().toInt();
        });
        co_await process.start(installedProgram("ffmpeg"), arguments);
        const QByteArray card = transparentCard();
        // A card that could not be saved would be empty and shows up here. It is an EXPECT because
        // the plain return inside ASSERT does not compile in a coroutine.
        EXPECT_GT(card.size(), 100);
        QTimer cards;
        if (cardPipe) {
            // The timer fires for the first time after 200 ms, so the first card is written right
            // away to give FFmpeg something to open its input with.
            process.write(card);
            QObject::connect(&cards, &QTimer::timeout, [&] { run.writes += process.write(card) ? 1 : 0; });
            cards.start(200);
        }
        // A loaded machine may take a while to get going: run for `seconds`, and at least until the first
        // encoded picture has been reported (within a limit).
        QElapsedTimer clock;
        clock.start();
        // Both limits count from the same start. With 4 seconds asked for and the first picture
        // reported after 6, the loop ends at about 6 seconds; if no picture is ever reported, it
        // ends at 45.
        while (clock.elapsed() < seconds * 1000 || (run.frames == 0 && clock.elapsed() < 45000)) {
            // Waiting also gives control back to the event loop, which the card timer and the
            // output handlers need in order to run. A process that ends during this loop was not
            // asked to, hence endedEarly.
            if (const auto early = co_await process.waitForExit(std::chrono::milliseconds(100))) {
                run.exit = early;
                run.endedEarly = true;
                co_return run;
            }
        }
        // Stopped before standard input is closed, so that no tick writes a card into a closed
        // pipe.
        cards.stop();
        if (cardPipe) {
            // Standard input carries the cards, so FFmpeg reads no keys from it: it ends with its card stream.
            process.closeStdin();
            // FFmpeg may notice the end of its input or the signal first, which is why
            // expectRanAndEnded() accepts two exit codes for the card layouts.
            process.terminate();
        } else {
            process.write("q");
        }
        run.exit = co_await process.waitForExit(std::chrono::seconds(10));
        // A process that has not ended within 10 seconds of being asked is stopped, so no FFmpeg
        // outlives its test. endedEarly stays false on this path.
        if (!run.exit) run.exit = co_await process.stop();
        co_return run;
    };
    // The limit of 90 seconds lies above the longest regular course, 45 seconds of waiting for a
    // picture and 10 for the end.
    return runTask(task(arguments, cardPipe, seconds), std::chrono::seconds(90));
}

// Every datagram that reaches a loopback UDP port, in order.
class UdpCapture {
public:
    // The port is bound before url() can be handed out, so datagrams sent early wait in the
    // socket. They are collected while an event loop runs, as it does inside runEncoder().
    UdpCapture() {
        socket_.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket_, &QUdpSocket::readyRead, [this] {
            // All pending datagrams are read, because Qt does not signal readyRead again while one
            // is left unread.
            while (socket_.hasPendingDatagrams()) {
                // Sized to the pending datagram, since a shorter buffer would lose the rest of it.
                QByteArray datagram(qsizetype(socket_.pendingDatagramSize()), '\0');
                socket_.readDatagram(datagram.data(), datagram.size());
                sizes_.push_back(datagram.size());
                bytes_ += datagram;
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(socket_.localPort())); }
    const QByteArray& bytes() const { return bytes_; }
    const std::vector<qsizetype>& sizes() const { return sizes_; }

private:
    QUdpSocket socket_;
    // The datagrams joined without gaps. Packet borders stay at multiples of 188 as long as each
    // datagram holds whole packets, which firstSection() relies on.
    QByteArray bytes_;
    std::vector<qsizetype> sizes_;
};

// The first section of a table on `pid` in a transport stream.
QByteArray firstSection(const QByteArray& ts, int pid) {
    // Steps from packet to packet without searching for the sync byte, so the data must start on a
    // packet border. A cut-off packet at the end is ignored.
    for (qsizetype at = 0; at + 188 <= ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(ts.constData() + at);
        // Takes a packet with the sync byte, the flag that says a section starts in it, and the
        // wanted 13-bit PID. The bytes 0x46 0x40 carry the flag and the PID 0x0640: the lower five
        // bits of the first, 0x06, followed by 0x40.
        if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
        int start = 4;
        // The adaptation field's length byte does not count itself. With a length of 7 the payload
        // starts at 4 + 1 + 7 = 12, and a pointer field of 0 puts the section at 13.
        if (p[3] & 0x20) start += 1 + p[4];
        start += 1 + p[start];  // pointer field
        // Runs to the end of the packet, stuffing included, and is not cut to the section's
        // length. A section that continues in the next packet is returned in part, which is enough
        // for the header fields read here.
        return QByteArray(reinterpret_cast<const char*>(p + start), 188 - start);
    }
    // No packet matched; callers check for the empty array before they read from it.
    return {};
}

// The casts keep bytes above 0x7F from being extended as negative numbers where char is signed.
// The bytes 0x01 0xB3 give 256 + 179 = 435. Both at and at + 1 must lie within the array.
int be16(const QByteArray& bytes, int at) { return (std::uint8_t(bytes[at]) << 8) | std::uint8_t(bytes[at + 1]); }

// Checks the identifiers twice, in the raw tables and through ffprobe. A failed ASSERT leaves this
// function only; the calling test carries on.
void expectDvbTransportStream(const QByteArray& ts, const char* what) {
    // A transparent card encodes to very little: a few seconds give a few kB.
    ASSERT_GT(ts.size(), 188 * 8) << what;
    // The PAT is on PID 0. Its bytes 3 and 4 hold the transport stream id, and the first program
    // entry begins at byte 8 with the program number, followed by the PMT PID.
    const QByteArray pat = firstSection(ts, 0x0000);
    ASSERT_FALSE(pat.isEmpty()) << what;
    EXPECT_EQ(be16(pat, 3), 435) << what << ": transport stream id";
    EXPECT_EQ(be16(pat, 8), 435) << what << ": service id";
    // The upper three bits of the field are reserved and masked off: 0xE640 becomes 0x0640.
    EXPECT_EQ(be16(pat, 10) & 0x1FFF, 0x0640) << what << ": PMT PID";
    // The SDT is on PID 0x11 and, unlike the PAT, has the original network id at byte 8.
    const QByteArray sdt = firstSection(ts, 0x0011);
    ASSERT_FALSE(sdt.isEmpty()) << what;
    EXPECT_EQ(be16(sdt, 8), 435) << what << ": original network id";

    QTemporaryDir dir;
    const QString file = dir.filePath("capture.ts");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(ts);
    // Closing writes out what QFile still buffers, so ffprobe sees the whole capture.
    out.close();
    QProcess probe;
    probe.start(installedProgram("ffprobe"), {"-v", "error", "-show_programs", "-of", "json", file});
    ASSERT_TRUE(probe.waitForFinished(20000));
    const QJsonObject programs = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    // If ffprobe finds no program, this is an empty object and the expectations below fail on
    // zeros instead of reading out of range.
    const QJsonObject program = programs["programs"].toArray().at(0).toObject();
    EXPECT_EQ(program["program_num"].toInt(), 435) << what;
    EXPECT_EQ(program["pmt_pid"].toInt(), 0x0640) << what;
    QStringList streams;
    // Joins kind and PID, as in "video@0x641". The comparison covers the order too, and an
    // additional stream would fail it.
    for (const auto& stream : program["streams"].toArray()) {
        streams << stream.toObject()["codec_type"].toString() + "@" + stream.toObject()["id"].toString();
    }
    EXPECT_EQ(streams, (QStringList{"video@0x641", "audio@0x642"})) << what;
}

// Ran until asked to end, encoded pictures (its progress report counted some), and ended cleanly when asked
// ("q" gives 0; the end of the card stream 0, or with the termination signal FFmpeg's 255 after closing its
// output).
void expectRanAndEnded(const EncoderRun& run, bool cardPipe) {
    // Leaves before the exit is dereferenced below.
    ASSERT_TRUE(run.exit);
    EXPECT_FALSE(run.endedEarly) << run.describe();
    EXPECT_GT(run.frames, 0) << run.describe();
    if (cardPipe) {
        EXPECT_TRUE(run.exit->exitCode == 0 || run.exit->exitCode == 255) << run.describe();
    } else {
        EXPECT_EQ(run.exit->exitCode, 0) << run.describe();
    }
}

// The input combinations of the publisher, turned into requests by SetUp() and shape(). cardOnly
// and cardAndBlack yield the same camera and relay settings; they differ in the legacy timing
// variable that SetUp() sets for the latter.
enum class Layout { relay, cardAndCamera, cardOnly, cardAndBlack, legacyMjpeg };

struct LayoutCase {
    // Becomes part of the test's name, so it must be unique and made of characters that GoogleTest
    // accepts there.
    const char* name;
    Layout layout;
    // Whether the auxiliary PCM feed is started and passed to ffmpegArguments().
    bool feed;
};

class PublisherLine : public ::testing::TestWithParam<LayoutCase> {
protected:
    // Runs before the test body, so the environment is in place when the body builds its
    // arguments.
    void SetUp() override {
        const auto& c = GetParam();
        if (c.layout == Layout::cardAndBlack || c.layout == Layout::legacyMjpeg)
            legacy_.emplace("TELVOR_LEGACY_TIMING", "1");
        if (c.layout == Layout::relay) relay_ = cameraRelayStandIn();
        if (c.layout == Layout::legacyMjpeg) relay_ = mjpegRelayStandIn();
        if (c.feed) feed_ = pcmFeedStandIn();
    }
    // Being a member, it is constructed before SetUp() and lasts until the fixture is destroyed.
    const ScopedEnvironment capture_{"TELVOR_TEST_CAPTURE", "1"};
    std::optional<ScopedEnvironment> legacy_;
    // The layout's inputs on a request of either mode.
    PublishRequest shape(PublishRequest request) const {
        const auto layout = GetParam().layout;
        // True for relay, cardAndCamera and legacyMjpeg. Of these, cardAndCamera has no relay
        // address, so its request names the video device alone.
        request.camera = layout != Layout::cardOnly && layout != Layout::cardAndBlack;
        request.videoDevice = QStringLiteral("telvor-test:640x480");
        request.cameraRelay = relay_ ? std::optional(relay_->url()) : std::nullopt;
        request.micGainDb = 3.0;
        return request;
    }
    std::optional<QUrl> feed() const { return feed_ ? std::optional(feed_->url()) : std::nullopt; }
    // The Matroska relay brings the card along as its second stream. The MJPEG relay carries the
    // camera picture alone, so legacyMjpeg still gets its cards on standard input.
    bool cardPipe() const { return GetParam().layout != Layout::relay; }

    // Null in layouts without a relay. It must outlive the FFmpeg run, because the request holds
    // nothing but its address.
    std::unique_ptr<StreamStandIn> relay_;
    std::unique_ptr<StreamStandIn> feed_;
};

// Runs inputs, filters and encoders without depending on any receiver. Latency tools and a font
// are switched on here, so the drawn texts have to get through FFmpeg's filter parser too.
TEST_P(PublisherLine, RunsIntoTheNullMuxer) {
    auto request = shape(testing::repeaterRequest(Quality::low));
    request.latencyTools = true;
    request.spectrum = SpectrumSettings{};
    // The bar graph rides on the main road, the relay layout.
    request.spectrum->enabled = GetParam().layout == Layout::relay;
    QStringList args = ffmpegArguments(request, feed(), false,
                                       QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"),
                                       std::nullopt, std::nullopt);
    expectRanAndEnded(runEncoder(intoNullMuxer(args), cardPipe()), cardPipe());
}

TEST_P(PublisherLine, RunsIntoMpegTsOverUdp) {
    UdpCapture capture;
    // The request's own address is from a range reserved for documentation; capture.url(), passed
    // to ffmpegArguments(), is where the datagrams go.
    auto request = shape(testing::dvbRequest(DvbProfile::software480, "udp://192.0.2.10:5000"));
    const auto run =
        runEncoder(ffmpegArguments(request, feed(), false, std::nullopt, capture.url(), std::nullopt), cardPipe());
    expectRanAndEnded(run, cardPipe());
    // The condition is never true: the call just keeps the event loop turning for 100 ms, so that
    // datagrams still waiting in the socket reach the capture.
    testing::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    // Each datagram must hold whole packets of 188 bytes, for example 7 x 188 = 1316. Otherwise
    // the steps in firstSection() would lose the packet borders.
    for (const auto size : capture.sizes()) ASSERT_EQ(size % 188, 0);
    expectDvbTransportStream(capture.bytes(), GetParam().name);
}

TEST_P(PublisherLine, PublishesToTheRepeater) {
    testing::NginxRtmp nginx;
    auto request = shape(testing::repeaterRequest(Quality::medium));
    request.endpoint = QUrl(nginx.url("layout"));
    const auto run =
        runEncoder(ffmpegArguments(request, feed(), false, std::nullopt, std::nullopt, std::nullopt), cardPipe(), 4.5);
    expectRanAndEnded(run, cardPipe());
    // The playlist shows that the server itself took in the stream, which FFmpeg's exit code alone
    // does not. Another process writes it, so it is polled for.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(nginx.playlist("layout")); }, std::chrono::seconds(5)))
        << nginx.errorLog().toStdString();
}

// Three tests over five layouts make 15 runs. cardOnly is the layout that also covers a command
// line without the feed.
INSTANTIATE_TEST_SUITE_P(Layouts, PublisherLine,
                         ::testing::Values(LayoutCase{"relay", Layout::relay, true},
                                           LayoutCase{"cardAndCamera", Layout::cardAndCamera, true},
                                           LayoutCase{"cardOnlyWithoutFeed", Layout::cardOnly, false},
                                           LayoutCase{"cardAndBlack", Layout::cardAndBlack, true},
                                           LayoutCase{"legacyMjpeg", Layout::legacyMjpeg, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublisherLineDvb, H265OverUdpAndH264ThroughTheProxyToNginx) {
    // Serves both runs below, since each connecting client gets an FFmpeg of its own.
    auto feed = pcmFeedStandIn();
    {
        UdpCapture capture;
        auto request = testing::dvbRequest(DvbProfile::software480, "udp://192.0.2.10:5000");
        request.camera = false;
        // The table checks compare stream kinds and PIDs, which have to be the same for H.265 as
        // for H.264.
        request.hevc = true;
        const auto run =
            runEncoder(ffmpegArguments(request, feed->url(), false, std::nullopt, capture.url(), std::nullopt), true);
        expectRanAndEnded(run, true);
        testing::waitUntil([] { return false; }, std::chrono::milliseconds(100));
        expectDvbTransportStream(capture.bytes(), "hevc");
    }
    testing::NginxRtmp nginx;
    auto request = testing::dvbRequest(DvbProfile::software720, nginx.url("obs").toUtf8().constData());
    request.camera = false;
    // Declared before the proxy, as the failures are, because the proxy's callbacks refer to both.
    int firstVideo = 0;
    std::vector<std::string> failures;
    DvbRtmpSocketProxy proxy([&](const MediaFailure& f) { failures.push_back(f.message()); }, [&] { ++firstVideo; });
    // The proxy takes the real destination from the request and returns the local address that
    // FFmpeg publishes to instead.
    const QUrl local = proxy.start(request);
    const auto run =
        runEncoder(ffmpegArguments(request, feed->url(), false, std::nullopt, local, std::nullopt), true, 4.5);
    expectRanAndEnded(run, true);
    // The callback must come exactly once in the whole publication, not once per picture.
    EXPECT_EQ(firstVideo, 1);
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(nginx.playlist("obs")); }, std::chrono::seconds(5)));
    // No failure at all passes too; if some are reported, each must be the closed connection.
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "RTMP peer closed the connection.") << nginx.errorLog().toStdString();
}

TEST(EncoderStartupDiagnosisRun, RealFailuresAreClassified) {
    struct Row {
        const char* what;
        // Spoils an otherwise working request in the one respect that the row is about.
        std::function<void(PublishRequest&)> change;
        EncoderStartupFailure expected;
        // The expected answer of retryWithDriverDefaultBuffer(), true for the missing microphone
        // alone.
        bool retry;
    };
    // A port that was just found free, so a connection to it is refused at once instead of timing
    // out. It also marks the output row further down.
    const quint16 closed = testing::freeLoopbackPort();
    const Row rows[] = {
        {"relay refused",
         [&](PublishRequest& r) { r.cameraRelay = QUrl(QStringLiteral("http://127.0.0.1:%1/relaytoken").arg(closed)); },
         EncoderStartupFailure::relayFailed, false},
        {"output refused",
         [&](PublishRequest& r) {
             // With the camera off, no camera input can fail in place of the output.
             r.camera = false;
             r.endpoint = QUrl(QStringLiteral("rtmp://127.0.0.1:%1/live/secretkey").arg(closed));
         },
         EncoderStartupFailure::outputFailed, false},
        {"unknown encoder",
         [](PublishRequest& r) {
             r.camera = false;
             r.repeaterEncoder = DvbEncoder::amf;
         },
         EncoderStartupFailure::encoderInitFailed, false},
        {"encoder without its hardware",
         [](PublishRequest& r) {
             r.camera = false;
             r.repeaterEncoder = DvbEncoder::nvenc;
         },
         EncoderStartupFailure::encoderInitFailed, false},
        {"missing microphone",
         [](PublishRequest& r) {
             r.camera = false;
             r.audioDevice = QStringLiteral("telvor_no_such_source");
         },
         EncoderStartupFailure::microphoneStartFailed, true},
    };
    for (const auto& row : rows) {
        auto request = testing::repeaterRequest(Quality::low);
        row.change(request);
        QStringList args = ffmpegArguments(request, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
        // The row about the output must keep its RTMP address, since the refusal is what it tests.
        // The others write to the null muxer, so that the output cannot fail before the fault in
        // question. The relay row uses the closed port for its relay and not for its endpoint, so
        // it is redirected as well.
        if (request.endpoint.port() != closed) args = intoNullMuxer(args);
        // Cards are piped wherever the camera is off. The 8 seconds are no delay for a failing
        // run, which returns as soon as its exit is seen.
        const auto run = runEncoder(args, !request.camera, 8.0);
        ASSERT_TRUE(run.exit) << row.what;
        // Tells a failure of FFmpeg's own from an exit that runEncoder() asked for.
        EXPECT_TRUE(run.endedEarly) << row.what << "\n" << run.describe();
        EXPECT_NE(run.exit->exitCode, 0) << row.what << "\n" << run.describe();
        // Built from the arguments that were really run, after the change of output, then fed the
        // error lines in the order they came.
        auto diagnosis = EncoderStartupDiagnosis::forArguments(args);
        for (const auto& line : run.stderrLines) diagnosis.add(QString::fromUtf8(line));
        EXPECT_EQ(diagnosis.failure(), row.expected) << row.what << "\n" << run.describe();
        EXPECT_EQ(diagnosis.retryWithDriverDefaultBuffer(), row.retry) << row.what;
    }
}

// What real FFmpeg writes when its output is out of reach (a port nobody listens on, a name nobody knows in this
// test's network) or an input is (a missing camera, a refused camera relay or audio feed) gives the operator's text
// that names what to check: the repeater or the board and the network, or the capture devices; and the lines about
// the output reach the log as phrases.
TEST(EncoderFailureTextRun, RealOutputFailuresBlameTheOutputAndInputFailuresTheCapture) {
    // Comes first, so that the port below is picked in the same network FFmpeg runs in.
    RUN_IN_PRIVATE_NETWORK();
    const quint16 closed = testing::freeLoopbackPort();
    const QString refused = QStringLiteral("rtmp://127.0.0.1:%1/live/secretkey").arg(closed);
    // Ends by itself after 2 seconds, 20 pictures, so a run would finish even if the output could
    // be opened.
    const QStringList source{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libx264"};
    struct Row {
        const char* what;
        QStringList arguments;
        // Passed to encoderFailureText(). The rows "refused" and "board refused" run the same
        // command and differ in this flag, which changes the expected text.
        bool dvb;
        const char* text;
        const char* phrase;  // one of the reduced lines
    };
    // The name in the second row ends in .invalid, a top-level domain reserved so that it never
    // resolves.
    const Row rows[] = {
        {"refused", source + QStringList{"-f", "flv", refused}, false, operator_text::repeaterRefused,
         "Connection refused"},
        {"unknown name", source + QStringList{"-f", "flv", "rtmp://repeater.invalid/live/secretkey"}, false,
         operator_text::repeaterNameNotFound, "Failed to resolve the host name"},
        {"board refused", source + QStringList{"-f", "flv", refused}, true, operator_text::boardUnreachable,
         "Cannot open the connection"},
        {"camera missing",
         {"-f", "v4l2", "-i", "/dev/video-none", "-f", "null", "-"},
         false,
         operator_text::captureInputUnavailable,
         "No such file or directory"},
        // The station's own inputs on loopback: the camera relay, the audio feed. Their refusal is the capture's.
        {"camera relay refused",
         {"-f", "matroska", "-i", QStringLiteral("http://127.0.0.1:%1/relay?mkv=1").arg(closed), "-f", "null", "-"},
         false,
         operator_text::captureInputUnavailable,
         "Connection refused"},
        {"audio feed refused",
         {"-f", "f32le", "-ar", "44100", "-ac", "2", "-i", QStringLiteral("http://127.0.0.1:%1/pcm").arg(closed), "-f",
          "null", "-"},
         true,
         operator_text::captureInputUnavailable,
         "Connection refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A plain QProcess is enough here: these commands take no cards and need not be asked to
        // end.
        QProcess ffmpeg;
        ffmpeg.start(testing::installedProgram("ffmpeg"),
                     QStringList{"-hide_banner", "-loglevel", "warning"} + row.arguments);
        ASSERT_TRUE(ffmpeg.waitForFinished(60000));
        EXPECT_NE(ffmpeg.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(ffmpeg.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        std::string text = operator_text::encoderFailed;
        QStringList reduced;
        for (const QString& line : lines) {
            // The text found so far goes in with each line and comes back kept or replaced, so the
            // result depends on the lines being passed in order.
            text = encoderFailureText(line, text, row.dvb, false);
            // The same output address is given for each row, including those whose command writes
            // elsewhere.
            reduced << QString::fromStdString(safeEncoderDiagnostic(line, QUrl(refused)));
        }
        EXPECT_EQ(text, row.text) << lines.join('\n').toStdString();
        EXPECT_TRUE(reduced.join('\n').contains(row.phrase)) << reduced.join('\n').toStdString();
        // The last part of an RTMP address is the stream key, which must not get into the log with
        // the reduced lines.
        EXPECT_FALSE(reduced.join('\n').contains("secretkey"));
    }
}

}  // namespace
}  // namespace telvor
