/*
 * Checks the helpers behind the installer update by calling them directly: shell quoting,
 * recognising an installer edition, the generated script and a process's start time. The script is
 * compared as text and never run. Folder lookups use a temporary tree and environments passed in
 * by the test, so the real home folder plays no part.
 */
#include "services/windows_update.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace telvor {
namespace {

// A single quote can't appear inside single quotes, so each one closes the word, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'. Everything else, line breaks included, stays as it
// is.
TEST(ShellQuote, MakesOneSingleQuotedWord) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"$HOME `x` \\ \"q\"", "'$HOME `x` \\ \"q\"'"},
        {"a\nb", "'a\nb'"},
        {"''", "''\\'''\\'''"},
    };
    for (const Case& c : cases) EXPECT_EQ(shellQuote(c.text), c.quoted) << c.text;
}

TEST(InstallerEdition, NeedsTheProgramsFolderAndItsUninstaller) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath("data");
    const QString edition = data + "/Programs/TELVOR";
    ASSERT_TRUE(QDir().mkpath(edition));
    const QString exe = edition + "/telvor_zaviredud";
    // Opening for writing creates the empty file, and the temporary closes it at the end of the
    // statement.
    QFile(exe).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QDir().mkpath(root.filePath("portable")));
    ASSERT_TRUE(QDir().mkpath(root.filePath("home/.local/share/Programs/TELVOR")));

    QProcessEnvironment env;
    env.insert("XDG_DATA_HOME", data);
    EXPECT_FALSE(supportsWindowsInstallUpdate(exe, env)) << "no uninstaller yet";
    QFile(edition + "/unins000").open(QIODevice::WriteOnly);
    EXPECT_TRUE(supportsWindowsInstallUpdate(exe, env));
    EXPECT_TRUE(supportsWindowsInstallUpdate(edition + "/../TELVOR/telvor_zaviredud", env)) << "compared canonically";
    EXPECT_FALSE(supportsWindowsInstallUpdate(root.filePath("portable/telvor_zaviredud"), env));
    EXPECT_FALSE(supportsWindowsInstallUpdate(data + "/Programs/telvor/telvor_zaviredud", env)) << "case-sensitive";
    EXPECT_FALSE(supportsWindowsInstallUpdate(exe, QProcessEnvironment())) << "no data folder at all";

    // Without XDG_DATA_HOME the folder lies under ~/.local/share.
    QProcessEnvironment homeOnly;
    homeOnly.insert("HOME", root.filePath("home"));
    EXPECT_EQ(installerEditionFolder(homeOnly), root.filePath("home/.local/share/Programs/TELVOR"));
    // The program lies under `data`, which this environment doesn't point to.
    EXPECT_FALSE(supportsWindowsInstallUpdate(exe, homeOnly));
}

TEST(UpdateScript, QuotesEveryPathAndTheDigest) {
    const std::string script = windowsUpdateScript("/opt/it's $x/telvor_zaviredud", std::string(64, 'c'),
                                                   "/tmp/a b/setup", 4242, "123", std::chrono::seconds(60));
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u) << "no byte-order mark before #!";
    EXPECT_NE(script.find("exe='/opt/it'\\''s $x/telvor_zaviredud'\n"), std::string::npos);
    EXPECT_NE(script.find("folder='/opt/it'\\''s $x'\n"), std::string::npos);
    EXPECT_NE(script.find("expected='" + std::string(64, 'c') + "'\n"), std::string::npos);
    EXPECT_NE(script.find("installer='/tmp/a b/setup'\n"), std::string::npos);
    EXPECT_NE(script.find("station_pid=4242\n"), std::string::npos);
    // The wait is written in hundredths of a second: 60 seconds become 6000.
    EXPECT_NE(script.find("exit_wait_cs=6000\n"), std::string::npos);
}

TEST(ProcessStartTime, ReadsThisProcess) {
    const std::string start = processStartTime(QCoreApplication::applicationPid());
    // Checked separately because an empty string would also pass the digits-only test below.
    EXPECT_FALSE(start.empty());
    EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(processStartTime(0), "");
}

}  // namespace
}  // namespace telvor
