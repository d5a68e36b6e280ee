// The desktop publisher against a misbehaving FFmpeg (the fake_ffmpeg fixture, found on PATH as "ffmpeg") and a
// stand-in camera relay on loopback that records every card upload and end request: start-up and streaming, the
// relaunch rules, every failure kind with its state and message, the release drain with its gate command and
// end request, the stop's escalation, the live controls and the diagnostics log.
#include "media/desktop_publisher.h"

#include "core/errors.h"
#include "core/loopback_http_server.h"
#include "core/repeater_endpoints.h"
#include "core/udp_socket.h"
#include "media/camera_feed.h"
#include "media/pcm_feed.h"
#include "request_fixtures.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"
#include "core/environment.h"
#include "core/operator_texts.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace telvor {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::spinFor;
using testing::startTask;
using testing::waitUntil;

struct RelayRequest {
    QByteArray method;
    QString path;
    QString query;
    QByteArray body;
};

// The camera relay's two requests as the publisher makes them: card uploads (204, or `cardStatus`) and the end.
class RelayStandIn {
public:
    RelayStandIn()
        : server_([this](const HttpRequest& request, HttpResponse* response) {
              requests.push_back({request.method, request.path, request.query.toString(), request.body});
              const int status = request.method == "PUT" ? (request.body == failingCard ? 500 : cardStatus) : 200;
              if (cardDelay.count() > 0 && request.method == "PUT") {
                  QPointer<HttpResponse> later(response);
                  QTimer::singleShot(cardDelay, [later, status] {
                      if (later) later->respond(status);
                  });
                  return;
              }
              response->respond(status);
          }) {
        server_.listen();
    }
    QUrl relay() const { return server_.url(QStringLiteral("/relaytoken")); }
    std::vector<RelayRequest> puts() const { return of("PUT"); }
    std::vector<RelayRequest> posts() const { return of("POST"); }

    std::vector<RelayRequest> requests;
    int cardStatus = 204;
    QByteArray failingCard;
    std::chrono::milliseconds cardDelay{0};

private:
    std::vector<RelayRequest> of(const QByteArray& method) const {
        std::vector<RelayRequest> found;
        for (const auto& r : requests) {
            if (r.method == method) found.push_back(r);
        }
        return found;
    }
    LoopbackHttpServer server_;
};

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

class FakeFfmpegPublisher : public ::testing::Test {
protected:
    void SetUp() override {
        path_.emplace(
            "PATH",
            (testing::buildDirectory() + "/tests/fixtures/fake_ffmpeg:" + qEnvironmentVariable("PATH")).toStdString());
        fakeLog_.emplace("TELVOR_FAKE_FFMPEG_LOG", dir_.filePath("fake.log").toStdString());
        diagnostics_.emplace("TELVOR_DIAGNOSTIC_DIR", dir_.filePath("diagnostics").toStdString());
        hang_.emplace("TELVOR_HANG_MS", "300");
    }
    void TearDown() override {
        if (publisher_) {
            if (!publisher_->tearingDown()) runTask(publisher_->dispose(), 20s);
            publisher_.reset();
        }
    }

    DesktopPublisher& make(DesktopPublisher::Options options = quick()) {
        publisher_ = std::make_unique<DesktopPublisher>(
            [this]() -> QCoro::Task<> {
                ++cameraStops_;
                co_return;
            },
            std::move(options));
        // What listeners hear: each connection the publisher settles in, and each new failure.
        QObject::connect(publisher_.get(), &Publisher::changed, [this] {
            const Connection c = publisher_->connection();
            if (events_.empty() || events_.back() != c) events_.push_back(c);
            const std::exception_ptr failure = publisher_->failure();
            if (failure && failure != lastFailure_) errors_.push_back(errorText(failure));
            lastFailure_ = failure;
        });
        return *publisher_;
    }
    static DesktopPublisher::Options quick() {
        DesktopPublisher::Options options;
        options.waitingForVideo = 300ms;
        options.hardwareFallback = 600ms;
        options.exitGrace = 500ms;
        options.drainPoll = 50ms;
        options.drainStall = 300ms;
        options.drainLimitBeyondHang = 5000ms;
        return options;
    }
    PublishRequest relayed() {
        PublishRequest request = testing::repeaterRequest();
        request.cameraRelay = relay_.relay();
        request.overlayPng = "card-0";
        return request;
    }
    // A DVB transmission over UDP to `board` on `host`, its camera through the relay stand-in.
    PublishRequest dvbOverUdp(const UdpSocket& board, const char* host = "127.0.0.1") {
        PublishRequest request = testing::dvbRequest(
            DvbProfile::software720, QString("udp://%1:%2").arg(host).arg(board.localPort()).toUtf8().constData());
        request.cameraRelay = relay_.relay();
        request.overlayPng = "card-0";
        return request;
    }
    void mode(const char* name) { mode_.emplace("TELVOR_FAKE_FFMPEG_MODE", name); }
    bool sawEvent(Connection c) const { return std::find(events_.begin(), events_.end(), c) != events_.end(); }
    QStringList fakeLog() const { return readLines(dir_.filePath("fake.log")); }
    QStringList launches() const { return fakeLog().filter(QRegularExpression("^launch ")); }
    QString diagnosticsLog() const {
        QFile file(dir_.filePath("diagnostics/last-ffmpeg.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    static QStringList readLines(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Every JSON event of the diagnostics log named `event`.
    std::vector<Json> logEvents(const std::string& event) const {
        std::vector<Json> found;
        for (const QString& line : diagnosticsLog().split('\n')) {
            if (!line.startsWith('{')) continue;
            const Json json = Json::parse(line.toStdString());
            if (json.value("event", "") == event) found.push_back(json);
        }
        return found;
    }

    QTemporaryDir dir_;
    std::optional<ScopedEnvironment> path_, fakeLog_, diagnostics_, hang_, mode_;
    RelayStandIn relay_;
    std::unique_ptr<DesktopPublisher> publisher_;
    std::vector<Connection> events_;
    std::vector<std::string> errors_;
    std::exception_ptr lastFailure_;
    int cameraStops_ = 0;
};

TEST_F(FakeFfmpegPublisher, StreamsAtTheFirstFrameAndDrainsThroughTheGateOnRelease) {
    mode("stream");
    auto& publisher = make();
    EXPECT_EQ(publisher.hangTime(), 300ms);
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return !events_.empty(); }));
    ASSERT_EQ(events_.front(), Connection::connecting);
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    ASSERT_EQ(relay_.puts().size(), 1u);
    EXPECT_EQ(relay_.puts()[0].body, "card-0");
    EXPECT_TRUE(relay_.puts()[0].path.endsWith("/relaytoken/card"));

    EXPECT_TRUE(runTask(publisher.setMicMuted(true)));
    EXPECT_TRUE(runTask(publisher.setMicMuted(false)));
    int resumed = 0;
    runTask(publisher.finish([&] { ++resumed; }), 20s);
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(publisher.connection(), Connection::idle);
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(cameraStops_, 0);  // only a DVB stop stops the camera

    const QStringList commands = fakeLog().filter(QRegularExpression("^stdin "));
    ASSERT_EQ(commands.size(), 3) << fakeLog().join('\n').toStdString();
    EXPECT_EQ(commands[0], "stdin cvolume@mic -1 volume 0");
    EXPECT_EQ(commands[1], "stdin cvolume@mic -1 volume 1");
    const QRegularExpression gate(R"(^stdin cvolume@gate -1 volume if\(gte\(t,(\d+)\.(\d{3})\),0,1\)$)");
    const auto m = gate.match(commands[2]);
    ASSERT_TRUE(m.hasMatch()) << commands[2].toStdString();
    // The end request carries the same instant in whole milliseconds, and the hang time as its hold.
    ASSERT_EQ(relay_.posts().size(), 1u);
    EXPECT_TRUE(relay_.posts()[0].path.endsWith("/relaytoken/end"));
    EXPECT_EQ(relay_.posts()[0].query, "at=" + m.captured(1) + m.captured(2) + "&hold=300");

    const QString log = diagnosticsLog();
    EXPECT_TRUE(
        log.contains("Pipeline: desktop-native-settings-v3-mkv-relay; quality=medium; dvbProfile=none; "
                     "encoder=software; lowLatency=false; repeaterLowLatency=false; camera=true; "
                     "capture=driver default; timing=shared-clock; micGainDb=0.0; spectrum=off\n"));
    EXPECT_TRUE(log.contains("PTT release: draining encoder (out_time_us="));
    EXPECT_TRUE(log.contains("Encoder finished exit=0 drain_ms="));
    EXPECT_TRUE(log.contains("quit_sent=false"));
    for (const char* phase : {"configuration_ready", "audio_support_ready", "camera_relay_ready", "encoder_launching",
                              "encoder_process_started", "inputs_opened", "first_video_frame", "streaming_confirmed"}) {
        EXPECT_TRUE(log.contains(QString("\"phase\":\"%1\"").arg(phase))) << phase;
    }
    EXPECT_FALSE(log.contains("streamkey"));
}

TEST_F(FakeFfmpegPublisher, AnEncoderThatStallsAfterTheReleaseIsAskedToQuitOnce) {
    mode("stall");
    auto& publisher = make();
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    runTask(publisher.finish([] {}), 20s);
    EXPECT_EQ(fakeLog().filter("stdin q").size(), 1);
    EXPECT_TRUE(diagnosticsLog().contains("Encoder output stalled after the release; asking it to quit"));
    EXPECT_TRUE(diagnosticsLog().contains("quit_sent=true"));
}

// The station closing just after a release: an encoder behind real time goes on coding what it holds long
// past the hang time, up to the drain's limit. Closing the push-to-talk controller ends the drain, and the
// encoder is stopped and finishes, instead of the close waiting for the limit.
TEST_F(FakeFfmpegPublisher, ClosingThePushToTalkControllerEndsAReleaseDrainThatWouldRunOn) {
    mode("backlog");
    DesktopPublisher::Options options = quick();
    options.drainLimitBeyondHang = 10min;
    auto& publisher = make(options);
    PttController ptt(&publisher, [](bool) -> QCoro::Task<> { co_return; });
    runTask(ptt.start(relayed()), 20s);
    ASSERT_TRUE(waitUntil([&] { return ptt.state() == Connection::streaming; }, 20s));
    runTask(ptt.stop(), 20s);
    ASSERT_TRUE(waitUntil([&] { return !fakeLog().filter("stdin cvolume@gate").isEmpty(); }));
    ASSERT_TRUE(ptt.teardownPending());
    runTask(ptt.close(), 20s);
    EXPECT_FALSE(ptt.teardownPending());
    EXPECT_FALSE(publisher.running());
    EXPECT_TRUE(diagnosticsLog().contains("Release drain ended early: the station closes"));
    EXPECT_TRUE(diagnosticsLog().contains("Encoder finished exit=null"));
}

// FFmpeg stopped during the release drain (frozen, or held back by a repeater that takes nothing more): its frame
// count stands still while the relay still holds the picture, and once seen stalled as long as on the air it is
// ended. The drain's clock never reaches the hang time here, so only the stall can end the drain.
TEST_F(FakeFfmpegPublisher, AnEncoderStoppedDuringTheReleaseDrainIsEndedOnceSeenStalled) {
    mode("stall");
    hang_.emplace("TELVOR_HANG_MS", "30000");
    const auto clock = std::make_shared<ManualClock>(Micros(1'000'000));
    DesktopPublisher::Options options = quick();
    options.clock = clock;
    options.encoderStall = 2000ms;
    auto& publisher = make(options);
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    const qint64 encoder = publisher.encoderProcessId();
    ASSERT_GT(encoder, 0);
    bool finished = false;
    startTask(publisher.finish([] {}), finished);
    ASSERT_TRUE(waitUntil([&] { return !fakeLog().filter("stdin cvolume@gate").isEmpty(); }));
    ASSERT_EQ(::kill(pid_t(encoder), SIGSTOP), 0);
    // Steps of the stall limit and a little more: five of them stay well below the hang time.
    for (int step = 0; step < 5 && !finished; ++step) {
        clock->advance(Micros(2'100'000));
        waitUntil([&] { return finished; }, 3s);
    }
    ASSERT_TRUE(finished) << diagnosticsLog().toStdString();
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(publisher.connection(), Connection::idle);
    EXPECT_TRUE(diagnosticsLog().contains("Encoder stalled during the release drain; ending it"));
    EXPECT_TRUE(fakeLog().filter("stdin q").isEmpty());
}

// An encoder far behind real time at the release (a loaded machine) still holds the end of the transmission, then
// codes the held picture, and ends by itself: the drain waits for it however long the clock runs meanwhile, as
// long as it codes, and never stops it before it has put that out, even when what it still holds is more than
// the drain's limit beyond the hang time. One that goes on coding is ended once it has coded the transmission up
// to the release, the hang time and the drain's limit beyond it, however little time the clock shows.
TEST_F(FakeFfmpegPublisher, AReleaseDrainWaitsForWhatAnEncoderBehindRealTimeStillCodes) {
    struct Case {
        const char* mode;
        std::chrono::milliseconds onAir;
        Micros clockRunsOn;
        const char* finished;
        const char* logged;
    };
    // With the hang time and the limit beyond it, 1.3 s of pictures, 39 frames. The "far-behind" encoder, at two
    // thirds of real time, is 40 frames behind after 4 s on the air and codes 60 after the release.
    for (const Case& c : {Case{"behind", 0ms, Micros(60'000'000), "Encoder finished exit=0 ", nullptr},
                          Case{"far-behind", 4000ms, Micros(60'000'000), "Encoder finished exit=0 ", nullptr},
                          Case{"backlog", 0ms, Micros(0), "Encoder finished exit=null ",
                               "Encoder coded the drain's limit after the release; ending it"}}) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        QFile::remove(dir_.filePath("fake.log"));
        const auto clock = std::make_shared<ManualClock>(Micros(1'000'000));
        DesktopPublisher::Options options = quick();
        options.clock = clock;
        options.drainLimitBeyondHang = 1000ms;
        // Only the drain's limit is asked here: the clock's jump is no stall.
        options.encoderStall = 1h;
        options.drainStall = 1h;
        auto& publisher = make(options);
        runTask(publisher.start(relayed()));
        ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
        // On the air for that long, by the real clock (the encoder codes meanwhile) and the publisher's own.
        spinFor(c.onAir);
        clock->advance(c.onAir);
        bool finished = false;
        startTask(publisher.finish([] {}), finished);
        ASSERT_TRUE(waitUntil([&] { return !fakeLog().filter("stdin cvolume@gate").isEmpty(); }));
        clock->advance(c.clockRunsOn);
        ASSERT_TRUE(waitUntil([&] { return finished; }, 30s)) << diagnosticsLog().toStdString();
        const QString log = diagnosticsLog();
        EXPECT_TRUE(log.contains(c.finished)) << log.toStdString();
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.toStdString();
        }
        EXPECT_TRUE(fakeLog().filter("stdin q").isEmpty());
        EXPECT_FALSE(publisher.running());
        publisher_.reset();
        events_.clear();
    }
}

// The drain's picture limit counts the transmission up to the release on the station's steady clock: the wall
// clock, which can be stepped back or forward meanwhile, has no say in it. Here the steady clock shows two seconds on
// the air and the wall clock next to nothing; with the hang time and the limit beyond it, 3.3 s of pictures.
TEST_F(FakeFfmpegPublisher, TheReleaseDrainsPictureLimitCountsTheTransmissionOnTheSteadyClock) {
    mode("backlog");
    const auto clock = std::make_shared<ManualClock>(Micros(1'000'000));
    DesktopPublisher::Options options = quick();
    options.clock = clock;
    options.drainLimitBeyondHang = 1000ms;
    options.encoderStall = 1h;
    options.drainStall = 1h;
    auto& publisher = make(options);
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    clock->advance(Micros(2'000'000));
    runTask(publisher.finish([] {}), 60s);
    const QString log = diagnosticsLog();
    EXPECT_TRUE(log.contains("Encoder coded the drain's limit after the release; ending it")) << log.toStdString();
    EXPECT_TRUE(log.contains(" frame_limit=99 ")) << log.toStdString();
    EXPECT_FALSE(publisher.running());
}

TEST_F(FakeFfmpegPublisher, WithoutTheRelayCardsGoToStandardInputAndControlsAreRefused) {
    mode("stream");
    auto& publisher = make();
    PublishRequest request = relayed();
    request.camera = false;
    runTask(publisher.start(request));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    EXPECT_FALSE(runTask(publisher.setMicMuted(true)));
    EXPECT_THROW(runTask(publisher.playVideo("clip.mp4", nullptr)), MediaFailure);
    runTask(publisher.updateOverlay("card-1"));
    // Standard input carries the cards : the newest from
    // the next tick on.
    ASSERT_TRUE(waitUntil([&] { return fakeLog().join(QChar(10)).contains("card-1"); }, 3s));
    int resumed = 0;
    runTask(publisher.finish([&] { ++resumed; }), 10s);
    EXPECT_EQ(resumed, 0);  // no drain, no gate
    EXPECT_TRUE(relay_.requests.empty());
    EXPECT_TRUE(fakeLog().filter("stdin cvolume").isEmpty());
}

TEST_F(FakeFfmpegPublisher, CardUploadsKeepTheirOrderAndAFailedOneDoesNotBlockTheNext) {
    mode("stream");
    auto& publisher = make();
    runTask(publisher.start(relayed()));
    relay_.failingCard = "card-2";
    relay_.cardDelay = 50ms;
    bool firstDone = false, thirdDone = false;
    startTask(publisher.updateOverlay("card-1"), firstDone);
    std::string secondError;
    spawn([](DesktopPublisher* p, std::string* error) -> QCoro::Task<> {
        try {
            co_await p->updateOverlay("card-2");
        } catch (const MediaFailure& e) {
            *error = e.what();
        }
    }(&publisher, &secondError));
    startTask(publisher.updateOverlay("card-3"), thirdDone);
    ASSERT_TRUE(waitUntil([&] { return firstDone && thirdDone; }));
    EXPECT_EQ(secondError, "Could not prepare broadcast media.");
    const auto puts = relay_.puts();
    ASSERT_EQ(puts.size(), 4u);
    EXPECT_EQ(puts[1].body, "card-1");
    EXPECT_EQ(puts[2].body, "card-2");
    EXPECT_EQ(puts[3].body, "card-3");
}

TEST_F(FakeFfmpegPublisher, AFirstCardAnsweredWith200FailsTheStart) {
    mode("stream");
    relay_.cardStatus = 200;
    auto& publisher = make();
    try {
        runTask(publisher.start(relayed()));
        FAIL() << "the start went on";
    } catch (const MediaFailure& e) {
        EXPECT_STREQ(e.what(), "Could not prepare broadcast media.");
    }
    EXPECT_TRUE(launches().isEmpty());
    runTask(publisher.stop());
    EXPECT_EQ(publisher.connection(), Connection::idle);
}

struct FailureCase {
    const char* mode;
    const char* message;  // how the error event begins
    const char* exitLine;
    const char* firstError;
};

TEST_F(FakeFfmpegPublisher, EveryEarlyEndIsAnErrorEventWithTheExitAndTheReducedLines) {
    const FailureCase cases[] = {
        {"early-exit", "Capture permission denied. Enable camera/microphone access in system privacy settings.",
         "Encoder exit=1 ", "First error: Permission denied; Error opening an input; source=microphone"},
        {"refused", operator_text::repeaterRefused, "Encoder exit=1 ", "First error: Connection refused"},
        {"garbage", "Encoder or RTMP connection failed. Check FFmpeg, devices, and server settings.", "Encoder exit=3 ",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        events_.clear();
        errors_.clear();
        auto& publisher = make();
        runTask(publisher.start(relayed()));
        ASSERT_TRUE(waitUntil([&] { return !errors_.empty(); }));
        const std::string& error = errors_.front();
        EXPECT_TRUE(error.starts_with(c.message)) << error;
        EXPECT_NE(error.find("\n" + std::string(c.exitLine)), std::string::npos) << error;
        if (c.firstError) {
            EXPECT_NE(error.find(std::string("\n") + c.firstError + "\n"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error.find("First error: "), std::string::npos) << error;
        }
        EXPECT_NE(error.find("\nRedacted log: "), std::string::npos);
        // Lines that say nothing recognisable fold into one.
        const std::string unrecognized = "[Unrecognized diagnostic details omitted]";
        const auto first = error.find(unrecognized);
        if (first != std::string::npos) {
            EXPECT_EQ(error.find(unrecognized, first + 1), std::string::npos) << error;
        }
        EXPECT_EQ(error.find("streamkey"), std::string::npos);
        EXPECT_FALSE(sawEvent(Connection::streaming));
        // Failed, but the process stays recorded until the stop.
        EXPECT_THROW(runTask(publisher.start(relayed())), StateError);
        runTask(publisher.stop());
        EXPECT_EQ(publisher.connection(), Connection::idle);
        EXPECT_FALSE(diagnosticsLog().contains("streamkey"));
        publisher_.reset();
    }
}

TEST_F(FakeFfmpegPublisher, NoFirstFrameRecordsTheWaitingPhaseAndNeverStreams) {
    mode("no-frame");
    auto& publisher = make();
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return diagnosticsLog().contains("\"phase\":\"encoder_waiting_for_video\""); }));
    // The first progress line opens the inputs; on a loaded machine that may come after the waiting phase.
    ASSERT_TRUE(waitUntil([&] { return diagnosticsLog().contains("\"phase\":\"inputs_opened\""); }));
    EXPECT_TRUE(publisher.lastStartupPhase() == "FFmpeg is running; no encoded video has been reported" ||
                publisher.lastStartupPhase() == "camera, microphone and output opened; encoding started");
    spinFor(200ms);
    EXPECT_FALSE(sawEvent(Connection::streaming));
    EXPECT_EQ(
        publisher.startupTimeoutDetail(),
        "No specific FFmpeg error was recognized. Review the redacted last-ffmpeg.log in the app support folder.");
    runTask(publisher.stop());
}

struct StallCase {
    const char* name;
    const char* mode;
    int signal;  // sent to the encoder once it streams; 0 for none
};

class EncoderStall : public FakeFfmpegPublisher, public ::testing::WithParamInterface<StallCase> {};

// Once video flowed, a frame count that stands still is a stalled encoder: stopped (no progress lines at all) or
// starved (progress lines with the same count). It fails the transmission and is killed.
TEST_P(EncoderStall, FailsTheTransmissionWithItsTextAndKillsTheEncoder) {
    const StallCase& c = GetParam();
    mode(c.mode);
    DesktopPublisher::Options options = quick();
    options.encoderStall = 500ms;
    auto& publisher = make(options);
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    const qint64 encoder = publisher.encoderProcessId();
    ASSERT_GT(encoder, 0);
    if (c.signal) {
        ASSERT_EQ(::kill(pid_t(encoder), c.signal), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return !errors_.empty(); }, 20s));
    EXPECT_EQ(errors_.front(), operator_text::encoderStalled);
    const std::vector<Json> stalled = logEvents("encoder_stalled");
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_GT(stalled[0]["frame"].get<int>(), 0);
    // Killed, also when stopped: nothing is left running behind the failure.
    EXPECT_TRUE(waitUntil([&] { return testing::processGone(encoder); }, 10s));
    runTask(publisher.stop());
    EXPECT_FALSE(publisher.running());
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderStall,
                         ::testing::Values(StallCase{"Stopped", "stream", SIGSTOP}, StallCase{"Starved", "starved", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An encoder whose count keeps rising, however slowly its lines come, or that never reported a frame, is left alone.
TEST_F(FakeFfmpegPublisher, AnEncoderThatKeepsCodingOrNeverStartedIsNotStalled) {
    for (const char* name : {"stream", "no-frame"}) {
        mode(name);
        DesktopPublisher::Options options = quick();
        options.encoderStall = 500ms;
        auto& publisher = make(options);
        runTask(publisher.start(relayed()));
        ASSERT_TRUE(waitUntil([&] { return diagnosticsLog().contains("\"phase\":\"inputs_opened\""); })) << name;
        spinFor(1500ms);
        EXPECT_TRUE(errors_.empty()) << name << ": " << (errors_.empty() ? "" : errors_.front());
        EXPECT_TRUE(publisher.running()) << name;
        runTask(publisher.dispose(), 20s);
        publisher_.reset();
        events_.clear();
    }
}

TEST_F(FakeFfmpegPublisher, AHangingEncoderIsKilledAfterTheTerminationGraceAndLeavesNoProcess) {
    mode("hang");
    auto& publisher = make();
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return fakeLog().contains("hanging"); }));  // it ignores SIGTERM from here on
    const qint64 pid = publisher.encoderProcessId();
    ASSERT_GT(pid, 0);
    QElapsedTimer clock;
    clock.start();
    runTask(publisher.stop());
    EXPECT_GE(clock.elapsed(), 450);  // the termination signal was ignored for the whole grace
    EXPECT_TRUE(waitUntil([&] { return testing::processGone(pid); }, 3s));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(publisher.connection(), Connection::idle);
}

TEST_F(FakeFfmpegPublisher, AnNvencEncoderWithoutProgressIsRelaunchedWithSoftwareEncoding) {
    mode("nvenc-hang");
    auto& publisher = make();
    PublishRequest request = relayed();
    request.repeaterEncoder = DvbEncoder::nvenc;
    runTask(publisher.start(request));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    const QStringList launched = launches();
    ASSERT_EQ(launched.size(), 2);
    EXPECT_TRUE(launched[0].contains(" h264_nvenc "));
    EXPECT_TRUE(launched[1].contains(" libx264 "));
    const auto fallback = logEvents("hardware_encoder_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]["reason"], "no_first_frame");
    EXPECT_TRUE(diagnosticsLog().contains("relaunching FFmpeg with software encoding"));
    EXPECT_TRUE(errors_.empty());
    runTask(publisher.stop());

    // The same transmission as DVB is never relaunched.
    PublishRequest dvb = testing::dvbRequest(DvbProfile::nvidia720, "rtmp://127.0.0.1:1/live/k");
    dvb.cameraRelay = relay_.relay();
    dvb.overlayPng = "card-0";
    events_.clear();
    runTask(publisher.start(dvb));
    spinFor(1000ms);
    EXPECT_EQ(launches().size(), 3);
    runTask(publisher.stop());
}

// A relaunched FFmpeg reaches the repeater too: each launch publishes through a proxy of its own, which takes its
// FFmpeg's connection while the proxy of the launch before has had one already.
TEST_F(FakeFfmpegPublisher, ARelaunchedEncoderReachesTheRepeaterThroughAProxyOfItsOwn) {
    mode("nvenc-hang");
    QTcpServer repeater;
    ASSERT_TRUE(repeater.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&repeater, &QTcpServer::newConnection, [&] {
        while (repeater.hasPendingConnections()) {
            repeater.nextPendingConnection()->setParent(&repeater);
            ++connections;
        }
    });
    auto& publisher = make();
    PublishRequest request = relayed();
    request.repeaterEncoder = DvbEncoder::nvenc;
    request.endpoint =
        rtmpEndpoint(QStringLiteral("rtmp://127.0.0.1:%1/live").arg(repeater.serverPort()).toStdString(), "streamkey");
    const auto output = [&](int launch) { return QUrl(launches()[launch].section(' ', -1)); };
    runTask(publisher.start(request));
    ASSERT_TRUE(waitUntil([&] { return launches().size() == 1; }));
    QTcpSocket first;  // the first FFmpeg's connection
    first.connectToHost(QHostAddress::LocalHost, quint16(output(0).port()));
    ASSERT_TRUE(waitUntil([&] { return connections == 1; }));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    ASSERT_EQ(launches().size(), 2);
    EXPECT_NE(output(1), output(0));
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, quint16(output(1).port()));
    EXPECT_TRUE(waitUntil([&] { return connections == 2; }));
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    runTask(publisher.stop());
}

TEST_F(FakeFfmpegPublisher, ARejectedMicrophoneBufferIsRetriedOnceWithTheDriverDefault) {
    mode("buffer-reject");
    auto& publisher = make();
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    ASSERT_EQ(launches().size(), 2);
    EXPECT_FALSE(launches()[1].contains(" -fragment_size "));
    const auto failures = logEvents("startup_failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].dump(), Json({{"timestamp", failures[0]["timestamp"]},
                                        {"event", "startup_failure"},
                                        {"kind", "audio_buffer_rejected"},
                                        {"phase", "microphone_open"},
                                        {"attempt", "requested_buffer"},
                                        {"retry", "driver_default_buffer"}})
                                      .dump());
    EXPECT_EQ(logEvents("audio_buffer_fallback").size(), 1u);
    EXPECT_TRUE(diagnosticsLog().contains("relaunching FFmpeg with the driver-default microphone buffer"));
    runTask(publisher.stop());

    mode("buffer-reject-always");
    events_.clear();
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return !errors_.empty(); }));
    EXPECT_EQ(launches().size(), 4);
    EXPECT_TRUE(errors_.front().starts_with(
        "Microphone could not start. Close other apps using it, reconnect it, or choose it again in Settings."))
        << errors_.front();
    const auto again = logEvents("startup_failure");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]["attempt"], "driver_default_buffer");
    EXPECT_EQ(again[1]["retry"], "none");
    runTask(publisher.stop());
}

// A release that arrives while the relaunch's FFmpeg is being started: the relaunch ends with its process, so
// the teardown does not wait out the termination grace for its diagnostics.
TEST_F(FakeFfmpegPublisher, AReleaseDuringARelaunchDoesNotWaitForTheGrace) {
    mode("buffer-reject");
    auto options = quick();
    options.exitGrace = 120s;
    int programs = 0;
    bool stopped = false;
    options.program = [&] {
        if (++programs == 2) startTask(publisher_->stop(), stopped);
        return testing::fixtureProgram("fake_ffmpeg", "ffmpeg");
    };
    auto& publisher = make(options);
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return programs == 2; }));
    ASSERT_TRUE(waitUntil([&] { return stopped; }, 30s)) << "the release waited for the grace";
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(publisher.connection(), Connection::idle);
    // Listeners hear of the end from a later turn of the loop.
    EXPECT_TRUE(waitUntil([&] { return events_.back() == Connection::idle; }, 5s));
}

// A broadcast message set while the UDP relay still looks up the board is carried once the relay runs.
TEST_F(FakeFfmpegPublisher, ABroadcastMessageSetWhileTheRelayStartsReachesIt) {
    mode("stream");
    auto board = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    auto& publisher = make();
    const PublishRequest request = dvbOverUdp(*board, "localhost");
    bool started = false;
    startTask(publisher.start(request), started);
    ASSERT_FALSE(started) << "the board's name is looked up on the loop";
    const BroadcastMessage message("CQ DE TEST");
    publisher.updateBroadcastMessage(message);
    ASSERT_TRUE(waitUntil([&] { return started; }));
    ASSERT_TRUE(publisher.running());
    EXPECT_EQ(publisher.relayMessage(), message);
    runTask(publisher.stop());
}

// Over UDP a held board output keeps the transmission connecting though video flows: the board has not accepted it.
TEST_F(FakeFfmpegPublisher, AHeldBoardOutputStreamsOnlyOnceItIsOpened) {
    mode("stream");
    auto board = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    auto& publisher = make();
    const PublishRequest request = dvbOverUdp(*board);
    publisher.holdBoardOutput();
    runTask(publisher.start(request));
    ASSERT_TRUE(waitUntil([&] { return publisher.streamingConfirmed(); }));
    spinFor(200ms);
    EXPECT_EQ(publisher.connection(), Connection::connecting);
    EXPECT_FALSE(sawEvent(Connection::streaming));
    publisher.openBoardOutput();
    EXPECT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    EXPECT_EQ(publisher.connection(), Connection::streaming);
    runTask(publisher.stop());
}

// Destroying the publisher without dispose while an insert plays ends the insert with it.
TEST_F(FakeFfmpegPublisher, DestroyingThePublisherEndsAPlayingInsert) {
    mode("stream");
    struct Insert final : VideoInsertPlayer {
        std::shared_ptr<SharedPromise<>> ended = std::make_shared<SharedPromise<>>();
        bool* destroyed;
        explicit Insert(bool* flag) : destroyed(flag) {}
        ~Insert() override {
            *destroyed = true;
            ended->resolve();
        }
        QCoro::Task<> play() override {
            return [](std::shared_ptr<SharedPromise<>> end) -> QCoro::Task<> {
                const SharedResult<> result = end->result();
                co_await result;
            }(ended);
        }
        QCoro::Task<> stop() override {
            ended->resolve();
            co_return;
        }
    };
    bool destroyed = false;
    auto options = quick();
    options.insertPlayers = [&](PcmFeed&, CameraFeed&, std::function<void()>, QString) {
        return std::make_unique<Insert>(&destroyed);
    };
    auto& publisher = make(options);
    CameraFeed camera;
    runTask(publisher.start(relayed()));
    bool played = false;
    startTask(publisher.playVideo("insert.mkv", &camera), played);
    ASSERT_FALSE(played);
    publisher_.reset();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(waitUntil([&] { return played; }));
}

TEST_F(FakeFfmpegPublisher, AMissingFfmpegFailsTheStartAndAStopCleansUp) {
    auto options = quick();
    options.program = [] { return QStringLiteral("/nonexistent/ffmpeg"); };
    auto& publisher = make(options);
    try {
        runTask(publisher.start(relayed()));
        FAIL() << "started";
    } catch (const MediaFailure& e) {
        EXPECT_STREQ(e.what(), "FFmpeg could not launch. Install FFmpeg with libx264, AAC, and capture support.");
    }
    runTask(publisher.stop());
    EXPECT_EQ(publisher.connection(), Connection::idle);
    EXPECT_FALSE(publisher.audioFeed().isRunning());
}

TEST_F(FakeFfmpegPublisher, AStopDuringTheFirstCardUploadLeavesNothingRunning) {
    mode("stream");
    relay_.cardDelay = 300ms;
    auto& publisher = make();
    bool started = false;
    startTask(publisher.start(relayed()), started);
    ASSERT_TRUE(waitUntil([&] { return !relay_.puts().empty(); }));
    bool stopped = false;
    startTask(publisher.stop(), stopped);
    EXPECT_THROW(runTask(publisher.stop()), StateError);  // one teardown at a time
    ASSERT_TRUE(waitUntil([&] { return started && stopped; }));
    spinFor(300ms);
    EXPECT_TRUE(launches().isEmpty());
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(publisher.connection(), Connection::idle);
    EXPECT_FALSE(sawEvent(Connection::streaming));
}

TEST_F(FakeFfmpegPublisher, ADvbReleaseKillsAtOnceStopsTheCameraAndNeverDrains) {
    mode("stream");
    auto board = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    auto& publisher = make();
    const PublishRequest request = dvbOverUdp(*board);
    runTask(publisher.start(request));
    ASSERT_TRUE(waitUntil([&] { return sawEvent(Connection::streaming); }));
    // The encoder writes to the relay's loopback port, not to the board.
    EXPECT_FALSE(launches()[0].contains(QString(":%1").arg(board->localPort())));
    int resumed = 0;
    QElapsedTimer clock;
    clock.start();
    runTask(publisher.finish([&] { ++resumed; }));
    EXPECT_LT(clock.elapsed(), 400);  // the forced kill needs no grace
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(cameraStops_, 1);
    EXPECT_TRUE(fakeLog().filter("stdin c").isEmpty());
    EXPECT_TRUE(relay_.posts().empty());
}

TEST_F(FakeFfmpegPublisher, VerboseDiagnosticsKeepTheStreamKeyOutOfTheLog) {
    mode("refused");
    const ScopedEnvironment verbose("TELVOR_VERBOSE_DIAGNOSTICS", "1");
    auto& publisher = make();
    runTask(publisher.start(relayed()));
    ASSERT_TRUE(waitUntil([&] { return !errors_.empty(); }));
    runTask(publisher.stop());
    const QString log = diagnosticsLog();
    EXPECT_TRUE(log.contains(" command: ")) << log.toStdString();
    // FFmpeg names the proxy it publishes to, on loopback.
    EXPECT_TRUE(log.contains(" ffmpeg: [media endpoint] Connection refused")) << log.toStdString();
    EXPECT_FALSE(log.contains("streamkey"));
    // Nor did FFmpeg get the key: its command line names the repeater's proxy and a placeholder.
    ASSERT_EQ(launches().size(), 1);
    EXPECT_FALSE(launches()[0].contains("streamkey")) << launches()[0].toStdString();
    EXPECT_TRUE(launches()[0].contains(" rtmp://127.0.0.1:")) << launches()[0].toStdString();
}

}  // namespace
}  // namespace telvor
