// Collecting the support report against two fake boards (ports 8087 and 8088 of the test's own 127.0.0.N),
// log files on disk and a stream key that must not survive anywhere in it.
#include "services/diagnostics_report.h"
#include "core/version.h"

#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::runTask;

// The assertion leaves only this helper, so after a failed open the calling test still runs on.
// Closing the file on return flushes the text before the collector reads it.
void writeLog(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Replaces what would depend on the machine with fixed answers, so the report can be compared with
// literal text. The coroutine lambdas capture nothing, so they cannot refer to a closure that is
// already gone.
DiagnosticsCollectOptions options(const QString& folder) {
    DiagnosticsCollectOptions o;
    o.folder = folder;
    o.platformName = []() -> QCoro::Task<std::string> { co_return "Debian GNU/Linux 12"; };
    o.hardware = []() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>{"CPU: test"}; };
    // Carries the first test's stream key on purpose. The second test sets no stream key, so there
    // the name "key=" alone has to get the value redacted.
    o.errorEntries = [] { return std::vector<std::string>{"2025-01-01T00:00:00.000Z key=topsecret99 failed"}; };
    return o;
}

TEST(DiagnosticsCollect, ReadsTheBoardAndTheLogsAndSavesTheReport) {
    const QHostAddress address("127.0.0.80");
    fake::FakeBoard device;
    fake::FakeBoard status;
    ASSERT_TRUE(device.listen(address, 8087));
    ASSERT_TRUE(status.listen(address, 8088));
    device.script("/device.json", fake::Reply::text(200, "{\"name\": \"board\", \"token\": \"tok-123456\"}"));
    status.script("/api/status", fake::Reply::text(404, "no status"));

    QTemporaryDir dir;
    // The 9000 filler bytes push this log over the tail limit, so the report must show "..."
    // followed by the end of the file.
    writeLog(dir.filePath("app.log"), "started with topsecret99\n" + QByteArray(9000, 'x') + "\nlast line\n");
    writeLog(dir.filePath("last-ffmpeg.log"), "rtmp://host/live/topsecret99\n");

    StationSettings settings;
    settings.callsign = "DL1ABC";
    settings.streamKey = "topsecret99";
    settings.dvbtMode = true;
    // The blanks must be trimmed: the URLs asked for below contain the bare address.
    settings.dvbtHost = " 127.0.0.80 ";
    std::vector<QUrl> asked;
    const CollectedDiagnostics d = runTask(collectDiagnostics(
        settings,
        [&](const QUrl& url) {
            // Runs once per board URL, so the list also records the order: device.json first, then
            // the status.
            asked.push_back(url);
            return std::map<std::string, std::string>{{"Authorization", "Bearer board-token"}};
        },
        options(dir.path())));

    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].toString(), "http://127.0.0.80:8087/device.json");
    EXPECT_EQ(asked[1].toString(), "http://127.0.0.80:8088/api/status");
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].header("authorization"), "Bearer board-token");
    EXPECT_EQ(d.platform, "Debian GNU/Linux 12");
    EXPECT_EQ(d.version, std::string(TELVOR_VERSION) + "+" + TELVOR_BUILD_NUMBER);
    EXPECT_EQ(d.savedPath, dir.filePath("diagnostics.txt"));

    const std::string& r = d.report;
    EXPECT_EQ(r.find("topsecret99"), std::string::npos) << r;
    EXPECT_EQ(r.find("tok-123456"), std::string::npos);
    EXPECT_NE(r.find("\nBoard device.json\nHTTP 200\n{\"name\": \"board\", \"token\": \"[redacted]\"}\n"),
              std::string::npos);
    // An HTTP error is still an answer, so its status and body are reported; "unavailable" is kept
    // for boards that give none.
    EXPECT_NE(r.find("\nBoard RX status\nHTTP 404\nno status\n"), std::string::npos);
    const std::size_t ffmpeg = r.find("\nLog last-ffmpeg.log\n");
    const std::size_t app = r.find("\nLog app.log\n...\n");
    ASSERT_NE(ffmpeg, std::string::npos);
    ASSERT_NE(app, std::string::npos) << "a long log is cut to its tail";
    EXPECT_LT(ffmpeg, app);
    EXPECT_EQ(r.find("Log last-ffmpeg.previous.log"), std::string::npos) << "missing logs are left out";
    EXPECT_TRUE(r.ends_with("last line\n\n"));

    QFile saved(d.savedPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), r);
    // In QFile's permission bits the low byte holds the group and other rights; those of the owner
    // and the current user lie above it.
    EXPECT_EQ(QFileInfo(d.savedPath).permissions() & 0x00FF, 0) << "readable by its owner only";
}

TEST(DiagnosticsCollect, ABoardThatNeverAnswersIsReportedAndRepeaterModeAsksNothing) {
    const QHostAddress address("127.0.0.81");
    fake::FakeBoard device;
    // Nothing in this test listens on port 8088, so the two lookups fail differently: device.json
    // is met with silence, the status with no listener at all. Both must end as "unavailable"
    // without holding up the report.
    ASSERT_TRUE(device.listen(address, 8087));
    device.script("/device.json", fake::Reply::never());
    QTemporaryDir dir;
    StationSettings settings;
    settings.dvbtMode = true;
    settings.dvbtHost = "127.0.0.81";
    // The empty second argument means no source of request headers, which the collector has to
    // accept.
    const CollectedDiagnostics d = runTask(collectDiagnostics(settings, {}, options(dir.path())));
    EXPECT_NE(d.report.find("\nBoard device.json\nunavailable: "), std::string::npos) << d.report;
    EXPECT_NE(d.report.find("\nBoard RX status\nunavailable: "), std::string::npos) << d.report;

    settings.dvbtMode = false;
    // Drops the request from the first run, so an empty list afterwards proves that repeater mode
    // asked nothing. The board address is still set; only the mode has changed.
    device.clearRequests();
    const CollectedDiagnostics repeater = runTask(collectDiagnostics(settings, {}, options(dir.path())));
    EXPECT_EQ(repeater.report.find("Board "), std::string::npos);
    EXPECT_TRUE(device.requests().empty());
    EXPECT_TRUE(repeater.report.ends_with("Recent errors\n  2025-01-01T00:00:00.000Z key=[redacted] failed\n"));
}

}  // namespace
}  // namespace telvor
