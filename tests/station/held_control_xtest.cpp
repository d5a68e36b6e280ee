// The push-to-talk control on the real screen: the station's screen on a display of the test's own under
// openbox (the test runs again in a process that draws there), held by the pointer and by Space and Enter
// through XTest as an operator holds them, with real FFmpeg on the air to the fake board. The windows the
// station opens by itself while the control is held (a received message, a message toast, the
// last-transmission panel, a task manager's window, an update found meanwhile) leave the hold alone and take
// a click afterwards; a key held with the server's auto-repeat while the loop is kept busy keys up once and
// lets go once; the control has the focus from the first show and takes it back after a click on the
// picture; a tap's latch shows on the control. A control that takes no press says why, and the screen says what
// the station does while the last transmission ends and while it closes. In repeater mode the control is a
// toggle that acts at the press of the pointer, Space or Enter, and keeps the focus through a failure. A
// transmission still connecting (a slow repeater, a slow board) is ended by the next click. The full-screen
// view says what is on the air and gives the keys back to the control. Screenshots of the whole display go to
// the artefacts.
#include "transmit_rig.h"

#include "platform/x11_keyboard.h"
#include "services/update_checker.h"
#include "services/update_prompt.h"
#include "station/dvb_channel_buttons.h"
#include "station/last_transmission_panel.h"
#include "station/ptt_button.h"
#include "station/station_screen_model.h"

#include "core/repeater_endpoints.h"
#include "support/nginx_rtmp.h"

#include "support/private_display.h"
#include "support/update_manifests.h"
#include "support/xcb_window.h"
#include "support/xtest_input.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

constexpr xcb_keysym_t heldSpaceKey = 0x20;
constexpr xcb_keysym_t heldReturnKey = 0xff0d;
constexpr xcb_keysym_t heldTabKey = 0xff09;

// The visible top-level widget of this name, or null.
QWidget* shownWindowNamed(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible()) return w;
    }
    return nullptr;
}

bool exposed(QWidget* w) { return w && w->windowHandle() && w->windowHandle()->isExposed(); }

// Counts the presses and releases of Space and Enter that reach a widget from the window system.
class HeldKeyCounter : public QObject {
public:
    int presses = 0;
    int releases = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return) {
                if (event->type() == QEvent::KeyPress) ++presses;
                if (event->type() == QEvent::KeyRelease) ++releases;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

int largestChannelGap(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The glow around a circle of `radius` at `centre` of a screenshot: the same at the same distance from the
// circle straight up and down and on the four diagonals (a glow clipped to a square, or one that kept an
// older look beyond the button's own square, differs between them), there 4 px out, and gone 24 px out.
void expectRoundGlow(const QImage& shot, QPoint centre, int radius, const char* what) {
    const auto at = [&](double d, double dx, double dy) {
        const double r = radius + d;
        return shot.pixelColor(centre + QPoint(int(std::lround(r * dx)), int(std::lround(r * dy))));
    };
    const double h = std::sqrt(0.5);
    const std::vector<std::pair<double, double>> directions{{0, -1}, {0, 1}, {h, h}, {h, -h}, {-h, h}, {-h, -h}};
    const QColor background = at(30, h, -h);
    for (const double d : {4.0, 10.0, 16.0, 24.0}) {
        const QColor first = at(d, 0, -1);
        for (const auto& [dx, dy] : directions) {
            const QColor c = at(d, dx, dy);
            EXPECT_LE(largestChannelGap(c, first), 8)
                << what << ": " << d << " px out at (" << dx << ", " << dy << ") " << c.name().toStdString()
                << " against " << first.name().toStdString();
            if (d <= 4) {
                EXPECT_GE(largestChannelGap(c, background), 15) << what << ": no glow " << d << " px out";
            }
            if (d >= 24) {
                EXPECT_LE(largestChannelGap(c, background), 3) << what << ": a glow " << d << " px out";
            }
        }
    }
}

// A release manifest of a newer version, once `gate` opens.
QCoro::Task<UpdateHttpResponse> manifestOnceOpened(std::shared_ptr<SharedPromise<>> gate,
                                                   std::shared_ptr<bool> answered) {
    co_await gate->result();
    *answered = true;
    co_return UpdateHttpResponse{200, manifestText("1.4.0", 27), std::nullopt};
}

// The station's update question, once `gate` opens.
QCoro::Task<> promptOnceOpened(std::shared_ptr<SharedPromise<>> gate, QPointer<QWidget> context,
                               UpdateCheckResult result, UpdateChecker checker, UpdateInstallStep install) {
    co_await gate->result();
    if (!context) co_return;
    auto showing = showUpdatePrompt(context, std::move(result), std::move(checker), std::move(install));
    co_await std::move(showing);
}

class HeldControl : public ::testing::Test, public TransmitRig {
protected:
    void TearDown() override {
        if (screen) {
            // Whatever a failed check left: the pointer and the keys up, the board's window gone.
            input.release();
            input.keyUp(heldSpaceKey);
            input.keyUp(heldReturnKey);
        }
        end(screen);
    }

    // The station's screen on this display over the board with its UDP input: loaded, the camera's picture
    // shown and the control taking presses. The hold times are real.
    // `settings` go after the rig's; without `cameraPicture` the camera is not waited for, nor the control.
    void open(StationControllerOptions o, std::vector<PreferenceWrite> settings = {}, bool cameraPicture = true) {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(startBoard());
        writeSettings(std::move(settings));
        o.clock = steadyClock();
        screen = startScreen(std::move(o), cameraPicture);
        ASSERT_TRUE(screen);
        window = static_cast<xcb_window_t>(screen->winId());
        hold = screen->findChild<DvbPttControl*>(QStringLiteral("dvb-ptt-control"));
        button = screen->findChild<PttButton*>(QStringLiteral("ptt-button"));
        ASSERT_NE(hold, nullptr);
        ASSERT_NE(button, nullptr);
        if (cameraPicture) {
            ASSERT_TRUE(
                waitUntil([&] { return r().settings.dvbtMode ? hold->controlEnabled() : button->isEnabled(); }, 30s));
        }
    }

    StationController& station() { return screen->controller(); }
    const StationRecord& r() { return screen->controller().record(); }
    // A widget's middle in the window's coordinates.
    QPoint middleOf(QWidget* w) const { return w->mapTo(w->window(), w->rect().center()); }
    bool onAirOrLetGo() { return r().ptt->state() == Connection::streaming || !r().pttPressed; }
    // What the transmission shows, for a failure's message.
    std::string transmission() {
        const StationRecord& s = r();
        return "state " + connectionLabel(s.ptt->state()).toStdString() + (s.pttPressed ? ", pressed" : "") +
               (s.pttLatched ? ", latched" : "") + (s.preparingTx ? ", preparing" : "") +
               ", message: " + s.ptt->message().value_or(s.message.value_or("none")) +
               (s.cameraFeed->previewFrame() ? ", camera picture" : ", no camera picture") +
               (s.cameraFeed->error() ? ", camera error " + s.cameraFeed->error()->toStdString() : std::string()) +
               ", starts " + std::to_string(starts()) + ", stops " + std::to_string(stops());
    }
    bool focusOnControl() const { return QApplication::activeWindow() == screen.get() && hold->hasFocus(); }
    // Where the keyboard is, for a failure's message.
    static std::string keyboardAt() {
        const QWidget* active = QApplication::activeWindow();
        const QWidget* focus = QApplication::focusWidget();
        return "active window " + (active ? active->objectName().toStdString() : std::string("none")) + ", focus " +
               (focus ? focus->objectName().toStdString() + " (" + focus->metaObject()->className() + ")"
                      : std::string("none"));
    }

    bool viewable(xcb_window_t w) {
        auto* reply =
            xcb_get_window_attributes_reply(x.connection(), xcb_get_window_attributes(x.connection(), w), nullptr);
        const bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return shown;
    }
    xcb_window_t activeX11Window() {
        const auto active = x.cardinals(x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        return active.empty() ? 0 : active.front();
    }

    // The whole display as the screen shows it, kept as the artefact `name`.png.
    QImage shoot(const QString& name) {
        const auto size = x.size(x.root());
        if (!size) return {};
        QImage shot(size->first, size->second, QImage::Format_RGB32);
        for (int top = 0; top < shot.height(); top += 100) {
            const int rows = std::min(100, shot.height() - top);
            const auto strip = x.pixels(x.root(), 0, top, shot.width(), rows);
            if (strip.size() != std::size_t(shot.width()) * rows * 4) return {};
            for (int row = 0; row < rows; ++row)
                std::memcpy(shot.scanLine(top + row), strip.data() + std::size_t(row) * shot.width() * 4,
                            std::size_t(shot.width()) * 4);
        }
        shot.save(artefactPath(name + ".png"));
        return shot;
    }

    // What the transmit slot and the alerts line say.
    QString transmitShown() {
        const auto* slot = screen->findChild<StatusSlot*>(QStringLiteral("transmit-status"));
        return slot && slot->spec().value ? slot->spec().value->text() : QString();
    }
    QString alertsShown() {
        const auto* line = screen->findChild<AlertsLine*>(QStringLiteral("alerts-line"));
        return line ? line->text() : QString();
    }
    // The alerts line on the display itself shows orange text: the window was painted with what it holds.
    bool alertsPainted() {
        auto* line = screen->findChild<AlertsLine*>(QStringLiteral("alerts-line"));
        if (!line || !line->isVisible()) return false;
        const QPoint topLeft = line->mapTo(screen.get(), QPoint(0, 0));
        const auto at = x.toRoot(window, topLeft.x(), topLeft.y());
        if (!at) return false;
        const auto strip = x.pixels(x.root(), at->first, at->second, line->width(), line->height());
        for (std::size_t i = 0; i + 3 < strip.size(); i += 4) {
            const QColor c(strip[i + 2], strip[i + 1], strip[i]);  // BGRX
            if (c.red() > 180 && c.green() > 90 && c.green() < 200 && c.blue() < 110) return true;
        }
        return false;
    }
    // The tooltip shown once the pointer rests on the middle of `w`, or empty when none comes.
    QString tooltipOver(QWidget* w) {
        const QPoint p = middleOf(w);
        input.moveTo(window, p.x() + 3, p.y() + 3);
        spinFor(50ms);
        input.moveTo(window, p.x(), p.y());
        waitUntil([&] { return QToolTip::isVisible(); }, 10s);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    // Clicks the middle of a widget of another top-level window of this program.
    bool clickOn(QWidget* w) {
        const QPoint p = middleOf(w);
        return input.click(static_cast<xcb_window_t>(w->window()->winId()), p.x(), p.y());
    }

    std::unique_ptr<StationScreen> screen;
    DvbPttControl* hold = nullptr;
    PttButton* button = nullptr;
    XcbClient x;
    XTestInput input{x};
    xcb_window_t window = 0;
};

TEST_F(HeldControl, KeepsItsHoldWhileTheStationOpensItsOwnWindowsWhichTakeAClickAfterwards) {
    RUN_ON_PRIVATE_DISPLAY();
    // An update that the start-up check finds while the control is held.
    auto gate = std::make_shared<SharedPromise<>>();
    auto checked = std::make_shared<bool>(false);
    StationControllerOptions o = options();
    o.makeUpdateChecker = [gate, checked] {
        return std::optional<UpdateChecker>(UpdateChecker({
            .fetch = [gate, checked](QUrl, std::optional<std::string>,
                                     std::chrono::milliseconds) { return manifestOnceOpened(gate, checked); },
            .installedVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion(1, 3, 0, 5); },
            // The answer waits for the test as long as the transmission lasts.
            .timeout = std::chrono::minutes(10),
        }));
    };
    // The question itself waits for the test, once the station has asked it.
    auto asked = std::make_shared<bool>(false);
    auto ask = std::make_shared<SharedPromise<>>();
    o.showUpdatePrompt = [asked, ask](QWidget* context, UpdateCheckResult result, UpdateChecker checker,
                                      UpdateInstallStep install) {
        *asked = true;
        return promptOnceOpened(ask, context, std::move(result), std::move(checker), std::move(install));
    };
    o.updateCheckDelay = 0ms;
    o.quietPoll = 100ms;
    o.executablePath = [] { return QString(TELVOR_HOST_EXE); };
    open(std::move(o));
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();

    // Held by the pointer: the station keys up and goes on the air.
    const QPoint centre = middleOf(hold);
    ASSERT_TRUE(input.moveTo(window, centre.x(), centre.y()));
    input.press();
    ASSERT_TRUE(waitUntil([&] { return r().pttPressed; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return onAirOrLetGo(); }, 60s)) << transmission();
    ASSERT_EQ(r().ptt->state(), Connection::streaming) << transmission();
    ASSERT_TRUE(r().pttPressed);

    // After each window: the manager has shown it (and would have given it the focus as it did); the
    // control still has the focus and holds the transmission.
    const auto keepsTheHold = [&](const char* what) {
        spinFor(1s);
        const int failed = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        EXPECT_TRUE(r().pttPressed) << what;
        EXPECT_TRUE(hold->active()) << what;
        EXPECT_FALSE(r().pttLatched) << what;
        EXPECT_EQ(QApplication::activeWindow(), screen.get()) << what;
        EXPECT_TRUE(hold->hasFocus()) << what;
        EXPECT_EQ(activeX11Window(), window) << what;
        EXPECT_EQ(stops(), 0) << what;
        EXPECT_EQ(r().ptt->state(), Connection::streaming) << what;
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failed;
    };

    // A message comes in (a station hears its own).
    station().receivedBroadcastMessage(BroadcastMessage("CQ CQ de TE5T, picture on 435 MHz"));
    QPointer<QWidget> message;
    ASSERT_TRUE(waitUntil(
        [&] {
            message = shownWindowNamed(QStringLiteral("received-message-dialog"));
            return exposed(message) && x.windowOfProcess(::getpid(), "Received broadcast message").has_value() &&
                   viewable(static_cast<xcb_window_t>(message->winId()));
        },
        20s));
    ASSERT_TRUE(keepsTheHold("a received message"));

    // A message toast.
    station().dataError("Broadcast data reception unavailable; video playback continues.");
    ASSERT_TRUE(waitUntil(
        [&] {
            auto* toast = screen->findChild<QWidget*>(QStringLiteral("message-toast"));
            return toast && toast->isVisible();
        },
        10s));
    ASSERT_TRUE(keepsTheHold("a message toast"));

    // The last transmission's summary, read late.
    DvbTxSession session;
    session.valid = true;
    session.durationS = 12.5;
    session.unkeyReason = "stop";
    session.modulation = "QPSK";
    session.keyupMs = 420;
    StationControllerProbe::record(station()).txSummary = session;
    station().setState();
    ASSERT_TRUE(waitUntil(
        [&] { return screen->lastTransmissionPanel() && screen->lastTransmissionPanel()->isVisible(); }, 10s));
    ASSERT_TRUE(keepsTheHold("the last-transmission panel"));
    shoot("held-control-1-message-toast-and-panel-over-a-held-control");

    // An update found meanwhile waits for the screen to be quiet.
    gate->resolve();
    ASSERT_TRUE(waitUntil([&] { return *checked; }, 20s));
    ASSERT_TRUE(keepsTheHold("an update found meanwhile"));
    EXPECT_FALSE(*asked);

    // A task manager's window, a process of its own.
    ASSERT_TRUE(r().dvbDevice);
    const DvbDevice device = *r().dvbDevice;
    station().openBoardTaskManager(device);
    ASSERT_TRUE(waitUntil([&] { return r().taskManagerProcesses.count(device.uuid()) == 1; }, 20s));
    const qint64 managerPid = r().taskManagerProcesses.at(device.uuid())->processId();
    std::optional<xcb_window_t> manager;
    ASSERT_TRUE(
        waitUntil([&] { return (manager = x.windowOfProcess(managerPid)).has_value() && viewable(*manager); }, 60s));
    ASSERT_TRUE(keepsTheHold("a task manager's window"));
    shoot("held-control-1-task-manager-over-a-held-control");

    // Let go: the transmission ends.
    input.release();
    ASSERT_TRUE(waitUntil([&] { return !r().pttPressed; }, 10s));
    EXPECT_FALSE(r().pttLatched);
    EXPECT_TRUE(waitUntil([&] { return stops() >= 1; }, 30s));

    // The task manager's window, still on top, takes the keyboard with a click, and closes.
    const auto managerSize = x.size(*manager);
    ASSERT_TRUE(managerSize.has_value());
    ASSERT_TRUE(input.click(*manager, managerSize->first / 2, managerSize->second / 2));
    EXPECT_TRUE(waitUntil([&] { return activeX11Window() == *manager; }, 20s)) << [&] {
        shoot("held-control-manager-not-active");
        return std::string("active ") + std::to_string(activeX11Window());
    }();
    station().openBoardTaskManager(device);
    EXPECT_TRUE(waitUntil([&] { return processGone(managerPid); }, 20s));
    // The window manager hands the focus on from the closed window before it passes clicks on again: a click
    // while it does so never reaches the station.
    EXPECT_TRUE(waitUntil(
        [&] {
            const xcb_window_t active = activeX11Window();
            return active == window || (message && active == static_cast<xcb_window_t>(message->winId()));
        },
        20s))
        << "active " << activeX11Window();

    // The update question never comes over the station's own message: the message takes a click and closes by
    // its button first.
    EXPECT_FALSE(*asked);
    ASSERT_TRUE(message);
    auto* close = message->findChild<QPushButton*>(QStringLiteral("close-message"));
    ASSERT_NE(close, nullptr);
    ASSERT_TRUE(clickOn(close));
    EXPECT_TRUE(waitUntil([&] { return !message || !message->isVisible(); }, 20s));

    // The station asks the update question once the screen is quiet.
    ASSERT_TRUE(waitUntil([&] { return *asked; }, 60s)) << [&] {
        const StationRecord& s = r();
        return transmission() + (s.ptt->busy() ? ", busy" : "") + (s.ptt->starting() ? ", starting" : "") +
               (s.ptt->stopping() ? ", stopping" : "") + (s.dvbTxActive ? ", board keyed" : "") +
               (QApplication::activeModalWidget() ? ", a modal window" : "");
    }();

    // The update question: it is modal, so it takes the keyboard as it comes, and a click.
    ask->resolve();
    QPointer<QWidget> prompt;
    ASSERT_TRUE(waitUntil([&] { return exposed(prompt = QApplication::activeModalWidget()); }, 60s));
    EXPECT_EQ(prompt->objectName(), "update-prompt");
    auto* later = prompt->findChild<QPushButton*>(QStringLiteral("update-later"));
    ASSERT_NE(later, nullptr);
    spinFor(300ms);
    shoot("held-control-2-after-the-release");
    ASSERT_TRUE(clickOn(later));
    ASSERT_TRUE(waitUntil([&] { return !prompt || !prompt->isVisible(); }, 20s));
    // The station's window has the keyboard again, on the control.
    EXPECT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();
    shoot("held-control-3-closed");
}

// The server sends the station a held key's repeats as presses alone, as the control asks it; or, as a server
// without that would, as a release and a press each, which only the server's own key state tells apart.
struct KeyRepeatCase {
    const char* name;
    bool detectable;
};

class HeldKeys : public HeldControl, public ::testing::WithParamInterface<KeyRepeatCase> {};

TEST_P(HeldKeys, SpaceAndEnterHeldWithTheServersRepeatWhileTheLoopIsBusyKeyUpOnceAndLetGoOnce) {
    RUN_ON_PRIVATE_DISPLAY();
    open(options());
    if (!GetParam().detectable) {
        auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        ASSERT_NE(native, nullptr);
        ASSERT_TRUE(x11::setDetectableKeyRepeat(native->connection(), false));
    }
    // The focus is the control's from the first show.
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();
    // The operator moves it away, then clicks on the picture: it comes back.
    ASSERT_TRUE(input.key(heldTabKey));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() && !hold->hasFocus(); }, 10s));
    QWidget* picture = screen->findChild<QWidget*>(QStringLiteral("main-picture"));
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(clickOn(picture));
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 10s));

    // The loop is kept busy for 70 ms of every 100 while a key is held, as a key-up keeps it.
    QTimer busy;
    busy.setInterval(100);
    QObject::connect(&busy, &QTimer::timeout, [] { ::usleep(70000); });
    HeldKeyCounter keys;
    hold->installEventFilter(&keys);
    int frames = 0;
    QObject::connect(&station(), &StationController::framesChanged, &busy, [&] { ++frames; });

    for (const xcb_keysym_t key : {heldSpaceKey, heldReturnKey}) {
        SCOPED_TRACE(key == heldSpaceKey ? "Space" : "Enter");
        const int startsBefore = starts();
        const int stopsBefore = stops();
        busy.start();
        ASSERT_TRUE(input.keyDown(key));
        ASSERT_TRUE(waitUntil([&] { return r().pttPressed; }, 10s));
        ASSERT_TRUE(waitUntil([&] { return onAirOrLetGo(); }, 60s)) << transmission();
        ASSERT_EQ(r().ptt->state(), Connection::streaming) << transmission();
        ASSERT_TRUE(r().pttPressed);
        // The server's repeats keep coming; the control holds.
        const int pressesOnAir = keys.presses;
        ASSERT_TRUE(waitUntil([&] { return keys.presses >= pressesOnAir + 20 || !r().pttPressed; }, 30s));
        EXPECT_TRUE(r().pttPressed);
        EXPECT_TRUE(hold->active());
        EXPECT_FALSE(r().pttLatched);
        EXPECT_EQ(starts() - startsBefore, 1);
        EXPECT_EQ(stops(), stopsBefore);

        // Let go: one release ends the transmission, and nothing keys up again.
        ASSERT_TRUE(input.keyUp(key));
        ASSERT_TRUE(waitUntil([&] { return !r().pttPressed; }, 20s));
        busy.stop();
        EXPECT_FALSE(r().pttLatched);
        EXPECT_TRUE(waitUntil([&] { return stops() > stopsBefore; }, 30s));
        ASSERT_TRUE(waitUntil([&] { return idleAndDrained(station()) && hold->controlEnabled(); }, 60s));
        // The camera shows its picture again, steadily, before the next key is held.
        const int framesIdle = frames;
        ASSERT_TRUE(waitUntil([&] { return frames >= framesIdle + 10 && hold->controlEnabled(); }, 30s))
            << transmission();
        EXPECT_EQ(starts() - startsBefore, 1);
        EXPECT_FALSE(r().pttPressed);
        EXPECT_FALSE(r().pttLatched);
        EXPECT_TRUE(focusOnControl());
    }
    hold->removeEventFilter(&keys);
    EXPECT_GE(keys.presses, 42);
    if (GetParam().detectable) {
        // The repeats came as presses alone: the one release of each hold is all that reached the control.
        EXPECT_EQ(keys.releases, 2);
    } else {
        EXPECT_GE(keys.releases, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Repeats, HeldKeys,
                         ::testing::Values(KeyRepeatCase{"AsPresses", true}, KeyRepeatCase{"AsReleaseAndPress", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeldControl, ATapLatchesTheTransmissionAndTheControlShowsItUntilThePressThatEndsIt) {
    RUN_ON_PRIVATE_DISPLAY();
    open(options());
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();
    const QPoint centre = middleOf(hold);
    const auto onRoot = x.toRoot(window, centre.x(), centre.y());
    ASSERT_TRUE(onRoot.has_value());
    const QPoint centreOnScreen(onRoot->first, onRoot->second);
    spinFor(300ms);
    expectRoundGlow(shoot("held-control-4-idle"), centreOnScreen, button->diameter() / 2, "idle");

    // A tap: latched, on the air, and the control says so.
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return r().pttLatched; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::streaming || !r().pttLatched; }, 60s));
    ASSERT_TRUE(r().pttLatched);
    EXPECT_TRUE(button->latched());
    EXPECT_EQ(button->text(), "LATCHED");
    EXPECT_EQ(button->accessibleName(), "Stop transmission");
    spinFor(300ms);
    expectRoundGlow(shoot("held-control-5-latched"), centreOnScreen, button->diameter() / 2, "latched");

    // The next press ends it; the control shows a press again.
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return !r().pttLatched && !r().pttPressed; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return stops() >= 1; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(station()); }, 60s));
    EXPECT_FALSE(button->latched());
    EXPECT_EQ(button->text(), "PTT");
    spinFor(300ms);
    expectRoundGlow(shoot("held-control-6-ended"), centreOnScreen, button->diameter() / 2, "ended");
}

// The operator reaches for the push-to-talk circle as the station comes up: the pointer rests on it while the
// board's description is still on its way. Then the board answers and its channel buttons come; the circle is
// where it was, and a press and release at that same place key the board up and change no channel. In each
// arrangement, the first at the station window's own size.
struct EarlyReachCase {
    const char* name;
    QSize size;
    StationLayoutMode mode;
};

class EarlyReach : public HeldControl, public ::testing::WithParamInterface<EarlyReachCase> {};

TEST_P(EarlyReach, APressWhereTheCircleWasBeforeTheBoardAnsweredKeysUpAndChangesNoChannel) {
    RUN_ON_PRIVATE_DISPLAY();
    const EarlyReachCase& c = GetParam();
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(startBoard());
    // The board's description waits until the test lets it go; the station waits for it as long.
    auto described = std::make_shared<bool>(false);
    board.handle("/device.json", [this, described](const fake::Request& request) {
        fake::Reply reply = board.boardReply(request);
        reply.holdUntil = [described] { return *described; };
        return reply;
    });
    struct LetGo {
        std::shared_ptr<bool> described;
        ~LetGo() { *described = true; }
    } letGo{described};
    writeSettings();
    StationControllerOptions o = options();
    o.dvbClient.headLimit = std::chrono::minutes(5);
    screen = showScreen(std::move(o), c.size);
    ASSERT_TRUE(screen);
    window = static_cast<xcb_window_t>(screen->winId());
    hold = screen->findChild<DvbPttControl*>(QStringLiteral("dvb-ptt-control"));
    button = screen->findChild<PttButton*>(QStringLiteral("ptt-button"));
    auto* channels = screen->findChild<QWidget*>(QStringLiteral("channel-slot"));
    ASSERT_NE(hold, nullptr);
    ASSERT_NE(channels, nullptr);
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/device.json") >= 1; }, 30s));
    EXPECT_EQ(screen->mode(), c.mode);
    EXPECT_FALSE(r().loaded);
    EXPECT_FALSE(channels->isVisible());

    // The pointer on the circle as the screen shows it while the board has not answered.
    const QPoint centre = middleOf(hold);
    ASSERT_TRUE(input.moveTo(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return hold->underMouse(); }, 10s));
    spinFor(300ms);  // the window painted, for the artefact
    shoot(QString("early-reach-%1-1-board-unread").arg(c.name));

    // The board answers: the station loads and shows the channel buttons, then the board's first readout; the
    // circle has not moved.
    *described = true;
    ASSERT_TRUE(waitUntil([&] { return r().loaded && channels->isVisible() && hold->controlEnabled(); }, 60s))
        << transmission();
    const auto readoutShown = [&] {
        for (auto* slot : screen->findChildren<StatusSlot*>(QStringLiteral("board-readout"))) {
            if (slot->isVisible() && slot->spec().value &&
                slot->spec().value->text().startsWith(QStringLiteral("DVB board reachable")))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(readoutShown, 30s));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(middleOf(hold), centre);
    EXPECT_EQ(QApplication::widgetAt(screen->mapToGlobal(centre)), hold);
    spinFor(300ms);  // the window painted, for the artefact
    shoot(QString("early-reach-%1-2-board-read").arg(c.name));

    // A press and release where the pointer rests: a tap, which keys the board up and latches.
    const double channel = r().settings.dvbtTx.frequencyMhz();
    input.press();
    EXPECT_TRUE(waitUntil([&] { return r().pttPressed; }, 10s)) << "the press did not reach the control";
    input.release();
    EXPECT_TRUE(waitUntil([&] { return starts() >= 1 || r().settings.dvbtTx.frequencyMhz() != channel; }, 60s));
    EXPECT_EQ(starts(), 1) << transmission();
    EXPECT_EQ(r().settings.dvbtTx.frequencyMhz(), channel);
    EXPECT_EQ(screen->findChild<DvbChannelButtons*>()->selected(), std::optional<int>(0));
    EXPECT_TRUE(r().pttLatched);
    ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::streaming || !r().pttLatched; }, 60s))
        << transmission();
    spinFor(300ms);  // the window painted, for the artefact
    shoot(QString("early-reach-%1-3-on-air").arg(c.name));

    // The next tap there ends it.
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return !r().pttLatched && !r().pttPressed; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return stops() >= 1; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(station()); }, 60s)) << transmission();
    EXPECT_EQ(r().settings.dvbtTx.frequencyMhz(), channel);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, EarlyReach,
                         ::testing::Values(EarlyReachCase{"stacked", {1280, 720}, StationLayoutMode::stacked},
                                           EarlyReachCase{"side_by_side", {1280, 600}, StationLayoutMode::sideBySide},
                                           EarlyReachCase{"portrait", {400, 700}, StationLayoutMode::portrait}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a camera the control takes no press and says why, where the pointer rests on it and in the line
// under the status: the camera's error and that with the camera off the callsign card goes out instead. With the
// camera turned off by a click, the control takes the press and the card is on the board's air.
TEST_F(HeldControl, WithoutACameraTheControlSaysWhyAndWithTheCameraOffTransmitsTheCard) {
    RUN_ON_PRIVATE_DISPLAY();
    StationControllerOptions o = options();
    o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> { co_return std::vector<CaptureDevice>{}; };
    open(std::move(o), {{"videoDevice", QVariant("/dev/video-none")}}, false);
    ASSERT_TRUE(waitUntil([&] { return r().cameraFeed->error().has_value(); }, 60s)) << transmission();
    const QString why =
        *r().cameraFeed->error() + QStringLiteral(" Turn the camera off to transmit the callsign card instead.");
    ASSERT_TRUE(waitUntil([&] { return alertsShown() == why; }, 10s)) << alertsShown().toStdString();
    EXPECT_TRUE(waitUntil([&] { return alertsPainted(); }, 20s));
    EXPECT_FALSE(hold->controlEnabled());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(tooltipOver(hold), why);
    spinFor(300ms);  // the screen repainted
    shoot("held-control-7-no-camera");

    // A click on the dimmed control does nothing.
    const QPoint centre = middleOf(hold);
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    spinFor(500ms);
    EXPECT_FALSE(r().pttPressed);
    EXPECT_EQ(starts(), 0);

    auto* camera = screen->findChild<QToolButton*>(QStringLiteral("camera-toggle"));
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(clickOn(camera));
    ASSERT_TRUE(waitUntil([&] { return !r().cameraOn && hold->controlEnabled(); }, 20s)) << transmission();
    EXPECT_EQ(alertsShown(), "");
    EXPECT_EQ(hold->toolTip(), "");
    QToolTip::hideText();

    // A tap latches the transmission: the card reaches the board's air.
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::streaming || !r().pttPressed; }, 60s))
        << transmission();
    ASSERT_EQ(r().ptt->state(), Connection::streaming) << transmission();
    EXPECT_TRUE(waitUntil([&] { return board.udpDatagrams() > 50; }, 30s));
    spinFor(300ms);  // the screen repainted
    shoot("held-control-8-card-on-air");
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(station()); }, 60s)) << transmission();
}

// A repeater transmission whose encoder drains for the hang time after the stop: meanwhile the transmit state
// reads "ENDING" and the line says the last transmission is being finished; a press then waits for it and says
// so, and goes on the air after it. Closing on the air reads "CLOSING" while the transmission ends.
TEST_F(HeldControl, WhileTheLastRepeaterTransmissionEndsAndWhileClosingTheScreenSaysSo) {
    RUN_ON_PRIVATE_DISPLAY();
    NginxRtmp nginx;
    const ScopedRepeaterEndpoints repeater(nginx.rtmpServer().toStdString(), "http://127.0.0.1:9/index.m3u8");
    const ScopedEnvironment longHang("TELVOR_HANG_MS", "8000");
    open(options(), {{"dvbtMode", QVariant(false)},
                     {"dvbtHost", QVariant("")},
                     {"dvbtUuid", QVariant("")},
                     {"cwEnabled", QVariant(false)},
                     {"quality", QVariant("low")}});
    StationControllerProbe::record(station()).settings.streamKey = "air";
    const QPoint centre = middleOf(button);
    const auto onAir = [&] { return r().ptt->state() == Connection::streaming; };

    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil(onAir, 60s)) << transmission();
    EXPECT_TRUE(waitUntil([&] { return transmitShown() == "ON AIR"; }, 10s)) << transmitShown().toStdString();
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    // The stop has returned; the encoder still drains for the hang time.
    ASSERT_TRUE(waitUntil([&] { return !r().ptt->stopping() && r().ptt->teardownPending(); }, 20s)) << transmission();
    ASSERT_TRUE(waitUntil([&] { return transmitShown() == "ENDING"; }, 10s))
        << transmitShown().toStdString() << "; " << transmission();
    EXPECT_EQ(alertsShown().toStdString(), "Finishing the last transmission…");
    EXPECT_TRUE(waitUntil([&] { return alertsPainted(); }, 20s));
    spinFor(300ms);  // the screen repainted
    shoot("held-control-9-ending");

    // A press while it ends waits for it, and says so.
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil(
        [&] { return alertsShown() == "Finishing the last transmission; the next one starts when it is done."; }, 20s))
        << alertsShown().toStdString() << "; " << transmission();
    EXPECT_EQ(transmitShown().toStdString(), "ENDING");
    spinFor(300ms);  // the screen repainted
    shoot("held-control-10-next-waits");
    ASSERT_TRUE(waitUntil(onAir, 60s)) << transmission();
    EXPECT_TRUE(waitUntil([&] { return alertsShown().isEmpty(); }, 10s)) << alertsShown().toStdString();

    // Closing on the air: the screen says so until the transmission has ended.
    const SharedResult<> shutdown = station().beginShutdown();
    ASSERT_TRUE(waitUntil([&] { return transmitShown() == "CLOSING"; }, 10s)) << transmitShown().toStdString();
    EXPECT_FALSE(shutdown.isDone());  // the encoder drains for the hang time first
    EXPECT_EQ(alertsShown(), "Closing: ending the transmission first…");
    EXPECT_EQ(button->toolTip(), "The station is closing.");
    EXPECT_TRUE(waitUntil([&] { return alertsPainted(); }, 20s)) << "the closing window was not painted";
    spinFor(300ms);  // the screen repainted
    shoot("held-control-11-closing");
    EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 60s));
}

// ---- the keys and pointer of the control, a transmission cancelled while it connects, the full screen ------

constexpr xcb_keysym_t heldEscapeKey = 0xff1b;
constexpr xcb_keysym_t heldF11Key = 0xffc8;

// A repeater slow to take the connection: it takes each TCP connection and holds what the publisher sends until
// it is let in; from then on each connection still open (and every later one) is joined to the real repeater
// behind it.
class SlowRepeater {
public:
    explicit SlowRepeater(quint16 repeaterPort) : repeaterPort_(repeaterPort) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { take(); });
    }
    QString rtmpServer() const { return QStringLiteral("rtmp://127.0.0.1:%1/live").arg(server_.serverPort()); }
    int taken() const { return int(legs_.size()); }
    // Connections the publisher still holds open.
    int open() const {
        return int(std::count_if(legs_.begin(), legs_.end(), [](const auto& leg) { return !leg->closed; }));
    }
    void letIn() {
        admitted_ = true;
        for (const auto& leg : legs_) join(leg);
    }

private:
    struct Leg {
        QTcpSocket* publisher = nullptr;
        QTcpSocket* repeater = nullptr;
        QByteArray held;
        bool closed = false;
    };
    void take() {
        while (server_.hasPendingConnections()) {
            auto leg = std::make_shared<Leg>();
            leg->publisher = server_.nextPendingConnection();
            legs_.push_back(leg);
            QObject::connect(leg->publisher, &QTcpSocket::readyRead, &server_, [leg] {
                const QByteArray bytes = leg->publisher->readAll();
                if (leg->repeater && leg->repeater->state() == QAbstractSocket::ConnectedState) {
                    leg->repeater->write(bytes);
                } else {
                    leg->held += bytes;
                }
            });
            QObject::connect(leg->publisher, &QTcpSocket::disconnected, &server_, [leg] {
                leg->closed = true;
                if (leg->repeater) leg->repeater->disconnectFromHost();
            });
            if (admitted_) join(leg);
        }
    }
    void join(const std::shared_ptr<Leg>& leg) {
        if (leg->closed || leg->repeater) return;
        leg->repeater = new QTcpSocket(&server_);
        QObject::connect(leg->repeater, &QTcpSocket::connected, &server_,
                         [leg] { leg->repeater->write(std::exchange(leg->held, {})); });
        QObject::connect(leg->repeater, &QTcpSocket::readyRead, &server_,
                         [leg] { leg->publisher->write(leg->repeater->readAll()); });
        QObject::connect(leg->repeater, &QTcpSocket::disconnected, &server_,
                         [leg] { leg->publisher->disconnectFromHost(); });
        leg->repeater->connectToHost(QHostAddress::LocalHost, repeaterPort_);
    }

    quint16 repeaterPort_;
    QTcpServer server_;
    std::vector<std::shared_ptr<Leg>> legs_;
    bool admitted_ = false;
};

// The settings of repeater mode over the rig's: no board, no identification.
std::vector<PreferenceWrite> repeaterSettings() {
    return {{"dvbtMode", QVariant(false)},
            {"dvbtHost", QVariant("")},
            {"dvbtUuid", QVariant("")},
            {"cwEnabled", QVariant(false)},
            {"quality", QVariant("low")}};
}

// Counts what the transmission went through: its key-ups (the controller connecting from idle or failed) and
// the times it went on the air.
struct TransmissionCounter {
    explicit TransmissionCounter(StationController& station) {
        const PttController* ptt = station.record().ptt.get();
        QObject::connect(ptt, &PttController::changed, &context, [this, ptt] {
            const Connection now = ptt->state();
            if (now == Connection::connecting && (last == Connection::idle || last == Connection::failed)) ++keyUps;
            if (now == Connection::streaming && last != Connection::streaming) ++onAir;
            last = now;
        });
    }
    QObject context;
    Connection last = Connection::idle;
    int keyUps = 0;
    int onAir = 0;
};

// Repeater mode, a repeater that takes its time to accept the publisher's connection: the station shows
// CONNECTING and the control takes a click, which ends the attempt; the repeater that accepts afterwards gets no
// stream, nothing goes on the air, and the keys are still the control's. With the repeater taking connections
// again, the next click goes on the air and the one after ends it.
TEST_F(HeldControl, ARepeaterSlowToAcceptIsCancelledByTheNextClickAndGetsNoStreamAfterIt) {
    RUN_ON_PRIVATE_DISPLAY();
    NginxRtmp nginx(true);
    SlowRepeater slow(nginx.port());
    const ScopedRepeaterEndpoints repeater(slow.rtmpServer().toStdString(), "http://127.0.0.1:9/index.m3u8");
    open(options(), repeaterSettings());
    StationControllerProbe::record(station()).settings.streamKey = "slow";
    TransmissionCounter counted(station());
    const QPoint centre = middleOf(hold);

    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return slow.taken() >= 1 && r().ptt->state() == Connection::connecting; }, 60s))
        << transmission();
    EXPECT_EQ(transmitShown(), "CONNECTING");
    EXPECT_TRUE(hold->controlEnabled()) << hold->toolTip().toStdString();
    EXPECT_TRUE(button->isEnabled());
    spinFor(300ms);  // the screen repainted
    shoot("cancel-1-repeater-connecting");

    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::idle && !r().ptt->busy(); }, 20s))
        << transmission();
    // The repeater accepts now: whatever the station still held would reach it.
    slow.letIn();
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(station()) && !r().preparingTx && slow.open() == 0; }, 60s))
        << transmission() << ", open connections " << slow.open();
    EXPECT_EQ(counted.onAir, 0);
    EXPECT_FALSE(QFile::exists(nginx.recording("slow"))) << "the repeater got the stream after the cancel";
    EXPECT_FALSE(QFile::exists(nginx.playlist("slow")));
    EXPECT_EQ(r().message, std::nullopt);
    EXPECT_EQ(r().ptt->message(), std::nullopt);
    EXPECT_TRUE(focusOnControl()) << keyboardAt();
    ASSERT_TRUE(waitUntil([&] { return hold->controlEnabled() && transmitShown() == "IDLE"; }, 30s)) << transmission();
    spinFor(300ms);
    shoot("cancel-2-repeater-cancelled");

    // A repeater that takes the connection at once: on the air, and off again.
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::streaming; }, 60s)) << transmission();
    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(station()); }, 60s)) << transmission();
    EXPECT_EQ(counted.keyUps, 2);
    EXPECT_EQ(counted.onAir, 1);
}

// DVB mode, a board slow to answer its start request: a tap latches, the station connects, and the next click
// ends the attempt at once; the board gets a stop then and another once its start has been answered (it may have
// keyed up), and no heartbeat; nothing went on the air.
TEST_F(HeldControl, ADvbTransmissionStillConnectingIsEndedByTheNextClickAndTheBoardStopped) {
    RUN_ON_PRIVATE_DISPLAY();
    open(options());
    auto answer = std::make_shared<bool>(false);
    fake::Reply accepted = fake::Reply::json(200, {{"ok", true}});
    accepted.holdUntil = [answer] { return *answer; };
    board.scriptOnce("/api/tx/start", accepted);
    struct Answer {
        std::shared_ptr<bool> answer;
        ~Answer() { *answer = true; }
    } letGo{answer};
    TransmissionCounter counted(station());
    const QPoint centre = middleOf(hold);

    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil(
        [&] {
            return starts() == 1 && r().ptt->state() == Connection::connecting && (r().pttLatched || !r().pttPressed);
        },
        60s))
        << transmission();
    ASSERT_TRUE(r().pttLatched) << "the tap was taken for a hold: " << transmission();
    EXPECT_EQ(transmitShown(), "CONNECTING");
    EXPECT_TRUE(hold->controlEnabled()) << hold->toolTip().toStdString();
    spinFor(300ms);
    shoot("cancel-3-dvb-connecting");

    ASSERT_TRUE(input.click(window, centre.x(), centre.y()));
    ASSERT_TRUE(waitUntil([&] { return !r().pttLatched && !r().pttPressed; }, 20s)) << transmission();
    // The board is told at once, while its start is still unanswered.
    EXPECT_TRUE(waitUntil([&] { return stops() >= 1; }, 20s)) << transmission();
    EXPECT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::idle; }, 20s)) << transmission();
    *answer = true;
    EXPECT_TRUE(waitUntil([&] { return stops() >= 2 && !r().preparingTx && idleAndDrained(station()); }, 60s))
        << transmission();
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(board.requestCount("/api/tx/heartbeat"), 0);
    EXPECT_FALSE(r().dvbTxActive);
    EXPECT_EQ(counted.onAir, 0);
    EXPECT_EQ(r().message, std::nullopt);
    EXPECT_TRUE(focusOnControl()) << keyboardAt();
    ASSERT_TRUE(waitUntil([&] { return hold->controlEnabled(); }, 30s)) << transmission();
    spinFor(300ms);
    shoot("cancel-4-dvb-cancelled");
}

// The brightness of the circle beside its icon, on the display: lower while it is pressed in.
int circleBrightness(const QImage& shot, QPoint centre, int diameter) {
    const QColor c = shot.pixelColor(centre + QPoint(int(diameter * 0.3), 0));
    return c.red() + c.green() + c.blue();
}

// Repeater mode: the control has the focus once the station is loaded. Space held down with the server's
// auto-repeat keys up at the press, while it is still held, once, and shows the pressed look; its release
// changes nothing; its next press ends the transmission. The same for Enter and for the pointer held down.
TEST_F(HeldControl, TheRepeatersToggleActsAtThePressOnceAndTheSameKeyOrButtonEndsIt) {
    RUN_ON_PRIVATE_DISPLAY();
    NginxRtmp nginx;
    const ScopedRepeaterEndpoints repeater(nginx.rtmpServer().toStdString(), "http://127.0.0.1:9/index.m3u8");
    open(options(), repeaterSettings());
    StationControllerProbe::record(station()).settings.streamKey = "keys";
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();
    TransmissionCounter counted(station());
    HeldKeyCounter keys;
    hold->installEventFilter(&keys);
    const QPoint centre = middleOf(hold);
    const auto onRoot = x.toRoot(window, centre.x(), centre.y());
    ASSERT_TRUE(onRoot.has_value());
    const QPoint centreOnScreen(onRoot->first, onRoot->second);
    const auto streaming = [&] { return r().ptt->state() == Connection::streaming; };
    const auto ended = [&] { return idleAndDrained(station()) && hold->controlEnabled(); };

    struct Way {
        const char* name;
        std::function<void()> down;
        std::function<void()> up;
    };
    const Way ways[] = {
        {"Space", [&] { input.keyDown(heldSpaceKey); }, [&] { input.keyUp(heldSpaceKey); }},
        {"Enter", [&] { input.keyDown(heldReturnKey); }, [&] { input.keyUp(heldReturnKey); }},
        {"pointer",
         [&] {
             input.moveTo(window, centre.x(), centre.y());
             spinFor(150ms);
             input.press();
         },
         [&] { input.release(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const int keyUps = counted.keyUps;
        const int pressesBefore = keys.presses;
        way.down();
        // On its way while still held, and on the air while still held.
        ASSERT_TRUE(waitUntil([&] { return counted.keyUps > keyUps; }, 20s)) << transmission();
        EXPECT_TRUE(hold->active());
        EXPECT_TRUE(button->held());
        ASSERT_TRUE(waitUntil(streaming, 60s)) << transmission();
        if (QString(way.name) != "pointer") {
            // The server's repeats while it is held key nothing more.
            ASSERT_TRUE(waitUntil([&] { return keys.presses >= pressesBefore + 20; }, 30s));
        }
        spinFor(300ms);
        const QImage pressed = shoot(QString("repeater-toggle-%1-1-held").arg(way.name));
        EXPECT_TRUE(hold->active());
        EXPECT_EQ(counted.keyUps, keyUps + 1);

        way.up();
        ASSERT_TRUE(waitUntil([&] { return !hold->active(); }, 10s));
        EXPECT_FALSE(button->held());
        spinFor(500ms);
        const QImage released = shoot(QString("repeater-toggle-%1-2-let-go").arg(way.name));
        EXPECT_TRUE(streaming()) << transmission();
        EXPECT_LT(circleBrightness(pressed, centreOnScreen, button->diameter()) + 30,
                  circleBrightness(released, centreOnScreen, button->diameter()))
            << "no pressed look";
        EXPECT_TRUE(focusOnControl()) << keyboardAt();

        // The same key (or button) again ends it, at its press.
        way.down();
        ASSERT_TRUE(waitUntil([&] { return !streaming(); }, 20s)) << transmission();
        way.up();
        ASSERT_TRUE(waitUntil(ended, 60s)) << transmission();
        EXPECT_EQ(counted.keyUps, keyUps + 1);
        EXPECT_TRUE(focusOnControl()) << keyboardAt();
    }
    hold->removeEventFilter(&keys);
}

// After a failure the control reads RETRY and keeps the focus; Space retries, in repeater mode (a repeater
// nobody answers for) and in DVB mode (a board that refuses the start).
TEST_F(HeldControl, AfterAFailureTheControlKeepsTheFocusAndSpaceRetries) {
    RUN_ON_PRIVATE_DISPLAY();
    {
        SCOPED_TRACE("repeater");
        const ScopedRepeaterEndpoints repeater(
            QStringLiteral("rtmp://127.0.0.1:%1/live").arg(freeLoopbackPort()).toStdString(),
            "http://127.0.0.1:9/index.m3u8");
        open(options(), repeaterSettings());
        StationControllerProbe::record(station()).settings.streamKey = "nobody";
        ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();
        TransmissionCounter counted(station());
        for (int attempt = 1; attempt <= 2; ++attempt) {
            ASSERT_TRUE(input.key(heldSpaceKey));
            ASSERT_TRUE(waitUntil([&] { return counted.keyUps == attempt; }, 20s))
                << "attempt " << attempt << ": " << transmission() << " screen message " << r().message.value_or("none")
                << " active " << hold->active() << " enabled " << hold->controlEnabled() << " " << keyboardAt()
                << " busy " << r().ptt->busy() << r().ptt->starting() << r().ptt->stopping();
            ASSERT_TRUE(waitUntil(
                [&] { return r().ptt->state() == Connection::failed && !r().ptt->busy() && !r().preparingTx; }, 60s))
                << transmission();
            ASSERT_TRUE(waitUntil([&] { return button->text() == "RETRY" && hold->controlEnabled(); }, 30s))
                << transmission();
            EXPECT_TRUE(focusOnControl()) << keyboardAt();
        }
        spinFor(300ms);
        shoot("retry-1-repeater-failed");
        end(screen);
    }
    {
        SCOPED_TRACE("DVB");
        board.script("/api/tx/start", fake::Reply::json(503, {{"ok", false}, {"error", "busy"}}));
        writeSettings();
        screen = startScreen([&] {
            StationControllerOptions o = options();
            o.clock = steadyClock();
            return o;
        }());
        ASSERT_TRUE(screen);
        window = static_cast<xcb_window_t>(screen->winId());
        hold = screen->findChild<DvbPttControl*>(QStringLiteral("dvb-ptt-control"));
        button = screen->findChild<PttButton*>(QStringLiteral("ptt-button"));
        ASSERT_TRUE(waitUntil([&] { return hold->controlEnabled() && focusOnControl(); }, 30s)) << keyboardAt();
        for (int attempt = 1; attempt <= 2; ++attempt) {
            ASSERT_TRUE(input.key(heldSpaceKey));
            ASSERT_TRUE(waitUntil([&] { return starts() == attempt; }, 20s))
                << transmission() << " active " << hold->active() << " enabled " << hold->controlEnabled() << " "
                << keyboardAt() << " busy " << r().ptt->busy() << r().ptt->starting() << r().ptt->stopping();
            ASSERT_TRUE(waitUntil([&] { return r().message.has_value() && !r().preparingTx; }, 30s)) << transmission();
            // The camera's preview comes back after the publisher's teardown, and the control with it.
            ASSERT_TRUE(waitUntil(
                [&] {
                    return !r().previewRestoreDue && !r().restoringPreview && hold->controlEnabled() &&
                           idleAndDrained(station());
                },
                30s))
                << transmission();
            EXPECT_FALSE(r().pttLatched);
            EXPECT_TRUE(focusOnControl()) << keyboardAt();
        }
        spinFor(300ms);
        shoot("retry-2-dvb-refused");
    }
}

// The full-screen picture says what is on the air and how to leave it; Escape (or F11) brings the screen back
// with the keys on the control, in both modes. Tab takes the focus to the next control, which shows it.
struct FullScreenCase {
    const char* name;
    bool dvb;
};

class FullScreenKeys : public HeldControl, public ::testing::WithParamInterface<FullScreenCase> {};

TEST_P(FullScreenKeys, TheFullScreenViewSaysWhatIsOnTheAirAndTheKeysAreTheControlsAfterIt) {
    RUN_ON_PRIVATE_DISPLAY();
    const FullScreenCase& c = GetParam();
    NginxRtmp nginx;
    const ScopedRepeaterEndpoints repeater(nginx.rtmpServer().toStdString(), "http://127.0.0.1:9/index.m3u8");
    open(options(), c.dvb ? std::vector<PreferenceWrite>{} : repeaterSettings());
    if (!c.dvb) StationControllerProbe::record(station()).settings.streamKey = "full";
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 20s)) << keyboardAt();
    const auto streaming = [&] { return r().ptt->state() == Connection::streaming; };
    auto* notice = screen->findChild<QLabel*>(QStringLiteral("full-screen-notice"));
    ASSERT_NE(notice, nullptr);
    const QString leave = QStringLiteral("Esc or F11 leaves full screen");

    // A tap of Space: on the air (latched in DVB mode).
    ASSERT_TRUE(input.key(heldSpaceKey));
    ASSERT_TRUE(waitUntil(streaming, 60s)) << transmission();
    EXPECT_EQ(r().pttLatched, c.dvb);

    for (const xcb_keysym_t back : {heldEscapeKey, heldF11Key}) {
        SCOPED_TRACE(back == heldEscapeKey ? "Escape" : "F11");
        ASSERT_TRUE(input.key(heldF11Key));
        ASSERT_TRUE(waitUntil([&] { return screen->videoFullScreen() && notice->isVisible(); }, 20s));
        EXPECT_EQ(notice->text(),
                  (c.dvb ? QStringLiteral("ON AIR · LATCHED · ") : QStringLiteral("ON AIR · ")) + leave);
        EXPECT_TRUE(streaming()) << transmission();
        EXPECT_EQ(r().pttLatched, c.dvb);
        spinFor(500ms);
        shoot(QString("full-screen-%1-on-air").arg(c.name));
        ASSERT_TRUE(input.key(back));
        ASSERT_TRUE(waitUntil([&] { return !screen->videoFullScreen() && !notice->isVisible(); }, 20s));
        ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 10s)) << keyboardAt();
        EXPECT_TRUE(streaming()) << transmission();
    }
    spinFor(300ms);
    shoot(QString("full-screen-%1-back").arg(c.name));

    // Space ends the transmission from where the full screen left the keys.
    ASSERT_TRUE(input.key(heldSpaceKey));
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(station()) && hold->controlEnabled(); }, 60s)) << transmission();
    EXPECT_FALSE(r().pttLatched);

    // Off the air the view says how to leave it.
    ASSERT_TRUE(input.key(heldF11Key));
    ASSERT_TRUE(waitUntil([&] { return screen->videoFullScreen() && notice->isVisible(); }, 20s));
    EXPECT_EQ(notice->text(), leave);
    ASSERT_TRUE(input.key(heldEscapeKey));
    ASSERT_TRUE(waitUntil([&] { return !screen->videoFullScreen(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return focusOnControl(); }, 10s)) << keyboardAt();

    // Tab: the focus goes to a control that shows it.
    ASSERT_TRUE(input.key(heldTabKey));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() && !hold->hasFocus(); }, 10s));
    QWidget* next = QApplication::focusWidget();
    EXPECT_TRUE(next->isVisible()) << keyboardAt();
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(next) != nullptr) << keyboardAt();
    spinFor(300ms);
    shoot(QString("full-screen-%1-tab").arg(c.name));
}

INSTANTIATE_TEST_SUITE_P(Modes, FullScreenKeys,
                         ::testing::Values(FullScreenCase{"dvb", true}, FullScreenCase{"repeater", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
