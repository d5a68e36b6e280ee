// The consent dialog driven as a person would: review, note, consent, send, the error line and the code.
#include "services/diagnostics_upload_dialog.h"

#include "support/online_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::findNamed;
using testing::saveScreenshot;
using testing::waitUntil;

// Whether the widget `name` lies wholly inside the visible part of the dialog's scrolling form.
bool inView(QWidget* dialog, const QString& name) {
    auto* target = findNamed(dialog, name);
    QWidget* viewport = nullptr;
    // Climbs from the target to the nearest enclosing scroll area. Without one, or with a hidden
    // target, the answer is false.
    for (QWidget* w = target->parentWidget(); w && !viewport; w = w->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) viewport = scroll->viewport();
    }
    if (!viewport || !target->isVisible()) return false;
    // Both rectangles are in viewport coordinates, so the result changes with the scroll position,
    // and a target that is partly cut off does not count.
    return viewport->rect().contains(QRect(target->mapTo(viewport, QPoint(0, 0)), target->size()));
}

// Filled by position with four strings, so a swapped order would still compile. Keep it in step
// with the push_back in upload().
struct Sent {
    std::string note, platform, report, version;
};

// Gives the tests control over the upload. It records its arguments in sent_, waits for gate_,
// then either throws error_ or returns a code, so a test can look at the dialog before, during and
// after sending. The dialog must not outlive the fixture, because the upload uses these members
// through `this`.
class DiagnosticsDialogTest : public ::testing::Test {
protected:
    // Repeated calls with the same arguments give the same text, so tests compare against a new
    // call instead of keeping a copy. Without hardware the block is missing entirely, heading
    // included.
    CollectedDiagnostics diagnostics(const std::string& platform = "Debian GNU/Linux 12", bool hardware = true) {
        std::string report = "TELVOR diagnostics\nOS: " + platform + "\n";
        if (hardware) report += (platform.rfind("Windows", 0) == 0 ? "\nWindows hardware\n" : "\nHardware\n");
        if (hardware) report += "  CPU: test\n";
        return CollectedDiagnostics{report, "/tmp/saved/diagnostics.txt", "0.1.0+1", platform};
    }
    DiagnosticsUpload upload() {
        // The parameters are taken by value because a coroutine copies them into its frame and may
        // run on after the caller's strings are gone. The captured `this` stays in the closure, so
        // the returned function object must live until the upload has ended.
        return [this](std::string note, std::string platform, std::string report,
                      std::string version) -> QCoro::Task<std::string> {
            // Recorded before the wait, so a test can check what was sent while the upload is
            // still pending.
            sent_.push_back({note, platform, report, version});
            // The local copy keeps the promise alive across the wait, whatever happens to gate_
            // meanwhile.
            auto gate = gate_;
            co_await gate->result();
            // Read only after the gate opens, so error_ has to be set before gate_ is resolved.
            // Left null, the upload succeeds with TLV-7.
            if (error_) std::rethrow_exception(error_);
            co_return std::string("TLV-7");
        };
    }
    std::vector<Sent> sent_;
    // Starts unresolved, so an upload hangs until the test resolves it. Resolving it before the
    // dialog is used lets the upload run straight through.
    std::shared_ptr<SharedPromise<>> gate_ = std::make_shared<SharedPromise<>>();
    std::exception_ptr error_;
    std::vector<QString> messages_;
};

TEST_F(DiagnosticsDialogTest, SendsTheReviewedReportOnlyAfterConsent) {
    DiagnosticsUploadDialog dialog(
        diagnostics(), upload(), [this](const QString& text, std::chrono::milliseconds) { messages_.push_back(text); });
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), "Send diagnostics");
    EXPECT_TRUE(findNamed<QLabel>(&dialog, "diagnostics-intro")->text().contains("CPU and graphics models"));
    auto* send = findNamed<QPushButton>(&dialog, "diagnostics-send");
    auto* consent = findNamed<QCheckBox>(&dialog, "diagnostics-consent");
    auto* review = findNamed<QPushButton>(&dialog, "diagnostics-review");
    EXPECT_FALSE(send->isEnabled());
    EXPECT_FALSE(findNamed<QPlainTextEdit>(&dialog, "diagnostics-report")->isVisible());
    EXPECT_EQ(review->text(), "Review report");
    QTest::mouseClick(review, Qt::LeftButton);
    EXPECT_EQ(review->text(), "Hide report");
    EXPECT_TRUE(findNamed<QPlainTextEdit>(&dialog, "diagnostics-report")->isVisible());
    // What the user reviews is the full report, and the same text is expected in sent_ further
    // down.
    EXPECT_EQ(findNamed<QPlainTextEdit>(&dialog, "diagnostics-report")->toPlainText().toStdString(),
              diagnostics().report);
    // The report opens above the consent line, which stays in view.
    EXPECT_TRUE(waitUntil([&] { return inView(&dialog, "diagnostics-consent-row"); }));

    auto* note = findNamed<QPlainTextEdit>(&dialog, "diagnostics-note");
    note->setFocus();
    QTest::keyClicks(note, "camera froze");
    // Clicks 8 pixels from the left edge, where the tick box is. The default target is the centre
    // of the widget, which on a wide check box can miss the part that reacts.
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    EXPECT_TRUE(send->isEnabled());
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    EXPECT_FALSE(send->isEnabled()) << "unticking disables Send again";
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    const QImage shot = saveScreenshot(&dialog, "diagnostics-consent");
    // Send, the emphasised button, is filled in the primary colour once consent is given.
    const QPoint inside = send->mapTo(&dialog, QPoint(4, send->height() / 2));
    // The sample lies 4 pixels in from the left edge at half height, clear of the centred label.
    // The point is in dialog coordinates, so the screenshot must have the dialog's own scale.
    EXPECT_EQ(shot.pixelColor(inside), stationColors().primary);

    QTest::mouseClick(send, Qt::LeftButton);
    // Checked directly after the click without waiting, so the dialog must lock its controls
    // before the click handler returns. The unresolved gate then holds it in this state for the
    // checks that follow.
    EXPECT_EQ(send->text(), "Sending...");
    EXPECT_FALSE(send->isEnabled());
    EXPECT_FALSE(findNamed<QPushButton>(&dialog, "diagnostics-cancel")->isEnabled());
    EXPECT_FALSE(note->isEnabled());
    // Escape normally rejects a QDialog; during an upload it must have no effect.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible()) << "no closing while sending";
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].note, "camera froze");
    EXPECT_EQ(sent_[0].report, diagnostics().report);
    EXPECT_EQ(sent_[0].platform, "Debian GNU/Linux 12");
    EXPECT_EQ(sent_[0].version, "0.1.0+1");

    // Opens the gate. The upload finishes while waitUntil runs, and the support code having a
    // value is the sign of success.
    gate_->resolve();
    ASSERT_TRUE(waitUntil([&] { return dialog.supportCode().has_value(); }));
    EXPECT_EQ(dialog.windowTitle(), "Report sent");
    EXPECT_EQ(findNamed<QLabel>(&dialog, "diagnostics-support-code")->text(), "TLV-7");
    saveScreenshot(&dialog, "diagnostics-sent");
    QTest::mouseClick(findNamed<QToolButton>(&dialog, "diagnostics-copy-code"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "TLV-7");
    // Exactly one message is expected, sent through the callback given to the constructor.
    EXPECT_EQ(messages_, std::vector<QString>{"Support code copied"});
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "diagnostics-done"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// Opened without the station's message bar (the settings dialog opens it so), the dialog shows the note itself.
TEST_F(DiagnosticsDialogTest, WithoutAMessageBarTheCopyNoteShowsInTheDialog) {
    // Resolved in advance, since this test is about the state after sending.
    gate_->resolve();
    DiagnosticsUploadDialog dialog(diagnostics(), upload());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* consent = findNamed<QCheckBox>(&dialog, "diagnostics-consent");
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "diagnostics-send"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog.supportCode().has_value(); }));
    auto* note = findNamed<QLabel>(&dialog, "diagnostics-code-copied");
    // The note must be hidden until the copy button is used, or seeing it later would prove
    // nothing.
    EXPECT_FALSE(note->isVisible());
    QTest::mouseClick(findNamed<QToolButton>(&dialog, "diagnostics-copy-code"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "TLV-7");
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), "Support code copied");
    saveScreenshot(&dialog, "diagnostics-code-copied");
}

TEST_F(DiagnosticsDialogTest, AFailureShowsWhereTheReportIsSaved) {
    // Set before the gate is resolved, because the upload looks at the error right after its wait.
    error_ = std::make_exception_ptr(DiagnosticsUploadException("The diagnostics server is unavailable (HTTP 503)."));
    gate_->resolve();
    DiagnosticsUploadDialog dialog(diagnostics("Linux", false), upload());
    dialog.show();
    EXPECT_FALSE(findNamed<QLabel>(&dialog, "diagnostics-intro")->text().contains("CPU")) << "no hardware block";
    auto* consent = findNamed<QCheckBox>(&dialog, "diagnostics-consent");
    // With the report open the form is taller than the dialog.
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "diagnostics-review"), Qt::LeftButton);
    // The consent box still has to be reachable by mouse with the report open.
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "diagnostics-send"), Qt::LeftButton);
    auto* error = findNamed<QLabel>(&dialog, "diagnostics-error");
    ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));
    // Waited for separately, because the label can be visible as a widget while still scrolled out
    // of sight.
    EXPECT_TRUE(waitUntil([&] { return inView(&dialog, "diagnostics-error"); })) << "the error is scrolled into view";
    // Made of a fixed opening, the text of the exception and the savedPath of the collected
    // diagnostics.
    EXPECT_EQ(error->text(),
              "Could not send the report: The diagnostics server is unavailable (HTTP 503).\n"
              "It is saved at /tmp/saved/diagnostics.txt.");
    // Consent survives the failure, so no new tick is needed.
    EXPECT_TRUE(findNamed<QPushButton>(&dialog, "diagnostics-send")->isEnabled()) << "a retry sends the same report";
    saveScreenshot(&dialog, "diagnostics-error");
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "diagnostics-cancel"), Qt::LeftButton);
    // Giving up after an error counts as a rejection and leaves no support code behind.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.supportCode());
}

// The whole way to the intake, on the local HTTPS fixture: the first try finds the intake down and says so, the
// retry sends the same report and shows the support code the intake answers with.
TEST_F(DiagnosticsDialogTest, AReportReachesTheIntakeOnTheRetryAndItsCodeIsShown) {
    // Serves the host name of the real endpoint from a local address, so the upload code runs with
    // its usual URL. Where the fixture cannot be set up, the test is skipped with the reason.
    testing::OnlineFixture intake(diagnosticsEndpoint().host(), "127.0.0.99");
    if (!intake.ok()) GTEST_SKIP() << intake.problem().toStdString();
    const QByteArray path = "/diagnostics/api/v1/reports";
    intake.server().script(path, fake::TlsReply::text(503, "maintenance"));
    const HttpClientFactory factory = intake.factory();
    // Here the real upload function runs in place of the gated one, and only its HTTP clients come
    // from the fixture.
    DiagnosticsUploadDialog dialog(diagnostics(), [factory](std::string note, std::string platform, std::string report,
                                                            std::string version) {
        return uploadDiagnostics(std::move(note), std::move(platform), std::move(report), std::move(version), factory);
    });
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* consent = findNamed<QCheckBox>(&dialog, "diagnostics-consent");
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    auto* send = findNamed<QPushButton>(&dialog, "diagnostics-send");
    QTest::mouseClick(send, Qt::LeftButton);
    auto* error = findNamed<QLabel>(&dialog, "diagnostics-error");
    // A real HTTPS exchange takes place here, hence the explicit limit of 30 seconds.
    ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(error->text(),
              "Could not send the report: The diagnostics server is unavailable (HTTP 503).\n"
              "It is saved at /tmp/saved/diagnostics.txt.");

    // The new answer must be in place before the second click. Its report_id is what the dialog
    // shows as the support code.
    intake.server().script(path, fake::TlsReply::text(201, R"({"report_id":"TLV-4711"})", "application/json"));
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog.supportCode().has_value(); }, std::chrono::seconds(30)))
        << error->text().toStdString();
    EXPECT_EQ(findNamed<QLabel>(&dialog, "diagnostics-support-code")->text(), "TLV-4711");
    // Two clicks, two requests: the 503 must not set off a further attempt by itself.
    ASSERT_EQ(intake.server().requests().size(), 2u);
    EXPECT_EQ(intake.server().requests()[0].body, intake.server().requests()[1].body) << "the same report";
    saveScreenshot(&dialog, "diagnostics-sent-to-intake");
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "diagnostics-done"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace telvor
