// The support report's upload against the HTTPS fixture on the service host's name: what the intake is sent,
// the support code it answers with, and the message of every refusal and failure.
#include "services/diagnostics_upload_dialog.h"

#include "core/json.h"
#include "support/online_fixture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

using fake::TlsReply;
using testing::runTask;

// The host comes from the product's own endpoint, while the path below is spelled out, so a
// changed path no longer matches the scripted reply. Both are namespace constants and may be set
// up before main(), so diagnosticsEndpoint() has to work without an application object.
const QString intakeHost = diagnosticsEndpoint().host();
const QByteArray intakePath = "/diagnostics/api/v1/reports";

// Folds both endings of an upload into one string, so a test compares a single value. The "code "
// prefix keeps a support code apart from an error message; an exception of another type passes
// through and fails the test.
std::string outcome(const HttpClientFactory& factory) {
    try {
        // The note is padded on purpose: the request body must carry it trimmed.
        return "code " + runTask(uploadDiagnostics(" rig on 13cm ", "Debian GNU/Linux 12", "TELVOR diagnostics\n",
                                                   "0.1.0+1", factory));
    } catch (const DiagnosticsUploadException& e) {
        return e.what();
    }
}

TEST(DiagnosticsUpload, SendsTheReportWithConsentAndReturnsTheSupportCode) {
    testing::OnlineFixture f(intakeHost, "127.0.0.96");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    f.server().script(intakePath, TlsReply::text(201, R"({"report_id":"TLV-4711"})", "application/json"));
    EXPECT_EQ(outcome(f.factory()), "code TLV-4711");
    // Stops the test when nothing arrived, since the next line indexes the list. It also shows
    // that the report was posted once only.
    ASSERT_EQ(f.server().requests().size(), 1u);
    const fake::TlsRequest& r = f.server().requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), QByteArray::number(r.body.size()));
    const std::optional<Json> body = parseJson(r.body.toStdString());
    ASSERT_TRUE(body) << r.body.toStdString();
    EXPECT_EQ((*body)["consent"], true);
    EXPECT_EQ((*body)["note"], "rig on 13cm");
    EXPECT_EQ((*body)["app"]["platform"], "Debian GNU/Linux 12");
    EXPECT_EQ((*body)["app"]["version"], "0.1.0+1");
    // Unlike the note, the diagnostics text arrives untouched, with its trailing newline.
    EXPECT_EQ((*body)["diagnostics"]["text"], "TELVOR diagnostics\n");
}

TEST(DiagnosticsUpload, EveryRefusalAndFailureSaysWhatHappenedAndWhatToDo) {
    testing::OnlineFixture f(intakeHost, "127.0.0.97");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    TlsReply hangUp;
    hangUp.hangUp = true;
    struct Case {
        const char* name;
        TlsReply reply;
        std::string said;
    };
    // A 400 is worded from the error field of its JSON body. The 201 with an empty report_id and
    // the 200 without JSON are failures too, because a success needs a code to show.
    const Case cases[] = {
        {"too large", TlsReply::text(413, ""), "The report is too large to upload."},
        {"too many", TlsReply::text(429, ""), "Too many reports were sent recently. Try again in a few minutes."},
        {"server down", TlsReply::text(503, "<html>"), "The diagnostics server is unavailable (HTTP 503)."},
        {"refused with a reason", TlsReply::text(400, R"({"error":"bad_schema"})", "application/json"),
         "The server rejected the report (bad_schema)."},
        {"consent", TlsReply::text(400, R"({"error":"explicit_consent_required"})", "application/json"),
         "The server needs your consent to store it."},
        {"no code", TlsReply::text(201, R"({"report_id":""})", "application/json"),
         "The server did not return a support code."},
        {"not json", TlsReply::text(200, "thanks"), "The server did not return a support code."},
        {"hang-up", hangUp, "Could not reach the diagnostics server. Check your connection."},
    };
    for (const Case& c : cases) {
        // The reply is set before the upload starts, so each case meets its own answer.
        f.server().script(intakePath, c.reply);
        EXPECT_EQ(outcome(f.factory()), c.said) << c.name;
    }
    // A certificate the station does not trust, and an address where nothing listens.
    EXPECT_EQ(outcome(f.untrustingFactory()),
              "Could not set up a secure connection to the diagnostics server. Check your connection and the "
              "computer's date and time.");
    // Gives the same text as the hang-up, since both leave the client without an answer.
    EXPECT_EQ(outcome(f.refusedFactory("127.0.0.98")),
              "Could not reach the diagnostics server. Check your connection.");
}

}  // namespace
}  // namespace telvor
