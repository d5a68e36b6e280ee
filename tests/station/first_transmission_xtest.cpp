// A newcomer's first transmission: the real station from a profile it has never seen (no preferences, an empty
// keyring of the test's own), the test surroundings' sound server with its null source as the machine's one
// microphone, the test cameras, and nginx-rtmp as the repeater. The first press asks for what is missing; the
// operator types the callsign and the stream key, saves, presses again and is on the air. Pointer and keys go
// through XTest; each step's screenshot goes to the artefacts.
#include "two_stations.h"

#include "support/keyring_session.h"
#include "widgets/glyph_icon.h"
#include "widgets/station_theme.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The filled button of a dialog (Save), found by its primary colour along the dialog's bottom rows.
std::optional<QPoint> freshFilledButton(const QImage& shot) {
    const QColor primary = stationColors().primary;
    QRect found;
    for (int y = shot.height() * 3 / 4; y < shot.height(); ++y) {
        for (int x = shot.width() / 2; x < shot.width(); ++x) {
            if (two::near(shot.pixelColor(x, y), primary, 6)) found = found.united(QRect(x, y, 1, 1));
        }
    }
    if (found.width() < 30 || found.height() < 12) return std::nullopt;
    return found.center();
}

// How many pixels of the theme's warning colour `shot` holds: the marks of what is still needed.
int freshWarningPixels(const QImage& shot) {
    const QColor warning = warningColor();
    int n = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) n += two::near(shot.pixelColor(x, y), warning, 30);
    return n;
}

TEST(FirstTransmission, AFreshProfileGoesOnTheAirAfterOnlyTheCallsignAndTheStreamKey) {
    // The sound server of the test surroundings, found again from the session of the test's own (which has a
    // runtime folder of its own).
    if (!qEnvironmentVariableIsSet("PULSE_SERVER") && qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        qputenv("PULSE_SERVER", "unix:" + qgetenv("XDG_RUNTIME_DIR") + "/pulse/native");
    RUN_IN_OWN_SESSION(SecretService::keyring);
    PrivateDisplay display(1400, 900);
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());
    XTestInput input(x);
    NginxRtmp repeater;

    two::Station station("fresh");
    ASSERT_TRUE(station.start(repeater));
    const auto shoot = [&](const QString& step, const std::string& title = "TELVOR - Amateur Television") {
        std::optional<QImage> shot;
        waitUntil(
            [&] {
                const auto w = x.windowOfProcess(station.pid(), title);
                if (w) shot = two::grabWindow(x, *w);
                return shot.has_value();
            },
            20s);
        if (shot) shot->save(artefactPath("first-transmission-" + step + ".png"));
        return shot;
    };
    std::optional<two::Controls> controls;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shot = two::grab(x, station);
            return shot && (controls = two::findControls(*shot)).has_value();
        },
        90s))
        << station.log().toStdString();
    shoot("1-fresh");
    const auto clickPtt = [&] {
        const auto w = station.window(x);
        return w && input.click(*w, controls->ptt.x(), controls->ptt.y());
    };

    // The first press: the settings, for the callsign and the key it lacks.
    ASSERT_TRUE(clickPtt());
    std::optional<xcb_window_t> dialog;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = x.windowOfProcess(station.pid(), "Station settings")).has_value(); }, 30s))
        << station.log().toStdString();
    // Once the dialog has drawn its marks (the callsign's, the key's).
    std::optional<QImage> asked;
    ASSERT_TRUE(waitUntil(
        [&] {
            asked = shoot("2-settings-asks", "Station settings");
            return asked && freshWarningPixels(*asked) > 40;
        },
        30s));
    // The keyboard is in the callsign field; Tab leads to the stream key.
    ASSERT_TRUE(input.type("dl1fh"));
    ASSERT_TRUE(input.key(0xff09));  // Tab
    ASSERT_TRUE(input.type(two::kStreamKey.toStdString()));
    std::optional<QImage> filled;
    std::optional<QPoint> save;
    ASSERT_TRUE(waitUntil(
        [&] {
            filled = shoot("3-settings-filled", "Station settings");
            return filled && (save = freshFilledButton(*filled)).has_value() && freshWarningPixels(*filled) < 20;
        },
        30s))
        << "the marks stay, or no Save button";
    ASSERT_TRUE(input.click(*dialog, save->x(), save->y()));
    ASSERT_TRUE(waitUntil([&] { return !x.windowOfProcess(station.pid(), "Station settings").has_value(); }, 30s))
        << station.log().toStdString();

    // The second press goes on the air with the sound server's microphone, and the repeater receives it.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shot = two::grab(x, station);
            return shot && (controls = two::findControls(*shot)).has_value();
        },
        30s));
    ASSERT_TRUE(clickPtt());
    ASSERT_TRUE(waitUntil([&] { return station.count("[ptt] transmission active") >= 1; }, 60s))
        << station.log().toStdString() << station.supportFile("last-ffmpeg.log").toStdString();
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(repeater.playlist(two::kStreamKey)); }, 60s));
    shoot("4-on-air");
    EXPECT_FALSE(station.log().contains("Select a microphone")) << station.log().toStdString();

    ASSERT_TRUE(clickPtt());
    EXPECT_TRUE(waitUntil([&] { return station.count("[ptt] transmission ended") >= 1; }, 60s));
    const auto window = station.window(x);
    ASSERT_TRUE(window.has_value());
    x.sendDeleteWindow(*window);
    ASSERT_TRUE(station.process().waitForFinished(60000));
    EXPECT_EQ(station.process().exitCode(), 0);
}

}  // namespace
