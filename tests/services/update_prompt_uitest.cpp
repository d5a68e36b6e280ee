// The update question, the installer dialog and the "Check for updates" block, driven as a person would,
// with scripted checks, downloads and install steps.
#include "services/update_prompt.h"

#include "services/dialog_wait.h"

#include "core/errors.h"
#include "core/preferences.h"
#include "support/closure_probe.h"
#include "support/qt_test_helpers.h"
#include "support/update_manifests.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::findNamed;
using testing::saveScreenshot;
using testing::waitUntil;

// The JSON goes through UpdateManifest::parse, so the release is a parsed one rather than fields
// set by hand. With `x64` false the x64 entry is erased; with `arm64` true an entry with a made-up
// digest of 64 characters is added.
UpdateManifest manifestWith(bool x64, bool arm64 = false) {
    Json json = testing::updateManifestJson("1.4.0", 27);
    if (!x64) json["windows_installers"].erase("x64");
    if (arm64) {
        json["windows_installers"]["arm64"] =
            Json{{"url", testing::installerUrlFor("v1.4.0", "arm64")}, {"sha256", std::string(64, 'b')}, {"size", 10}};
    }
    return UpdateManifest::parse(dumpJson(json));
}

// Builds a finished result without a checker: 1.3.0 build 5 is installed and 1.4.0 build 27 is on
// offer. The two flags decide which installers the release lists, and so which route a prompt can
// take.
UpdateCheckResult available(bool x64 = true, bool arm64 = false) {
    return UpdateCheckResult{UpdateStatus::available, AppVersion(1, 3, 0, 5), manifestWith(x64, arm64), std::nullopt};
}

UpdateCheckResult anyAvailable() { return available(); }

// Only the status of `answer` has an effect: failed becomes HTTP 500, and anything else becomes
// 200 with the standard 1.4.0 build 27 manifest. Installers left out of the answer's own manifest
// are therefore not left out of what the checker sees.
UpdateChecker checkerAnswering(std::function<UpdateCheckResult()> answer, std::shared_ptr<SharedPromise<>> gate = {}) {
    // A checker whose fetch is never reached: the result comes from `answer` via a failing installed version.
    return UpdateChecker({
        .fetch = [answer, gate](QUrl, std::optional<std::string>,
                                std::chrono::milliseconds) -> QCoro::Task<UpdateHttpResponse> {
            // An empty gate means the reply comes without a wait. With a gate, the check stays
            // pending until the test resolves it, which makes the busy state observable.
            if (gate) co_await gate->result();
            // Asked after the gate, so a test may still change the result while the check is
            // pending.
            const UpdateCheckResult r = answer();
            if (r.status == UpdateStatus::failed) co_return UpdateHttpResponse{500, "", std::nullopt};
            co_return UpdateHttpResponse{200, dumpJson(testing::updateManifestJson("1.4.0", 27)), std::nullopt};
        },
        .installedVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion(1, 3, 0, 5); },
    });
}

// Returns null when no modal window appears within five seconds, so a caller should assert on the
// result before looking for widgets in it.
QWidget* waitForModal() {
    QWidget* modal = nullptr;
    waitUntil([&] { return (modal = QApplication::activeModalWidget()) != nullptr; }, std::chrono::seconds(5));
    return modal;
}

// Gives every test a parent window, its own temporary folder and scripted actions that record what
// was asked of them. The callables made here capture `this`, so any dialog holding them has to be
// gone before the fixture is.
class UpdateScreens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Created only once the folder is known to be valid. The path lies in this test's own
        // temporary folder, so a dismissal stored by one test can't turn up in another.
        prefsFile_.emplace(dir_.filePath("prefs.json"));
        window_.resize(600, 400);
        // The update block sits in the settings form as it does in the dialog: full width, at the top.
        auto* column = new QVBoxLayout(&window_);
        column->setAlignment(Qt::AlignTop);
        window_.show();
    }
    // The block in the window, laid out and shown like the settings dialog's.
    void place(UpdateCheckSection& section) {
        // Adding to the layout makes the window the parent. The section is a local of the test
        // body, so it is destroyed first and takes itself out of the window, which then doesn't
        // delete it again.
        window_.layout()->addWidget(&section);
        section.show();
        testing::settleLayout();
    }
    void TearDown() override {
        // An assertion that fails midway leaves its dialog open. It is deleted here, while the
        // members its callbacks write to still exist.
        if (QWidget* modal = QApplication::activeModalWidget()) delete modal;
        prefsFile_.reset();
    }

    // A download that the test finishes by hand.
    UpdateActions actions(bool edition = true) {
        // `edition` is the answer to whether this is an installer edition; with false, the
        // download page is the only route even if the release lists a matching installer.
        UpdateActions a;
        a.installerEdition = [edition] { return edition; };
        a.openUrl = [this](QUrl address) -> QCoro::Task<> {
            // Recorded before the possible throw, so `opened_` counts attempts, failed ones
            // included.
            opened_.push_back(address);
            if (openFails_) throw ProcessStartError("xdg-open could not be started.");
            co_return;
        };
        a.messageBar = [this](const QString& text, std::chrono::milliseconds duration) {
            messages_.push_back(text);
            // Only the duration of the latest message is kept, while the texts add up.
            messageDuration_ = duration;
        };
        // Through a member coroutine: the dialog may be destroyed mid-download together with this callable.
        a.download = [this](WindowsUpdateAsset asset, UpdateProgress onProgress, std::chrono::milliseconds timeout,
                            CancelToken cancel) {
            return fakeDownload(std::move(asset), std::move(onProgress), timeout, std::move(cancel));
        };
        return a;
    }
    // Records its arguments, waits for the gate, then either throws `downloadError_` or writes a
    // small file and returns its path. Nothing is on disk before the gate opens or after a
    // scripted failure.
    QCoro::Task<QString> fakeDownload(WindowsUpdateAsset asset, UpdateProgress onProgress,
                                      std::chrono::milliseconds timeout, CancelToken cancel) {
        downloadTimeout_ = timeout;
        progress_ = onProgress;
        downloaded_ = asset;
        // Cancelling only sets the flag; it doesn't open the gate or end the wait by itself.
        cancel.onCancel([this] { cancelled_ = true; });
        // The local copy keeps the promise alive for as long as this coroutine is suspended on it.
        auto gate = downloadGate_;
        co_await gate->result();
        // Looked at after the wait, so the error may be set at any time before the gate opens.
        if (downloadError_) std::rethrow_exception(downloadError_);
        // The file gets a folder of its own inside `dir_`, so a test can tell whether the folder
        // was removed along with the file.
        const QString folder = dir_.filePath("telvor-update-test");
        QDir().mkpath(folder);
        QFile file(folder + "/setup");
        file.open(QIODevice::WriteOnly);
        file.write("installer");
        co_return folder + "/setup";
    }
    UpdateInstallStep install() {
        return [this](QString installer, WindowsUpdateAsset) -> QCoro::Task<> {
            // Recorded before the possible throw: a refused install also leaves its path here,
            // which lets a test check that the file was deleted.
            installed_.push_back(installer);
            if (installError_) std::rethrow_exception(installError_);
            co_return;
        };
    }

    // Declared first and so destroyed last, after the members that may still use paths inside it.
    QTemporaryDir dir_;
    std::optional<ScopedPreferencesFile> prefsFile_;
    QWidget window_;
    std::vector<QUrl> opened_;
    bool openFails_ = false;
    std::vector<QString> messages_;
    std::chrono::milliseconds messageDuration_{0};
    // Once resolved it stays open, so a test can resolve it before the click to get a download
    // that doesn't pause.
    std::shared_ptr<SharedPromise<>> downloadGate_ = std::make_shared<SharedPromise<>>();
    std::exception_ptr downloadError_;
    std::exception_ptr installError_;
    // Empty until the download is called, so tests also use it as the sign that the download has
    // begun.
    UpdateProgress progress_;
    std::optional<WindowsUpdateAsset> downloaded_;
    std::chrono::milliseconds downloadTimeout_{0};
    bool cancelled_ = false;
    std::vector<QString> installed_;
};

// The program is an installer edition here, but the release lists no x64 installer, so the prompt
// falls back to the download page. Later stores version and build together as "1.4.0+27".
TEST_F(UpdateScreens, DownloadPagePromptLaterDismissesTheRelease) {
    bool done = false;
    // The coroutine reads its captures through the closure, so `run` is a named local that lives
    // until `done` is set; a temporary would be gone at the first wait.
    auto run = [&]() -> QCoro::Task<> {
        co_await showUpdatePrompt(&window_, available(false), checkerAnswering(anyAvailable), install(), actions(true));
        done = true;
    };
    // Started without waiting for it: the prompt finishes only after a click, and that click comes
    // from the lines below.
    spawn(run());
    QWidget* prompt = waitForModal();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->windowTitle(), "Update TELVOR?");
    EXPECT_EQ(findNamed<QLabel>(prompt, "update-prompt-text")->text(),
              "A new version of TELVOR is available.\n\nInstalled: 1.3.0 (build 5)\nAvailable: 1.4.0 (build 27)\n\n"
              "This installation uses the download page. Automatic installation is available for Windows installer "
              "editions when the release includes verified installer metadata.");
    saveScreenshot(prompt, "update-download-page-prompt");
    QTest::mouseClick(findNamed<QPushButton>(prompt, "update-later"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(Preferences().text("update.dismissed"), "1.4.0+27");
}

TEST_F(UpdateScreens, DownloadPagePromptEscapeCountsAsLater) {
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        // The reverse of the case above: an x64 installer is listed, but the program is not an
        // installer edition.
        co_await showUpdatePrompt(&window_, available(true), checkerAnswering(anyAvailable), install(), actions(false));
        done = true;
    };
    spawn(run());
    QWidget* prompt = waitForModal();
    ASSERT_NE(findNamed<QPushButton>(prompt, "update-view-page"), nullptr) << "not an edition: the page route";
    QTest::keyClick(prompt, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(Preferences().text("update.dismissed"), "1.4.0+27");
}

TEST_F(UpdateScreens, DownloadPagePromptOpensThePageOrSaysItCouldNot) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        // `messages_` is not cleared between passes, so the successful pass has to come first: it
        // expects no message, and the failing pass then expects exactly one.
        openFails_ = fails;
        opened_.clear();
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            // An edition whose release lists only arm64 still gets the page route.
            co_await showUpdatePrompt(&window_, available(false, true), checkerAnswering(anyAvailable), install(),
                                      actions(true));
            done = true;
        };
        spawn(run());
        QWidget* prompt = waitForModal();
        QTest::mouseClick(findNamed<QPushButton>(prompt, "update-view-page"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0], manifestWith(false).downloadPage);
        // Choosing the page is not a dismissal, even when the page could not be opened, so no
        // version is stored.
        EXPECT_FALSE(Preferences().contains("update.dismissed"));
        if (fails) {
            ASSERT_EQ(messages_.size(), 1u);
            EXPECT_EQ(messages_[0], "Could not open the download page.");
            EXPECT_EQ(messageDuration_, std::chrono::seconds(4));
        } else {
            EXPECT_TRUE(messages_.empty());
        }
    }
}

// Takes the installer route from start to end: an edition and a matching x64 installer. The gate
// holds the download so the busy dialog can be examined, then opens to let the install step run.
TEST_F(UpdateScreens, InstallerDialogDownloadsShowsProgressAndHandsOver) {
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await showUpdatePrompt(&window_, available(true), checkerAnswering(anyAvailable), install(), actions(true));
        done = true;
    };
    spawn(run());
    QWidget* dialog = waitForModal();
    ASSERT_EQ(dialog->objectName(), "update-installer-dialog");
    EXPECT_TRUE(findNamed<QLabel>(dialog, "update-installer-text")
                    ->text()
                    .startsWith("Installed: 1.3.0 (build 5)\nAvailable: 1.4.0 (build 27)\n\nUpdate now downloads"));
    QTest::mouseClick(findNamed<QPushButton>(dialog, "update-now"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bool(progress_); }));
    EXPECT_EQ(downloadTimeout_, std::chrono::seconds(600));
    EXPECT_EQ(downloaded_->url, manifestWith(true).installer("x64")->url);
    EXPECT_EQ(findNamed<QLabel>(dialog, "update-status")->text(), "Downloading update...");
    EXPECT_FALSE(findNamed<QLabel>(dialog, "update-percent")->isVisible()) << "no value yet";
    // A quarter of the bytes, 1048576 of 4194304, reads as 25% in the label and 250 on the bar, so
    // the bar counts in thousandths.
    progress_(1048576, 4194304);
    EXPECT_EQ(findNamed<QLabel>(dialog, "update-percent")->text(), "25%");
    EXPECT_EQ(findNamed<QProgressBar>(dialog, "update-progress")->value(), 250);
    EXPECT_FALSE(findNamed<QPushButton>(dialog, "update-later")->isEnabled());
    EXPECT_FALSE(findNamed<QPushButton>(dialog, "update-now")->isEnabled());
    saveScreenshot(dialog, "update-installer-downloading");
    // Busy: neither Escape nor closing the window ends it.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    // Gives the event loop time to act on the key and the close request; a dialog that closed a
    // moment later would otherwise pass.
    testing::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(QApplication::activeModalWidget(), dialog);
    EXPECT_TRUE(dialog->isVisible());

    // From here the download writes its file, the install step receives the path, and the prompt's
    // coroutine ends.
    downloadGate_->resolve();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_EQ(installed_[0], dir_.filePath("telvor-update-test/setup"));
    EXPECT_FALSE(Preferences().contains("update.dismissed"));
}

TEST_F(UpdateScreens, InstallerDialogShowsARefusedInstallAndDeletesTheDownload) {
    installError_ = std::make_exception_ptr(StateError("End the transmission before installing the update."));
    // Resolved in advance, since this test is about the install step and needs no pause in the
    // download.
    downloadGate_->resolve();
    // Built directly rather than through the prompt, so the test owns it and deletes it. The
    // download callable outlives the temporary `UpdateActions` because it captures the fixture,
    // not that object.
    auto* dialog = new WindowsUpdateDialog(available(), *manifestWith(true).installer("x64"), actions().download,
                                           install(), &window_);
    dialog->open();
    QTest::mouseClick(findNamed<QPushButton>(dialog, "update-now"), Qt::LeftButton);
    // Both conditions are needed: the path is recorded before the refusal is thrown, and the
    // dialog stops being busy only once it has dealt with the error.
    ASSERT_TRUE(waitUntil([&] { return !installed_.empty() && !dialog->isBusy(); }));
    EXPECT_EQ(findNamed<QLabel>(dialog, "update-error")->text(), "End the transmission before installing the update.");
    EXPECT_TRUE(findNamed<QLabel>(dialog, "update-error")->isVisible());
    // A refusal is not final: the same dialog lets the user try again.
    EXPECT_TRUE(findNamed<QPushButton>(dialog, "update-now")->isEnabled());
    EXPECT_FALSE(QFile::exists(installed_[0]));
    EXPECT_FALSE(QDir(dir_.filePath("telvor-update-test")).exists()) << "the staging folder goes too";
    saveScreenshot(dialog, "update-installer-refused");
    delete dialog;
}

TEST_F(UpdateScreens, InstallerDialogDestroyedMidDownloadAbortsIt) {
    auto* dialog = new WindowsUpdateDialog(available(), *manifestWith(true).installer("x64"), actions().download,
                                           install(), &window_);
    dialog->open();
    QTest::mouseClick(findNamed<QPushButton>(dialog, "update-now"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bool(progress_); }));
    delete dialog;
    EXPECT_TRUE(cancelled_);
    // Opened only after the dialog is gone. A download that carried on would now write its file
    // and go on to install, so the two checks below would notice.
    downloadGate_->resolve();
    testing::spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(QDir(dir_.filePath("telvor-update-test")).exists());
}

// Timeouts, connection and TLS failures get fixed sentences; format, state and HTTP status errors
// show their own message; any other exception gets a general text that doesn't reveal "odd".
TEST_F(UpdateScreens, InstallerDialogShowsDownloadFailures) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(HttpError(HttpFailure::timeout, "late")),
         "The installer download timed out. Try again."},
        {std::make_exception_ptr(
             HttpError(HttpFailure::io, "refused", 0, HttpPhase::none, QAbstractSocket::ConnectionRefusedError)),
         "The installer could not be downloaded. Check your connection."},
        {std::make_exception_ptr(
             HttpError(HttpFailure::tls, "tls", 0, HttpPhase::none, QAbstractSocket::SslHandshakeFailedError)),
         "The installer server could not be authenticated."},
        {std::make_exception_ptr(FormatError("Installer download was incomplete.")),
         "Installer download was incomplete."},
        {std::make_exception_ptr(HttpError(HttpFailure::status, "Installer download returned HTTP 404.", 404)),
         "Installer download returned HTTP 404."},
        {std::make_exception_ptr(StateError("The Windows installer helper did not start.")),
         "The Windows installer helper did not start."},
        {std::make_exception_ptr(ProcessTimeoutError("slow helper")), "The installer download timed out. Try again."},
        {std::make_exception_ptr(std::runtime_error("odd")),
         "Could not complete the update (Exception). Restart TELVOR before retrying if shutdown began."},
    };
    for (const Case& c : cases) EXPECT_EQ(updateInstallErrorText(c.error), c.text);

    // One case also goes through the dialog, to show that a thrown download error reaches the
    // label and that the install step is then skipped.
    downloadError_ = cases[0].error;
    downloadGate_->resolve();
    auto* dialog = new WindowsUpdateDialog(available(), *manifestWith(true).installer("x64"), actions().download,
                                           install(), &window_);
    dialog->open();
    QTest::mouseClick(findNamed<QPushButton>(dialog, "update-now"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return findNamed<QLabel>(dialog, "update-error")->isVisible(); }));
    EXPECT_EQ(findNamed<QLabel>(dialog, "update-error")->text(), "The installer download timed out. Try again.");
    EXPECT_TRUE(installed_.empty());
    EXPECT_TRUE(findNamed<QPushButton>(dialog, "update-later")->isEnabled());
    QTest::mouseClick(findNamed<QPushButton>(dialog, "update-later"), Qt::LeftButton);
    // The dialog is still read after Later has closed it, so closing must hide it and leave the
    // deletion to the test.
    EXPECT_FALSE(dialog->isVisible());
    delete dialog;
}

// What a waiting step saw of its own closure after its wait, and how many wait now; kept outside the closures,
// which may be gone by then.
std::vector<bool> updateClosureAfterWait;
int updateStepsWaiting = 0;

// The dialog goes, callbacks and all, while its download or the station's install step waits (its parent closed,
// the station torn down): the step reads its captures when it resumes, so the dialog calls each from a copy kept
// in its own frame.
TEST_F(UpdateScreens, InstallerDialogDestroyedWhileAStepWaitsLeavesThatStepItsClosure) {
    using testing::ClosureProbe;
    for (const bool inDownload : {true, false}) {
        SCOPED_TRACE(inDownload ? "download" : "install");
        // These two outlive a pass, so they are reset; otherwise the second pass would see the
        // first one's results and stop waiting too early.
        updateClosureAfterWait.clear();
        updateStepsWaiting = 0;
        // Both steps capture a copy, and the copies share one state with this object, so resolving
        // it below wakes the waiting step.
        SharedPromise<> gate;
        const QString staged = dir_.filePath("staged-setup");
        // Each step decides before its wait whether it waits: nothing of its closure but the probe is read after.
        UpdateDownload download = [inDownload, gate, staged, probe = ClosureProbe()](
                                      WindowsUpdateAsset, UpdateProgress, std::chrono::milliseconds,
                                      CancelToken) -> QCoro::Task<QString> {
            // Copied into the coroutine's frame, as is `until` below, so that using them after the
            // wait doesn't touch the closure.
            const QString path = staged;
            if (!inDownload) co_return path;
            const SharedResult<> until = gate.result();
            ++updateStepsWaiting;
            co_await until;
            // The one deliberate read of the closure after the wait; the result is stored outside,
            // where the test can look at it once the dialog is gone.
            updateClosureAfterWait.push_back(probe.here());
            co_return path;
        };
        UpdateInstallStep install = [inDownload, gate, probe = ClosureProbe()](QString,
                                                                               WindowsUpdateAsset) -> QCoro::Task<> {
            // In the download pass this step returns at once, so each pass has a single waiting
            // step and the counter stops at 1.
            if (inDownload) co_return;
            const SharedResult<> until = gate.result();
            ++updateStepsWaiting;
            co_await until;
            updateClosureAfterWait.push_back(probe.here());
        };
        auto* dialog = new WindowsUpdateDialog(available(), *manifestWith(true).installer("x64"), std::move(download),
                                               std::move(install), &window_);
        dialog->open();
        QTest::mouseClick(findNamed<QPushButton>(dialog, "update-now"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return updateStepsWaiting == 1; }));
        // Deleted exactly while the step is suspended. The step still has to resume after the gate
        // opens, or the wait below fails.
        delete dialog;
        gate.resolve();
        ASSERT_TRUE(waitUntil([&] { return !updateClosureAfterWait.empty(); }));
        EXPECT_TRUE(updateClosureAfterWait.front()) << "a step read the captures of a closure that was gone";
    }
}

TEST_F(UpdateScreens, SectionChecksAndOffersTheRightAction) {
    auto gate = std::make_shared<SharedPromise<>>();
    // Only its status passes through the scripted checker, so leaving out x64 here doesn't stop
    // the section from offering "Update now".
    UpdateCheckResult next = available(false);
    UpdateCheckSection section(checkerAnswering([&] { return next; }, gate), install(), actions(true), &window_);
    place(section);
    auto* check = findNamed<QPushButton>(&section, "update-check");
    auto* result = findNamed<QLabel>(&section, "update-result");
    auto* action = findNamed<QPushButton>(&section, "update-action");
    EXPECT_FALSE(result->isVisible());
    EXPECT_FALSE(action->isVisible());

    QTest::mouseClick(check, Qt::LeftButton);
    // Read straight after the click with no event loop turn between, so the button must change
    // before the check first waits.
    EXPECT_EQ(check->text(), "Checking for updates...");
    EXPECT_FALSE(check->isEnabled());
    gate->resolve();
    ASSERT_TRUE(waitUntil([&] { return !section.isChecking(); }));
    EXPECT_EQ(check->text(), "Check for updates");
    // The scripted checker's manifest lists an x64 installer, and this is an edition.
    EXPECT_EQ(result->text(), "Update available: 1.4.0 (build 27) (installed 1.3.0 (build 5)).");
    EXPECT_EQ(action->text(), "Update now");
    const QImage shot = saveScreenshot(&window_, "update-section-available");
    // The whole line is readable, not cut at a squeezed block.
    EXPECT_GE(result->width(), result->fontMetrics().horizontalAdvance(result->text()));
    // Samples the label's last column, one pixel below its top edge, in window coordinates because
    // the shot is of the window. It must be plain background.
    EXPECT_EQ(shot.pixelColor(result->mapTo(&window_, QPoint(0, 0)) + QPoint(result->width() - 1, 1)),
              stationColors().background);
}

TEST_F(UpdateScreens, SectionOpensTheDownloadPageAndReportsAFailure) {
    openFails_ = true;
    auto gate = std::make_shared<SharedPromise<>>();
    // Open from the start, so the check isn't held up; what matters here is the action that
    // follows it.
    gate->resolve();
    UpdateCheckSection section(checkerAnswering(anyAvailable, gate), install(), actions(false), &window_);
    place(section);
    auto* result = findNamed<QLabel>(&section, "update-result");
    auto* action = findNamed<QPushButton>(&section, "update-action");
    QTest::mouseClick(findNamed<QPushButton>(&section, "update-check"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return action->isVisible(); }));
    EXPECT_EQ(action->text(), "View download page");
    QTest::mouseClick(action, Qt::LeftButton);
    // The section reports the failure in its own result line, whereas the prompt uses the message
    // bar.
    ASSERT_TRUE(waitUntil([&] { return result->text() == "Could not open the download page."; }));
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_FALSE(action->isVisible());
    EXPECT_EQ(result->palette().color(QPalette::WindowText), failureColor());
    const QImage shot = saveScreenshot(&window_, "update-section-open-failed");
    // The failure is drawn in red: some pixel of the line is far redder than the dark ground.
    const QRect line(result->mapTo(&window_, QPoint(0, 0)), result->size());
    // The largest red minus green is kept because most pixels in the line are background. Grey or
    // white gives about 0, while a pixel with red 230 and green 60 would give 170. Widget
    // coordinates are used as image pixels, so the shot is taken at a scale of one.
    int reddest = 0;
    // QRect's bottom and right are inclusive, hence `<=`: a line with top 10 and height 20 ends at
    // 29.
    for (int y = line.top(); y <= line.bottom(); ++y) {
        for (int x = line.left(); x <= line.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            reddest = std::max(reddest, c.red() - c.green());
        }
    }
    EXPECT_GT(reddest, 120);

    // The next check replaces it.
    QTest::mouseClick(findNamed<QPushButton>(&section, "update-check"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return result->text().startsWith("Update available"); }));
}

TEST_F(UpdateScreens, SectionShowsUpToDateAndFailedChecks) {
    struct Case {
        AppVersion installed;
        int status;
        QString line;
    };
    const Case cases[] = {
        {AppVersion(1, 4, 0, 27), 200, "TELVOR 1.4.0 (build 27) is up to date."},
        {AppVersion(1, 4, 0, 27), 500, "Could not check for updates. Check your network and try again."},
    };
    for (const Case& c : cases) {
        UpdateChecker checker({
            .fetch = [&](QUrl, std::optional<std::string>,
                         std::chrono::milliseconds) -> QCoro::Task<UpdateHttpResponse> {
                // The body is a valid manifest in both cases, so the 500 alone turns the second
                // check into a failure.
                co_return UpdateHttpResponse{c.status, testing::manifestText("1.4.0", 27), std::nullopt};
            },
            .installedVersion = [&]() -> QCoro::Task<AppVersion> { co_return c.installed; },
        });
        UpdateCheckSection section(checker, install(), actions(true), &window_);
        // Shown without `place`, since only texts and visibility are checked here, not geometry.
        section.show();
        QTest::mouseClick(findNamed<QPushButton>(&section, "update-check"), Qt::LeftButton);
        auto* result = findNamed<QLabel>(&section, "update-result");
        ASSERT_TRUE(waitUntil([&] { return result->isVisible(); }));
        EXPECT_EQ(result->text(), c.line);
        EXPECT_FALSE(findNamed<QPushButton>(&section, "update-action")->isVisible());
    }
}

}  // namespace
}  // namespace telvor
