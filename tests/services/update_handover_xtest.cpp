// The whole hand-over: the real host, copied into an installer-edition folder, runs an application library
// that downloads the installer from the HTTPS fixture, starts the update script and exits with code 0. The
// script waits for that exit, checks the digest again, installs and starts the station again.
#include "support/fixtures.h"
#include "support/online_fixture.h"
#include "support/qt_test_helpers.h"

#include "services/windows_update.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace telvor {
namespace {

using testing::waitUntil;

// An unreadable file reads as an empty string, which lets the waits below poll a report that does
// not exist yet.
QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(UpdateHandOverWithHost, DownloadsHandsOverExitsInstallsAndRestarts) {
    testing::OnlineFixture f(QString::fromStdString(updateServerHost()), "127.0.0.73");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    QTemporaryDir root(QDir::tempPath() + "/telvor update 'x' $y-XXXXXX");
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath("data");
    const QString edition = data + "/Programs/TELVOR";
    ASSERT_TRUE(QDir().mkpath(edition));
    ASSERT_TRUE(QDir().mkpath(root.filePath("tmp")));
    const QString host = edition + "/telvor_zaviredud";
    // The host runs from a copy because the folder it lies in is the /DIR= target that the
    // installer's record is compared with.
    ASSERT_TRUE(QFile::copy(TELVOR_HOST_EXE, host));
    QFile(edition + "/unins000").open(QIODevice::WriteOnly);

    QFile installerSource(testing::fixtureProgram("fake_installer", "fake_installer.sh"));
    ASSERT_TRUE(installerSource.open(QIODevice::ReadOnly));
    const QByteArray installer = installerSource.readAll();
    // Digest and size are computed from the same bytes that the server hands out, so the asset
    // cannot drift from the fixture script.
    const WindowsUpdateAsset asset{
        WindowsUpdateAsset::expectedUrl("v1.4.0", "x64"),
        QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex().toStdString(), installer.size()};
    f.server().script(asset.url.path().toUtf8(), fake::TlsReply::text(200, installer, "application/octet-stream"));
    // The host is a separate process and gets the authority as a file. The inner scope closes that
    // file, and so flushes it, before the host starts.
    const QString ca = root.filePath("ca.pem");
    {
        QFile out(ca);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f.pki().authority().toPem());
    }

    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data);
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    // This moves the staging folder under root, where the test later looks for "telvor-update-*".
    env.insert("TMPDIR", root.filePath("tmp"));
    env.insert("TELVOR_APP_LIBRARY", TELVOR_FIXTURE_UPDATE_APP);
    env.insert("TELVOR_FIXTURE_REPORT", root.filePath("report.txt"));
    env.insert("TELVOR_UPDATE_CA", ca);
    env.insert("TELVOR_UPDATE_ADDRESS", f.address().toString());
    env.insert("TELVOR_UPDATE_SHA256", QString::fromStdString(asset.sha256));
    env.insert("TELVOR_UPDATE_SIZE", QString::number(asset.size));
    env.insert("FAKE_INSTALLER_RECORD", root.filePath("installer.record"));
    // The environment is fixed before the start, when the station has no PID yet, so the name of a
    // file is passed instead of the number.
    env.insert("FAKE_INSTALLER_STATION_PID_FILE", root.filePath("station.pid"));
    env.insert("FAKE_INSTALLER_EXIT", "0");
    QProcess station;
    station.setProcessEnvironment(env);
    station.setProgram(host);
    station.start();
    ASSERT_TRUE(station.waitForStarted(10000));

    // The event loop runs while waiting: the fixture server lives in this process.
    ASSERT_TRUE(waitUntil([&] { return station.state() == QProcess::NotRunning; }, std::chrono::seconds(60)))
        << readText(root.filePath("report.txt")).toStdString();
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.exitCode(), 0);
    // This copy of the report is taken right after the exit. The restart line may be missing from
    // it, so the later checks read the file again.
    const QString report = readText(root.filePath("report.txt"));
    EXPECT_TRUE(report.contains("downloaded\nhanded over\n")) << report.toStdString();

    // The script starts the second station, so no QProcess here can report on it and the test has
    // to poll the file.
    ASSERT_TRUE(waitUntil([&] { return readText(root.filePath("report.txt")).contains("restarted"); },
                          std::chrono::seconds(30)))
        << readText(root.filePath("report.txt")).toStdString();
    EXPECT_EQ(readText(root.filePath("installer.record")).toStdString(),
              ("arg:/SILENT\narg:/SUPPRESSMSGBOXES\narg:/NORESTART\narg:/DIR=" + edition +
               "\narg:/UPDATETELVOR=1\nstation:gone\n")
                  .toStdString());
    EXPECT_TRUE(QFile::exists(edition + "/installed.marker"));

    const QStringList staged = QDir(root.filePath("tmp")).entryList({"telvor-update-*"}, QDir::Dirs);
    ASSERT_EQ(staged.size(), 1);
    const QString folder = root.filePath("tmp/" + staged[0]);
    // The script removes itself last, so the logs read after this wait are complete.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(folder + "/install.sh"); }, std::chrono::seconds(10)));
    EXPECT_FALSE(QFile::exists(folder + "/setup"));
    EXPECT_EQ(readText(folder + "/install.log").toStdString(),
              "Waiting for TELVOR to exit.\nInstaller verified; starting installation.\nInstaller exit code: 0.\n"
              "TELVOR restart requested.\n");
    EXPECT_FALSE(QFile::exists(folder + "/install-error.log"));

    // The restarted station exits by itself; make sure it is gone before the folder is.
    const qsizetype at = report.isEmpty() ? -1 : readText(root.filePath("report.txt")).lastIndexOf("restarted pid=");
    if (at >= 0) {
        // 14 is the length of "restarted pid=". For "restarted pid=4711\n", mid() gives the text
        // from "4711" on, section() cuts it at the line end, and the number is 4711.
        const qint64 pid = readText(root.filePath("report.txt")).mid(at + 14).section('\n', 0, 0).toLongLong();
        // A station that outlives the ten seconds is killed, because its executable lies in the
        // temporary folder that is removed when the test returns.
        if (!waitUntil([&] { return testing::processGone(pid); }, std::chrono::seconds(10))) ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace telvor
