// The /proc scan for left-over children: direct children only, the name compared without case, odd
// process names, zombies, and a real child.
#include "platform/child_processes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace telvor;

namespace {

void fakeProcess(const QTemporaryDir& root, int pid, const std::string& stat) {
    QDir(root.path()).mkpath(QString::number(pid));
    QFile f(root.filePath(QString::number(pid) + "/stat"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(stat));
}

}  // namespace

TEST(ChildProcesses, FindsDirectChildrenByNameInAFakeProc) {
    QTemporaryDir root;
    fakeProcess(root, 100, "100 (ffmpeg) S 42 100 1 0");
    fakeProcess(root, 101, "101 (FFMPEG) R 42 100 1 0");
    fakeProcess(root, 102, "102 (ffmpeg) S 100 100 1 0");  // grandchild
    fakeProcess(root, 103, "103 (ffmpeg-x) S 42 100 1 0");
    fakeProcess(root, 104, "104 (onair-cli) S 42 100 1 0");
    fakeProcess(root, 105, "105 (ffmpeg) Z 42 100 1 0");     // already dead
    fakeProcess(root, 106, "106 (a) (ffmpeg) S 7 100 1 0");  // a name with ") (" inside
    fakeProcess(root, 107, "107 (x) ffmpeg) S 42 100 1 0");
    fakeProcess(root, 108, "garbage");
    QDir(root.path()).mkpath("self");
    auto found = directChildrenNamed(42, "ffmpeg", root.path().toStdString());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<pid_t>{100, 101}));
    EXPECT_TRUE(directChildrenNamed(42, "ffmpeg", "/nonexistent").empty());
}

TEST(ChildProcesses, KillsOnlyTheNamedRealChild) {
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(sleeper, 0);
    // Wait until the child runs "sleep" rather than the forked copy of this test.
    for (int i = 0; i < 500 && directChildrenNamed(::getpid(), "sleep").empty(); ++i) ::usleep(10000);
    EXPECT_EQ(directChildrenNamed(::getpid(), "sleep"), std::vector<pid_t>{sleeper});
    EXPECT_EQ(terminateDirectChildrenNamed("ffmpeg"), 0);
    EXPECT_EQ(terminateDirectChildrenNamed("SLEEP"), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}
