// The hand-over to the update script, run for real: a fake installer and a fake station under paths that
// hold "'", "$" and blanks, a station process the script waits for, and the script's own log files.
#include "core/environment.h"
#include "services/windows_update.h"

#include "core/errors.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::runTask;
using testing::spinFor;
using testing::waitUntil;

// A file that cannot be opened reads as empty, so an empty record or log below means that nothing
// was written.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (executable) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Two separate things play the station: running_ is a "sleep" process whose PID the script waits
// for, and station_ is a recording shell script that gets started afterwards. A test launches the
// helper, ends running_ to let the helper go on, waits until install.sh is gone, then compares the
// records and logs.
class UpdateHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        // A shell that expanded "$HOME" or split at the blank would pass a different /DIR=, and
        // the literal comparison of the recorded arguments would fail.
        edition_ = root_.filePath("Programs/TELVOR $HOME");
        staging_ = root_.filePath("stage 'one' $PATH");
        ASSERT_TRUE(QDir().mkpath(edition_));
        ASSERT_TRUE(QDir().mkpath(staging_));
        station_ = edition_ + "/telvor_zaviredud";
        writeFile(station_, readAll(testing::fixtureProgram("fake_installer", "fake_station.sh")), true);
        installer_ = staging_ + "/setup";
        installerBytes_ = readAll(testing::fixtureProgram("fake_installer", "fake_installer.sh"));
        ASSERT_FALSE(installerBytes_.isEmpty());
        writeFile(installer_, installerBytes_);
        asset_.sha256 = runTask(fileSha256(installer_));
        asset_.size = installerBytes_.size();

        records_.emplace(ScopedEnvironment::Values{{"FAKE_INSTALLER_RECORD", root_.filePath("installer.record")},
                                                   {"FAKE_STATION_RECORD", root_.filePath("station.record")},
                                                   {"FAKE_INSTALLER_EXIT", std::nullopt}});

        running_.start("sleep", {"60"});
        ASSERT_TRUE(running_.waitForStarted());
        stationPid_.emplace("FAKE_INSTALLER_STATION_PID", std::to_string(running_.processId()));
    }
    void TearDown() override {
        // Killing the process first lets a helper that still waits for this PID go on to its end
        // within the limits below.
        running_.kill();
        running_.waitForFinished();
        // Let a script that is still waiting end before its folder goes, and be reaped: the helper outlives
        // the station by design, so nothing else ends it.
        waitUntil([&] { return !QFile::exists(script()); }, std::chrono::seconds(5));
        waitUntil([] { return !testing::hasChildProcesses(); }, std::chrono::seconds(5));
        // The scopes end in reverse order of their start: exit_ and records_ both cover
        // FAKE_INSTALLER_EXIT, so the inner one has to give its value back first.
        exit_.reset();
        stationPid_.reset();
        records_.reset();
    }

    WindowsUpdateLaunchOptions options(std::chrono::seconds exitWait = std::chrono::seconds(10)) {
        WindowsUpdateLaunchOptions o;
        o.executable = station_;
        o.installerEdition = [] { return true; };
        o.processId = running_.processId();
        o.exitWait = exitWait;
        return o;
    }
    QString script() const { return staging_ + "/install.sh"; }
    void endStation() {
        running_.kill();
        // This also reaps the child. A killed process that nobody reaps stays as a zombie and
        // keeps its PID, so a helper looking for that PID could go on waiting.
        running_.waitForFinished();
    }
    // The script deletes itself last.
    void waitForScriptEnd() {
        // The limit of 20 seconds exceeds the default exitWait of 10, so a helper that uses up its
        // whole wait still has time to clean up.
        ASSERT_TRUE(waitUntil([&] { return !QFile::exists(script()); }, std::chrono::seconds(20)));
    }
    QString installerRecord() { return QString::fromUtf8(readAll(root_.filePath("installer.record"))); }
    QString stationRecord() { return QString::fromUtf8(readAll(root_.filePath("station.record"))); }
    QString installLog() { return QString::fromUtf8(readAll(staging_ + "/install.log")); }
    QString errorLog() { return QString::fromUtf8(readAll(staging_ + "/install-error.log")); }

    QTemporaryDir root_{QDir::tempPath() + "/telvor it's $x a b-XXXXXX"};
    QString edition_, staging_, station_, installer_;
    QByteArray installerBytes_;
    WindowsUpdateAsset asset_;
    QProcess running_;
    // The fake installer's and fake station's variables, given to the update script they run under.
    std::optional<ScopedEnvironment> records_, stationPid_, exit_;
};

TEST_F(UpdateHandOver, InstallsAfterTheStationExitedAndRestartsIt) {
    // Exit codes 0 and 2 both count as an installation, while 1 adds a line to the error log. The
    // station is started again in all three cases.
    struct Case {
        const char* exitCode;
        bool succeeds;
    };
    for (const Case& c : {Case{"0", true}, Case{"2", true}, Case{"1", false}}) {
        SCOPED_TRACE(c.exitCode);
        // A record left by the round before would satisfy the wait for "started" at once and hide
        // a missing restart.
        QFile::remove(root_.filePath("installer.record"));
        QFile::remove(root_.filePath("station.record"));
        QFile::remove(staging_ + "/install.log");
        QFile::remove(staging_ + "/install-error.log");
        QFile::remove(edition_ + "/installed.marker");
        writeFile(installer_, installerBytes_);
        // False in the first round, where the process from SetUp still runs. Later rounds find it
        // ended by endStation() and need a new process, with its new PID in the environment.
        if (running_.state() == QProcess::NotRunning) {
            running_.start("sleep", {"60"});
            ASSERT_TRUE(running_.waitForStarted());
            exit_.reset();
            stationPid_.reset();
            stationPid_.emplace("FAKE_INSTALLER_STATION_PID", std::to_string(running_.processId()));
        }
        exit_.reset();
        exit_.emplace("FAKE_INSTALLER_EXIT", std::string(c.exitCode));

        runTask(launchWindowsUpdate(installer_, asset_, options()));
        EXPECT_TRUE(QFile::exists(script())) << "the script waits for the station";
        EXPECT_TRUE(installerRecord().isEmpty()) << "nothing is installed while the station runs";
        endStation();
        waitForScriptEnd();
        // The restarted station writes its record in its own time, possibly after the script has
        // deleted itself, so this needs a second wait.
        ASSERT_TRUE(waitUntil([&] { return stationRecord().contains("started"); }, std::chrono::seconds(10)));

        // One "arg:" line stands for one argument, so the folder name with its blank must appear
        // unsplit on the /DIR= line.
        const QString expectedArgs = "arg:/SILENT\narg:/SUPPRESSMSGBOXES\narg:/NORESTART\narg:/DIR=" + edition_ +
                                     "\narg:/UPDATETELVOR=1\nstation:gone\n";
        EXPECT_EQ(installerRecord(), expectedArgs);
        EXPECT_TRUE(QFile::exists(edition_ + "/installed.marker"));
        EXPECT_FALSE(QFile::exists(installer_));
        QString log = "Waiting for TELVOR to exit.\nInstaller verified; starting installation.\nInstaller exit code: " +
                      QString(c.exitCode) + ".\nTELVOR restart requested.\n";
        EXPECT_EQ(installLog(), log);
        EXPECT_EQ(errorLog(),
                  c.succeeds ? QString() : QString("The Windows installer failed (exit code %1).\n").arg(c.exitCode));
        // Full equality, unlike contains() in the wait above, also fails on a second "started"
        // line.
        EXPECT_EQ(stationRecord(), "started\n") << "restarted once";
    }
}

TEST_F(UpdateHandOver, AStationThatNeverExitsIsLeftAlone) {
    runTask(launchWindowsUpdate(installer_, asset_, options(std::chrono::seconds(1))));
    waitForScriptEnd();
    EXPECT_EQ(errorLog(), "TELVOR did not close. The update was not installed.\n");
    EXPECT_TRUE(installerRecord().isEmpty());
    // A restart that must not happen can only be ruled out after some time: a station started by
    // mistake gets 300 ms to write its record.
    spinFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(stationRecord().isEmpty()) << "the running station is not started twice";
    EXPECT_FALSE(QFile::exists(installer_));
    EXPECT_EQ(running_.state(), QProcess::Running);
}

// The wait for the station is a deadline, not a count of naps: on a machine where each nap of the wait takes
// much longer than asked (here a "sleep" that naps 0.5 s, recording each call), the one-second wait still ends
// after about a second, with a few naps instead of the ten a count would take.
TEST_F(UpdateHandOver, TheWaitForTheStationIsADeadline) {
    const QString slow = root_.filePath("slow-bin");
    ASSERT_TRUE(QDir().mkpath(slow));
    const QString naps = root_.filePath("naps");
    // The script calls /bin/sleep by its full path, because a plain "sleep" would find this same
    // file through PATH again and again.
    writeFile(slow + "/sleep", "#!/bin/sh\necho nap >>\"$FAKE_SLEEP_RECORD\"\nexec /bin/sleep 0.5\n", true);
    {
        // The update script is a child of the station: it gets the station's environment.
        const ScopedEnvironment slowSleep(
            {{"FAKE_SLEEP_RECORD", naps}, {"PATH", slow + ":" + environmentText("PATH")}});
        // The scope may end right after the launch, since a started process keeps the environment
        // it was given. The station's own "sleep" started before PATH changed, so it adds no line
        // to the record.
        runTask(launchWindowsUpdate(installer_, asset_, options(std::chrono::seconds(1))));
    }
    waitForScriptEnd();
    EXPECT_EQ(errorLog(), "TELVOR did not close. The update was not installed.\n");
    const int napped = QString::fromUtf8(readAll(naps)).count("nap");
    // At least one line proves that the script picked up the slow "sleep". At 0.5 s each, a
    // one-second wait has room for about two.
    EXPECT_GE(napped, 1);
    EXPECT_LT(napped, 10) << "the wait counted its naps";
}

TEST_F(UpdateHandOver, AnInstallerChangedAfterReadyNeverRuns) {
    runTask(launchWindowsUpdate(installer_, asset_, options()));
    // The swap has to come before endStation(), while the script is still waiting, because the
    // digest is checked again after the exit. Had the new file run, "swapped" would stand in the
    // installer record.
    writeFile(installer_, "#!/bin/sh\necho swapped >>\"$FAKE_INSTALLER_RECORD\"\n");
    endStation();
    waitForScriptEnd();
    EXPECT_EQ(errorLog(), "Installer integrity check failed. Nothing was installed.\n");
    EXPECT_TRUE(installerRecord().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return stationRecord().contains("started"); }, std::chrono::seconds(10)))
        << "the old station comes back";
    EXPECT_FALSE(QFile::exists(installer_));
}

TEST_F(UpdateHandOver, HelperThatDoesNotConfirmFailsTheLaunch) {
    const QString fakeShells = root_.filePath("shells");
    ASSERT_TRUE(QDir().mkpath(fakeShells));
    // "other" stays alive after its wrong answer, so the answer itself has to fail the launch, not
    // an exit or the time limit. In "silent", exec lets the sleep take over the shell's PID, so
    // ending that process leaves no child behind.
    writeFile(fakeShells + "/other", "#!/bin/sh\necho HELLO\nsleep 30\n", true);
    writeFile(fakeShells + "/silent", "#!/bin/sh\nexec sleep 30\n", true);
    writeFile(fakeShells + "/quiet", "#!/bin/sh\nexit 0\n", true);

    struct Case {
        const char* shell;
        bool timeout;
    };
    for (const Case& c : {Case{"other", false}, Case{"silent", true}, Case{"quiet", false}}) {
        SCOPED_TRACE(c.shell);
        WindowsUpdateLaunchOptions o = options();
        o.shell = fakeShells + "/" + c.shell;
        // Half a second is far below the 30 seconds of sleep, so "silent" must hit this limit,
        // while "quiet" ends by itself and gives the StateError.
        o.readyLimit = std::chrono::milliseconds(500);
        try {
            runTask(launchWindowsUpdate(installer_, asset_, o));
            ADD_FAILURE() << "launched";
        } catch (const ProcessTimeoutError&) {
            EXPECT_TRUE(c.timeout);
        } catch (const StateError& e) {
            EXPECT_FALSE(c.timeout);
            EXPECT_EQ(e.message(), "The Windows installer helper did not start.");
        }
        EXPECT_FALSE(QFile::exists(script()));
        EXPECT_TRUE(QFile::exists(installer_)) << "the dialog deletes the installer";
    }

    // A station process that is already gone: the script never confirms.
    WindowsUpdateLaunchOptions gone = options();
    // The options were taken before this call because QProcess::processId() returns 0 once the
    // process has finished, and the case needs the PID of a process that did exist.
    endStation();
    EXPECT_THROW(runTask(launchWindowsUpdate(installer_, asset_, gone)), StateError);
    EXPECT_FALSE(QFile::exists(script()));
}

TEST_F(UpdateHandOver, RefusesOutsideAnInstallerEdition) {
    WindowsUpdateLaunchOptions o = options();
    o.installerEdition = [] { return false; };
    try {
        runTask(launchWindowsUpdate(installer_, asset_, o));
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Automatic installation requires the Windows installer edition.");
    }
    // New options answer yes for the edition again, so this launch gets as far as the missing
    // shell.
    o = options();
    o.shell = root_.filePath("no-such-shell");
    try {
        runTask(launchWindowsUpdate(installer_, asset_, o));
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Windows system directory is unavailable.");
    }
    EXPECT_FALSE(QFile::exists(script()));
}

}  // namespace
}  // namespace telvor
