// The update check after the station has loaded, against a checker whose manifest fetch the test answers: the
// prompt waits until nothing transmits and no window of the station's (a received message, modal or not) is
// shown over it.
#include "transmit_rig.h"

#include "core/app_log.h"
#include "station/received_message_dialog.h"
#include "support/update_manifests.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

class UpdateAfterLoading : public ::testing::Test, public TransmitRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(startBoard(false));
        writeSettings();
    }
    void TearDown() override { end(station); }

    std::unique_ptr<StationController> station;
};

TEST_F(UpdateAfterLoading, IsOfferedOnceNoDialogModalOrNotIsAboveTheStation) {
    AppLogFile log;
    ScopedAppLog scopedLog{log};
    QWidget window;
    window.resize(640, 480);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    auto gate = std::make_shared<SharedPromise<>>();
    int prompts = 0;
    auto o = options();
    o.screenOnTop = {};  // the station's own rule, over its window
    o.dialogParent = [&window] { return &window; };
    o.updateCheckDelay = 10ms;
    o.quietPoll = 20ms;
    o.makeUpdateChecker = [gate] {
        return std::optional<UpdateChecker>(UpdateChecker({
            .fetch = [gate](QUrl, std::optional<std::string>,
                            std::chrono::milliseconds) -> QCoro::Task<UpdateHttpResponse> {
                co_await gate->result();
                co_return UpdateHttpResponse{200, manifestText("1.4.0", 27), std::nullopt};
            },
            .installedVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion(1, 3, 0, 5); },
        }));
    };
    o.showUpdatePrompt = [&](QWidget* context, UpdateCheckResult result, UpdateChecker,
                             UpdateInstallStep) -> QCoro::Task<> {
        EXPECT_EQ(context, &window);
        EXPECT_EQ(result.status, UpdateStatus::available);
        ++prompts;
        co_return;
    };
    station = start(std::move(o));

    // A message comes in: its dialog is not modal, so that push-to-talk stays usable, but it is above the station.
    station->receivedBroadcastMessage(BroadcastMessage("CQ CQ de TE5T"));
    ReceivedMessageDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window.findChild<ReceivedMessageDialog*>();
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    gate->resolve();
    const auto checked = [&] {
        for (const std::string& line : log.pendingLines()) {
            if (line.find("check available installed=1.3.0") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(checked, 10s));
    // Several quiet-screen checks pass with the dialog open: no prompt over it.
    EXPECT_FALSE(waitUntil([&] { return prompts > 0; }, 300ms));

    QTest::mouseClick(dialog->findChild<QPushButton*>("close-message"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return prompts == 1; }, 10s));
    spinFor(100ms);
    EXPECT_EQ(prompts, 1);
    end(station);  // before its window goes
}

}  // namespace
