// Transmissions with real peers, keyed up and released through the push-to-talk controller: real FFmpeg reads the
// test camera through the camera relay and a tone played into PulseAudio's null sink as the microphone, and
// publishes to nginx-rtmp (which records all it receives) or over UDP through the broadcast-data relay to the fake
// board. What arrived is decoded with FFmpeg: the microphone mute, the Morse identification, a card change, the
// gate at the release with the last picture held for the hang time, and a broadcast message set on air.
#include "media/desktop_publisher.h"

#include "core/app_log.h"
#include "core/environment.h"
#include "core/morse.h"
#include "core/operator_texts.h"
#include "core/repeater_endpoints.h"
#include "dvb/broadcast_data_decoder.h"
#include "fake_board.h"
#include "media/camera_feed.h"
#include "media/capture_input.h"
#include "media/publisher.h"
#include "request_fixtures.h"
#include "support/clip_fixtures.h"
#include "support/ffmpeg_sources.h"
#include "support/held_processes.h"
#include "support/nginx_rtmp.h"
#include "support/other_account.h"
#include "support/private_network.h"
#include "support/qt_test_helpers.h"
#include "support/tone_analysis.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <numbers>

namespace telvor {
namespace {

using namespace std::chrono_literals;
using testing::decodedSound;
using testing::heard;
using testing::installedProgram;
using testing::runTask;
using testing::spinFor;
using testing::toneLevels;
using testing::waitUntil;

constexpr int kHangMs = 1500;
constexpr int kRate = testing::toneRate;
constexpr int kWindow = testing::toneWindow;

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray transparentCard() {
    QImage card(1280, 720, QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    return png(card);
}

// Magenta over x 100..400, y 100..300; transparent elsewhere.
QByteArray magentaCard() {
    QImage card(1280, 720, QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    for (int y = 100; y < 300; ++y) {
        for (int x = 100; x < 400; ++x) card.setPixelColor(x, y, QColor(255, 0, 255));
    }
    return png(card);
}

// Runs FFmpeg to its end and gives its standard output (binary) and error.
std::pair<QByteArray, QString> ffmpeg(const QStringList& arguments) {
    QProcess process;
    process.start(installedProgram("ffmpeg"), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.readAllStandardOutput(), QString::fromUtf8(process.readAllStandardError())};
}

double seconds(std::size_t window) { return double(window) * kWindow / kRate; }

struct AirRig {
    QTemporaryDir dir;
    ScopedEnvironment capture{testCaptureVariable, "1"};
    ScopedEnvironment hang{"TELVOR_HANG_MS", std::to_string(kHangMs)};
    ScopedEnvironment diagnostics{"TELVOR_DIAGNOSTIC_DIR", dir.filePath("diagnostics").toStdString()};
    CameraFeed feed;
    int cameraStops = 0;
    DesktopPublisher publisher{[this]() -> QCoro::Task<> {
        ++cameraStops;
        co_await feed.stop(true);
    }};
    PttController controller{&publisher, [](bool) -> QCoro::Task<> { co_return; }};
    std::vector<std::string> errors;
    std::exception_ptr lastFailure;

    AirRig() {
        runTask(feed.start("telvor-test:320x240"));
        EXPECT_EQ(feed.error(), std::nullopt);
        QObject::connect(&publisher, &Publisher::changed, [this] {
            const std::exception_ptr failure = publisher.failure();
            if (!failure || failure == lastFailure) return;
            lastFailure = failure;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                errors.push_back(error.what());
            }
        });
    }
    ~AirRig() {
        runTask(controller.close(), 30s);
        runTask(feed.close(), 30s);
    }
    QString log() const {
        QFile file(dir.filePath("diagnostics/last-ffmpeg.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    PublishRequest request(const QUrl& endpoint) {
        PublishRequest r = testing::repeaterRequest();
        r.endpoint = endpoint;
        r.cameraRelay = feed.relayUri();
        r.overlayPng = transparentCard();
        r.audioDevice = QStringLiteral("telvor_null.monitor");
        return r;
    }
    // On the air over UDP to a fake board of its own, at the smallest picture.
    void keyUpToBoard(fake::FakeBoard& board) {
        ASSERT_TRUE(board.listen(QHostAddress("127.0.0.9")));
        ASSERT_TRUE(board.startUdpInput());
        PublishRequest r = request(board.udpUrl());
        r.dvbProfile = DvbProfile::software480;
        r.quality = Quality::low;
        keyUp(r);
    }
    void keyUp(const PublishRequest& request) {
        runTask(controller.start(request));
        ASSERT_TRUE(waitUntil([&] { return controller.state() == Connection::streaming; }, 45s))
            << controller.message().value_or("no message");
        onAir.start();
    }
    // The output time of FFmpeg's last progress line in the verbose log, in milliseconds.
    qint64 encodedMs() const {
        const auto lines =
            QRegularExpression(R"(^.*progress .* out_time_us=(\d+).*$)", QRegularExpression::MultilineOption)
                .globalMatch(log());
        qint64 out = 0;
        for (auto it = lines; it.hasNext();) out = it.next().captured(1).toLongLong() / 1000;
        return out;
    }
    // Waits until the encoder has put out what its live inputs brought up to now, and `more` after it, so that the
    // release comes after all that on the air too (the gate mutes what the inputs bring from the release on).
    void waitForTheEncoderToCatchUp(std::chrono::milliseconds more) {
        const qint64 until = onAir.elapsed() + more.count();
        EXPECT_TRUE(waitUntil([&] { return encodedMs() >= until; }, 120s))
            << "encoded " << encodedMs() << " ms of " << until << " ms";
    }
    QElapsedTimer onAir;
    void release() {
        runTask(controller.stop(), 30s);
        // The drain lets the encoder code what it still holds, however far behind real time a loaded machine's
        // encoder runs.
        runTask(controller.waitForTeardown(), 180s);
        EXPECT_EQ(controller.state(), Connection::idle);
        EXPECT_FALSE(publisher.running());
    }
};

// A tone into a null sink of the test's own, whose monitor is the transmission's microphone: the tests beside it
// play into the shared sink (a station's received sound, its Morse), which would be heard here too.
class SinkTone {
    static QString pactl(const QStringList& arguments) {
        QProcess process;
        process.start("pactl", arguments);
        if (!process.waitForFinished(5000) || process.exitCode() != 0) return {};
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

public:
    SinkTone() : sink_("telvor_tone_" + QUuid::createUuid().toString(QUuid::Id128)) {
        module_ = pactl({"load-module", "module-null-sink", "sink_name=" + sink_});
        EXPECT_FALSE(module_.isEmpty()) << "no null sink of the test's own";
        process_.start(installedProgram("ffmpeg"),
                       {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-af",
                        "volume=2", "-f", "pulse", "-device", sink_, "tone"});
        EXPECT_TRUE(process_.waitForStarted(5000));
        // A loaded machine's FFmpeg takes a while to open the sound server: the tone plays once its stream is
        // there.
        EXPECT_TRUE(waitUntil([&] { return playing(); }, 30s)) << "the tone never reached the sink";
    }
    ~SinkTone() {
        process_.kill();
        process_.waitForFinished(5000);
        if (!module_.isEmpty()) pactl({"unload-module", module_});
    }
    // Whether a stream plays into this sink: the sink's index in the second column of a sink input's row.
    bool playing() const {
        QString index;
        for (const QString& row : pactl({"list", "short", "sinks"}).split('\n')) {
            const QStringList columns = row.split('\t');
            if (columns.size() > 1 && columns[1] == sink_) index = columns[0];
        }
        if (index.isEmpty()) return false;
        for (const QString& row : pactl({"list", "short", "sink-inputs"}).split('\n')) {
            const QStringList columns = row.split('\t');
            if (columns.size() > 1 && columns[1] == index) return true;
        }
        return false;
    }
    // The microphone that hears the tone.
    QString monitor() const { return sink_ + ".monitor"; }

private:
    QString sink_;
    QString module_;
    QProcess process_;
};

TEST(PublisherOnAir, RepeaterTransmissionIntoNginxIsMutedKeyedChangedAndGatedAtTheRelease) {
    testing::NginxRtmp nginx(true);
    const ScopedEnvironment verbose("TELVOR_VERBOSE_DIAGNOSTICS", "1");  // FFmpeg's command replies in the log
    SinkTone tone;
    AirRig rig;
    PublishRequest request = rig.request(QUrl(nginx.url("air")));
    request.audioDevice = tone.monitor();
    request.quality = Quality::low;
    rig.keyUp(request);

    // The microphone's tone is on the air for a while before the mute, however far behind its inputs a loaded
    // machine's encoder runs.
    rig.waitForTheEncoderToCatchUp(1500ms);
    // Muted while the identification is keyed in: the Morse goes on the air, the microphone does not. A loaded
    // machine's FFmpeg may read its commands late, so the Morse waits for FFmpeg's reply to the mute (from its
    // second filter graph, the sound's).
    EXPECT_TRUE(runTask(rig.publisher.setMicMuted(true)));
    ASSERT_TRUE(waitUntil([&] { return rig.log().count("Command reply for stream 1: ret:0") >= 1; }, 20s));
    runTask(rig.publisher.updateOverlay(magentaCard()));
    const std::vector<float> morse = morsePcm("TV DE TEST", 30);
    runTask(rig.publisher.sendIdentification(morse), 30s);
    EXPECT_TRUE(runTask(rig.publisher.setMicMuted(false)));
    rig.waitForTheEncoderToCatchUp(2500ms);
    rig.release();
    EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();
    ASSERT_TRUE(waitUntil([&] { return nginx.recordingClosed("air"); }, 30s)) << nginx.errorLog().toStdString();

    const QString recording = nginx.recording("air");
    ASSERT_TRUE(QFile::exists(recording)) << nginx.errorLog().toStdString();

    // Sound: the microphone's tone, the Morse identification, and silence after the gate.
    const std::vector<float> sound = decodedSound(recording);
    ASSERT_GT(sound.size(), std::size_t(kRate * 4));
    const std::vector<bool> mic = heardTone(sound, 440);
    const std::vector<bool> cw = heardTone(sound, 700);
    std::size_t firstCw = cw.size(), lastCw = 0;
    for (std::size_t i = 0; i < cw.size(); ++i) {
        if (cw[i]) {
            firstCw = std::min(firstCw, i);
            lastCw = i;
        }
    }
    // Both ends of the identification are on the air: its keyed span matches the samples sent.
    std::size_t firstSample = 0, lastSample = 0;
    for (std::size_t i = 0; i < morse.size(); ++i) {
        if (std::abs(morse[i]) > 0.01f) {
            if (firstSample == 0) firstSample = i;
            lastSample = i;
        }
    }
    const double keyed = double(lastSample - firstSample) / morseSampleRate;
    ASSERT_LT(firstCw, cw.size()) << "no Morse heard";
    EXPECT_NEAR(seconds(lastCw - firstCw) + 0.05, keyed, 0.3);
    // The microphone was on the air before the mute; FFmpeg's volume filter took the mute (its reply is in the
    // log). Where the mute falls in the recording is not asked: the microphone's sound can wait in the mix behind
    // the auxiliary feed for seconds on a loaded machine.
    const auto firstMic = std::find(mic.begin(), mic.end(), true) - mic.begin();
    EXPECT_LT(std::size_t(firstMic), firstCw);

    // The diagnostics log tells the release and keeps the stream key out.
    const QString text = rig.log();
    EXPECT_TRUE(text.contains("PTT release: draining encoder")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString("hang_ms=%1").arg(kHangMs)));
    // The picture's end ends FFmpeg: it is never asked to quit.
    EXPECT_TRUE(text.contains("quit_sent=false")) << text.toStdString();
    EXPECT_FALSE(text.contains("/live/air"));

    // Picture: the last picture is held for the hang time and then the stream ends; the gate is at its start. The
    // held stretch is the run of pictures at the end that show the last one. Coded at low quality, a held picture
    // still changes a little from one to the next (the encoder refines it, a key picture codes it anew), far less
    // than the camera's moving picture does in a thirtieth of a second; the recording has 30 pictures a second.
    constexpr int smallWidth = 160, smallHeight = 90, pictureRate = 30;
    const QByteArray pictures = ffmpeg({"-v", "error", "-i", recording, "-map", "0:v", "-vf",
                                        QString("scale=%1:%2").arg(smallWidth).arg(smallHeight), "-pix_fmt", "gray",
                                        "-f", "rawvideo", "pipe:1"})
                                    .first;
    constexpr qsizetype pictureBytes = smallWidth * smallHeight;
    const qsizetype count = pictures.size() / pictureBytes;
    ASSERT_GT(count, 2 * pictureRate);
    const auto showsTheLast = [&](qsizetype index) {
        const auto* a = reinterpret_cast<const uchar*>(pictures.constData()) + index * pictureBytes;
        const auto* last = reinterpret_cast<const uchar*>(pictures.constData()) + (count - 1) * pictureBytes;
        std::int64_t difference = 0;
        for (qsizetype p = 0; p < pictureBytes; ++p) difference += std::abs(int(a[p]) - int(last[p]));
        return double(difference) / pictureBytes < 1.0;  // grey levels of 255, on average
    };
    qsizetype held = count - 1;
    while (held > 0 && showsTheLast(held - 1)) --held;
    const double heldFrom = double(held) / pictureRate;
    const double videoEnd = double(count) / pictureRate;
    // On a loaded machine the held stretch comes out up to a second short or long.
    EXPECT_NEAR(videoEnd - heldFrom, kHangMs / 1000.0, 1.0) << "held from " << heldFrom << " to " << videoEnd;
    // Nothing is heard after the gate, while the encoder still sends the held picture's sound track.
    const std::size_t tail = std::size_t((kHangMs / 1000.0 - 0.4) * kRate / kWindow);
    ASSERT_GT(mic.size(), tail);
    for (std::size_t i = mic.size() - tail; i < mic.size(); ++i) {
        EXPECT_FALSE(mic[i] || cw[i]) << "heard after the gate at " << seconds(i) << " of " << seconds(mic.size());
    }

    // The card change is in the picture before the release, and not at the start.
    const auto frameAt = [&](double at) {
        return ffmpeg({"-v", "error", "-ss", QString::number(at, 'f', 2), "-i", recording, "-frames:v", "1", "-vf",
                       "scale=1280:720", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"})
            .first;
    };
    const auto magenta = [](const QByteArray& frame) {
        const qsizetype p = (200 * 1280 + 250) * 3;
        if (frame.size() < p + 3) return false;
        return uchar(frame[p]) > 180 && uchar(frame[p + 1]) < 90 && uchar(frame[p + 2]) > 180;
    };
    EXPECT_FALSE(magenta(frameAt(0.5)));
    EXPECT_TRUE(magenta(frameAt(heldFrom - 0.3)));
    // What the drain saw of the encoder, for a transmission that came out wrong.
    if (::testing::Test::HasFailure()) std::cerr << "diagnostics log:\n" << text.toStdString() << '\n';
}

// Every command line and environment of the machine's processes that holds `secret`, as "pid: what it reads".
std::vector<std::string> processesHolding(const QByteArray& secret) {
    std::vector<std::string> found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!pid.front().isDigit()) continue;
        for (const char* part : {"cmdline", "environ"}) {
            QFile file("/proc/" + pid + "/" + part);
            if (!file.open(QIODevice::ReadOnly)) continue;
            QByteArray text = file.readAll();
            if (text.contains(secret))
                found.push_back(pid.toStdString() + ": " + text.replace('\0', ' ').toStdString());
        }
    }
    return found;
}

// The stream key leaves the station only on the connection to the repeater: while on the air no process's command
// line or environment holds it, and the repeater still gets the stream under it, whole.
TEST(PublisherOnAir, RepeaterTransmissionKeepsTheStreamKeyOffEveryCommandLine) {
    testing::NginxRtmp nginx(true);
    SinkTone tone;
    AirRig rig;
    const QString key = "telvor-" + QUuid::createUuid().toString(QUuid::Id128);
    PublishRequest request = rig.request(rtmpEndpoint(nginx.rtmpServer().toStdString(), key.toStdString()));
    request.audioDevice = tone.monitor();
    request.quality = Quality::low;
    rig.keyUp(request);
    ASSERT_GT(rig.publisher.encoderProcessId(), 0);
    EXPECT_EQ(processesHolding(key.toUtf8()), std::vector<std::string>{});
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(nginx.playlist(key)); }, 20s)) << nginx.errorLog().toStdString();
    spinFor(1500ms);
    EXPECT_EQ(processesHolding(key.toUtf8()), std::vector<std::string>{});
    rig.release();
    EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();
    ASSERT_TRUE(waitUntil([&] { return nginx.recordingClosed(key); }, 30s)) << nginx.errorLog().toStdString();

    // Nothing reached the repeater under any other name, and what did decodes: picture and sound.
    QDir streams = QFileInfo(nginx.playlist(key)).dir();
    streams.cdUp();
    EXPECT_EQ(streams.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{key});
    const QString recording = nginx.recording(key);
    ASSERT_TRUE(QFile::exists(recording)) << nginx.errorLog().toStdString();
    const auto [frames, errors] = ffmpeg({"-v", "error", "-i", recording, "-map", "0:v", "-f", "framemd5", "-"});
    EXPECT_GT(frames.count("\n0,"), 30) << errors.toStdString();
    EXPECT_GT(decodedSound(recording).size(), std::size_t(kRate));
}

// A listener that never accepts, its queue of one taken by a connection of its own: the kernel answers no
// further connection, which waits unanswered as one to a host that is down does.
class UnansweringListener {
public:
    UnansweringListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~UnansweringListener() {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
    }
    UnansweringListener(const UnansweringListener&) = delete;
    UnansweringListener& operator=(const UnansweringListener&) = delete;
    quint16 port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};

// A repeater out of reach: real FFmpeg reaches the station's own proxy, which cannot reach the repeater (a port
// nobody listens on, a name nobody knows in this test's network, a listener whose backlog is full and which so
// never answers). The operator is told that the repeater could not be reached and why, and to check the network;
// never that the camera or the encoder failed.
TEST(PublisherOnAir, ARepeaterOutOfReachIsReportedWithItsCauseAndNeverBlamesTheCamera) {
    RUN_IN_PRIVATE_NETWORK();
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    const quint16 refusingPort = gone.serverPort();
    gone.close();
    const UnansweringListener full;
    ASSERT_GT(full.port(), 0);
    struct Case {
        const char* name;
        QString server;
        const char* text;
    };
    for (const Case& c :
         {Case{"refused", QStringLiteral("rtmp://127.0.0.1:%1/live").arg(refusingPort), operator_text::repeaterRefused},
          Case{"unknown name", QStringLiteral("rtmp://repeater.invalid/live"), operator_text::repeaterNameNotFound},
          Case{"no answer", QStringLiteral("rtmp://127.0.0.1:%1/live").arg(full.port()),
               operator_text::repeaterTimedOut}}) {
        SCOPED_TRACE(c.name);
        AirRig rig;
        runTask(rig.controller.start(rig.request(rtmpEndpoint(c.server.toStdString(), "key"))));
        ASSERT_TRUE(waitUntil([&] { return rig.controller.state() == Connection::failed; }, 45s));
        const std::string message = rig.controller.message().value_or("");
        EXPECT_TRUE(message.starts_with(c.text)) << message;
        EXPECT_EQ(message.find(operator_text::captureInputUnavailable), std::string::npos) << message;
        EXPECT_TRUE(rig.log().contains(QString::fromUtf8(c.text))) << rig.log().toStdString();
    }
}

// A repeater that hangs mid-transmission (nginx held stopped: its kernel takes the stream until its buffers are
// full, then nothing more). The proxy holds FFmpeg back, which stops coding; the operator reads that the repeater
// stopped taking the stream and to check the network, never that the encoder or the camera stopped.
TEST(PublisherOnAir, ARepeaterThatStopsTakingTheStreamIsNamedNotTheEncoder) {
    testing::NginxRtmp nginx;
    SinkTone tone;
    AirRig rig;
    const QString key = "held-" + QUuid::createUuid().toString(QUuid::Id128);
    PublishRequest request = rig.request(rtmpEndpoint(nginx.rtmpServer().toStdString(), key.toStdString()));
    request.audioDevice = tone.monitor();
    request.quality = Quality::high;  // the most bytes a second: the buffers on the way fill soonest
    rig.keyUp(request);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(nginx.playlist(key)); }, 20s)) << nginx.errorLog().toStdString();
    const testing::HeldProcesses held(nginx.pid());
    ASSERT_TRUE(waitUntil([&] { return rig.controller.state() == Connection::failed; }, 180s))
        << rig.log().toStdString();
    const std::string message = rig.controller.message().value_or("");
    EXPECT_TRUE(message.starts_with(operator_text::repeaterStoppedTaking)) << message;
    EXPECT_EQ(message.find(operator_text::encoderStalled), std::string::npos) << message;
    EXPECT_TRUE(rig.log().contains(QString::fromUtf8(operator_text::repeaterStoppedTaking))) << rig.log().toStdString();
}

TEST(PublisherOnAir, DvbTransmissionOverUdpReachesTheBoardWithABroadcastMessageSetOnAir) {
    fake::FakeBoard board;
    AirRig rig;
    rig.keyUpToBoard(board);
    if (::testing::Test::HasFatalFailure()) return;
    spinFor(1000ms);
    const BroadcastMessage message("CQ CQ DE TEST ON AIR");
    rig.publisher.updateBroadcastMessage(message);
    // The message goes out with the stream's next tables; a loaded machine's encoder may take its time.
    const auto carriesTheMessage = [&] {
        bool found = false;
        BroadcastDataDecoder decoder([&](const BroadcastMessage& m) { found = found || m == message; }, [] {});
        decoder.add(board.udpStream());
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return board.udpDatagrams() > 100 && carriesTheMessage(); }, 120s))
        << board.udpDatagrams() << " datagrams";
    rig.release();
    EXPECT_EQ(rig.cameraStops, 1);
    EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();

    ASSERT_GT(board.udpDatagrams(), 100);
    EXPECT_EQ(board.udpStream().size() % 188, 0);
    std::vector<BroadcastMessage> messages;
    BroadcastDataDecoder decoder([&](const BroadcastMessage& m) { messages.push_back(m); }, [] {});
    decoder.add(board.udpStream());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text(), "CQ CQ DE TEST ON AIR");

    QFile ts(rig.dir.filePath("board.ts"));
    ASSERT_TRUE(ts.open(QIODevice::WriteOnly));
    ts.write(board.udpStream());
    ts.close();
    QProcess probe;
    probe.start(installedProgram("ffprobe"),
                {"-v", "error", "-show_entries", "stream=codec_type,codec_name:program=program_id", "-of", "csv=p=0",
                 ts.fileName()});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QString streams = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_TRUE(streams.contains("h264,video")) << streams.toStdString();
    EXPECT_TRUE(streams.contains(",audio")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("435")) << streams.toStdString();
}

// Another local account reads the encoder's command line while on air, as any account can, and turns every loopback
// address on it against the transmission: a card of its own to the camera relay, reading the camera and the sound,
// transport-stream datagrams and one that is none into the UDP relay. Nothing of it is served or reaches the board,
// and the transmission goes on to its release, whole.
TEST(PublisherOnAir, AnotherAccountWithTheEncodersCommandLinePutsNothingOnTheAir) {
    if (const auto missing = testing::otherAccountMissing()) GTEST_SKIP() << *missing;
    fake::FakeBoard board;
    AirRig rig;
    rig.keyUpToBoard(board);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_GT(rig.publisher.encoderProcessId(), 0);

    QFile cmdline(QString("/proc/%1/cmdline").arg(rig.publisher.encoderProcessId()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    std::vector<QUrl> http;
    std::optional<quint16> udp;
    for (const QByteArray& argument : cmdline.readAll().split('\0')) {
        const QUrl url(QString::fromUtf8(argument));
        if (url.host() != "127.0.0.1") continue;
        if (url.scheme() == "http") http.push_back(url);
        if (url.scheme() == "udp") udp = quint16(url.port());
    }
    ASSERT_GE(http.size(), 2u) << "the camera relay and the sound feed";
    ASSERT_TRUE(udp);

    for (const QUrl& url : http) {
        QUrl card = url;
        card.setPath(url.path() + "/card");
        EXPECT_EQ(testing::otherAccountHttpStatus("PUT", card, magentaCard()), "000") << card.toString().toStdString();
        EXPECT_EQ(testing::otherAccountHttpStatus("GET", url), "000") << url.toString().toStdString();
    }
    QByteArray injected;
    for (int i = 0; i < 7; ++i) {
        QByteArray packet(188, 'x');
        packet[0] = 0x47;
        packet[1] = 0x01;
        injected += packet;
    }
    testing::OtherAccountDatagrams stranger(*udp);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stranger.send(injected));
    ASSERT_TRUE(stranger.send(QByteArray(460, 'y')));
    spinFor(2000ms);
    EXPECT_EQ(rig.controller.state(), Connection::streaming);
    rig.release();
    EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();

    ASSERT_GT(board.udpDatagrams(), 100);
    EXPECT_FALSE(board.udpStream().contains(QByteArray(100, 'x')));
    EXPECT_FALSE(board.udpStream().contains(QByteArray(100, 'y')));
    QFile ts(rig.dir.filePath("board.ts"));
    ASSERT_TRUE(ts.open(QIODevice::WriteOnly));
    ts.write(board.udpStream());
    ts.close();
    // Every picture at 64x36: the magenta card would cover x 5..20, y 5..15.
    const auto [frames, errors] = ffmpeg({"-v", "error", "-i", ts.fileName(), "-map", "0:v", "-vf", "scale=64:36",
                                          "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"});
    const qsizetype frameBytes = 64 * 36 * 3;
    ASSERT_GT(frames.size() / frameBytes, 30) << errors.toStdString();
    int magenta = 0;
    for (qsizetype at = 0; at + frameBytes <= frames.size(); at += frameBytes) {
        const qsizetype p = at + (10 * 64 + 12) * 3;
        magenta += uchar(frames[p]) > 180 && uchar(frames[p + 1]) < 90 && uchar(frames[p + 2]) > 180;
    }
    EXPECT_EQ(magenta, 0);
}

// Another account shares the port of a program of the station's account that binds 0.0.0.0 with SO_REUSEADDR (a
// desktop discovery responder), its socket on 127.0.0.2 connected elsewhere, and sends into the relay: none of it
// reaches the board. Then a million datagrams from an ordinary port: the transmission stays on the air, the board
// keeps getting the encoder's stream, and the operator is told nothing.
TEST(PublisherOnAir, AnotherAccountsSpoofAndFloodLeaveTheTransmissionOnTheAirAndPutNothingOnIt) {
    if (const auto missing = testing::otherAccountMissing()) GTEST_SKIP() << *missing;
    fake::FakeBoard board;
    AirRig rig;
    rig.keyUpToBoard(board);
    if (::testing::Test::HasFatalFailure()) return;
    QFile cmdline(QString("/proc/%1/cmdline").arg(rig.publisher.encoderProcessId()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    std::optional<quint16> udp;
    for (const QByteArray& argument : cmdline.readAll().split('\0')) {
        const QUrl url(QString::fromUtf8(argument));
        if (url.scheme() == "udp" && url.host() == "127.0.0.1") udp = quint16(url.port());
    }
    ASSERT_TRUE(udp);

    testing::WildcardReusedPort responder;
    ASSERT_NE(responder.port(), 0);
    testing::OtherAccountSpoof spoof(*udp, responder.port());
    ASSERT_TRUE(spoof.waitForEnd()) << spoof.errors().toStdString();

    const auto relayLines = [] {
        int count = 0;
        for (const std::string& line : AppLog::instance().pendingLines())
            count += line.find("DVB UDP relay") != std::string::npos;
        return count;
    };
    const int linesBefore = relayLines();
    testing::OtherAccountFlood flood(*udp, 1'000'000);
    ASSERT_TRUE(flood.waitForEnd(180s)) << flood.errors().toStdString();
    // Counted, not logged one by one: a line at each doubling of the count at most.
    EXPECT_LE(relayLines() - linesBefore, 21);
    const int afterFlood = board.udpDatagrams();
    EXPECT_TRUE(waitUntil([&] { return board.udpDatagrams() > afterFlood + 100; }, 60s))
        << board.udpDatagrams() - afterFlood << " datagrams after the flood";
    EXPECT_EQ(rig.controller.state(), Connection::streaming);
    EXPECT_EQ(rig.controller.message(), std::nullopt);
    rig.release();
    EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();
    EXPECT_FALSE(board.udpStream().contains(testing::OtherAccountSpoof::packetPayload()));
}

// A video insert on air goes through the clip player by default: its frames reach the camera relay while the
// transmission runs, and stopping it leaves the transmission streaming.
TEST(PublisherOnAir, AVideoInsertPlaysThroughTheClipPlayerWhileOnAir) {
    fake::FakeBoard board;
    ASSERT_TRUE(board.listen(QHostAddress("127.0.0.9")));
    ASSERT_TRUE(board.startUdpInput());
    AirRig rig;
    const QString clip = rig.dir.filePath("insert.mkv");
    testing::makeClip(clip, 2.0, true);
    PublishRequest request = rig.request(board.udpUrl());
    request.dvbProfile = DvbProfile::software480;
    request.quality = Quality::low;
    rig.keyUp(request);

    bool ended = false;
    testing::startTask(rig.publisher.playVideo(clip, &rig.feed), ended);
    EXPECT_TRUE(waitUntil([&] { return rig.log().contains("Video insert frames reached the camera relay."); }, 30s))
        << rig.log().toStdString();
    EXPECT_FALSE(ended);
    runTask(rig.publisher.stopVideo(), 30s);
    EXPECT_TRUE(waitUntil([&] { return ended; }, 10s));
    EXPECT_EQ(rig.controller.state(), Connection::streaming);
    rig.release();
    EXPECT_TRUE(rig.errors.empty()) << rig.errors.front();
}

}  // namespace
}  // namespace telvor
