// The child-process runner against real programs: output lines, exits, start failures, time-outs,
// terminate-then-kill and the parent-death signal.
#include "core/child_process.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The exit stays empty until finished arrives, so the tests can tell "not ended yet" from any real
// exit value.
struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::optional<ProcessExit> exit;
};

// Connect before start, so no early line is missed. The slots write through a plain reference with
// no context object, so the struct has to be alive whenever the child can still emit.
void capture(ChildProcess& child, Captured& into) {
    QObject::connect(&child, &ChildProcess::stdoutLine,
                     [&into](const QByteArray& l) { into.out.push_back(l.toStdString()); });
    QObject::connect(&child, &ChildProcess::stderrLine,
                     [&into](const QByteArray& l) { into.err.push_back(l.toStdString()); });
    QObject::connect(&child, &ChildProcess::finished, [&into](ProcessExit e) { into.exit = e; });
}

}  // namespace

TEST(ChildProcessTest, SplitsBothStreamsAndKeepsTheLastPartialLine) {
    ChildProcess child;
    Captured seen;
    capture(child, seen);
    // The doubled backslashes let printf in the shell make the line ends. "thr" and "ee" are
    // separate writes of one unterminated line, which must come out as "three" when the child
    // ends.
    runTask(child.start("/bin/sh", {"-c", "printf 'one\\ntwo\\r\\nthr'; printf 'ee'; printf 'bad\\nend' >&2; exit 3"}));
    ASSERT_TRUE(waitUntil([&] { return seen.exit.has_value(); }));
    EXPECT_EQ(seen.out, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(seen.err, (std::vector<std::string>{"bad", "end"}));
    // An ordinary exit is the code with false; the tests below show ends by signal with true.
    EXPECT_EQ(*seen.exit, (ProcessExit{3, false}));
    EXPECT_EQ(child.exitStatus(), (ProcessExit{3, false}));
    EXPECT_FALSE(child.isRunning());
}

TEST(ChildProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
    ChildProcess child;
    Captured seen;
    capture(child, seen);
    // Each element is one argument: blanks, quotes and shell syntax arrive as they are.
    runTask(
        child.start("/bin/sh", {"-c", "for a in \"$@\"; do echo \"[$a]\"; done", "sh", "a b", "$(id)", "x;y", "'"}));
    ASSERT_TRUE(waitUntil([&] { return seen.exit.has_value(); }));
    // The "sh" after the script becomes $0, so "$@" starts at "a b". Had a second shell read the
    // arguments, $(id) would have been replaced by that command's output.
    EXPECT_EQ(seen.out, (std::vector<std::string>{"[a b]", "[$(id)]", "[x;y]", "[']"}));
}

TEST(ChildProcessTest, LongLinesAreCapped) {
    ChildProcessOptions options;
    options.maxLineBytes = 1000;
    ChildProcess child(options);
    Captured seen;
    capture(child, seen);
    // The 200000 characters have no line end among them, so the line goes far past the cap. The
    // rest must be dropped, not handed out as further lines, and "tail" must still arrive whole.
    runTask(child.start("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo tail"}));
    ASSERT_TRUE(waitUntil([&] { return seen.exit.has_value(); }));
    ASSERT_EQ(seen.out.size(), 2u);
    EXPECT_EQ(seen.out[0], std::string(1000, 'x'));
    EXPECT_EQ(seen.out[1], "tail");
}

TEST(ChildProcessTest, MissingProgramIsReportedAsAStartError) {
    // One absolute path and one bare name, because a bare name is looked up along PATH and can
    // fail in a different way.
    for (const QString& program :
         {QStringLiteral("/nonexistent/telvor-no-such-program"), QStringLiteral("telvor-no-such-program-on-path")}) {
        ChildProcess child;
        try {
            runTask(child.start(program, {}));
            ADD_FAILURE() << "started " << program.toStdString();
        } catch (const ProcessStartError& error) {
            EXPECT_NE(std::string(error.what()).find(program.toStdString()), std::string::npos) << error.what();
        }
        EXPECT_FALSE(child.isRunning());
        // Waiting on a child that never started still gives an answer, {-1, false}, so callers
        // need no special case.
        EXPECT_EQ(runTask(child.waitForExit(1s)), (ProcessExit{-1, false}));
    }
}

TEST(ChildProcessTest, StopEndsACooperativeChildByTerminate) {
    ChildProcess child;
    runTask(child.start("/bin/sleep", {"30"}));
    ASSERT_TRUE(child.isRunning());
    const ProcessExit exit = runTask(child.stop(10s));
    // The 10 s grace is far more than sleep needs to die, so the result names SIGTERM and not a
    // kill.
    EXPECT_EQ(exit, (ProcessExit{-SIGTERM, true}));
}

TEST(ChildProcessTest, AChildThatIgnoresTerminateIsKilled) {
    ChildProcess child;
    Captured seen;
    capture(child, seen);
    runTask(child.start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.2; done"}));
    // "ready" is printed after the trap is set. Stopping before this line could reach the shell
    // while SIGTERM still ends it, and the kill would go untested.
    ASSERT_TRUE(waitUntil([&] { return !seen.out.empty(); }));
    // Read while the child runs, since the number is needed after stop() has ended it.
    const qint64 pid = child.processId();
    const ProcessExit exit = runTask(child.stop(300ms));
    // After the 300 ms grace the child is killed, and stop() reports that as {-1, true} rather
    // than with a signal number.
    EXPECT_EQ(exit, (ProcessExit{-1, true}));
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
}

TEST(ChildProcessTest, DestroyingARunningChildKillsIt) {
    qint64 pid = 0;
    {
        ChildProcess child;
        // An ignored signal stays ignored across exec, so sleep doesn't react to SIGTERM either.
        // The exec also keeps the pid, so the number read below is that of sleep itself.
        runTask(child.start("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}));
        pid = child.processId();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
    // Reaped too, not only ended: then the orphaned QProcess has seen its child finish and freed itself.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }));
}

TEST(ChildProcessTest, AHandlerMayDestroyTheChildWhileMoreLinesFollow) {
    struct Case {
        const char* script;
        const char* deleteOn;  // the line whose handler destroys the child
        std::vector<std::string> out;
    };
    // Each child waits a moment before it prints, so its output never races the start being reported.
    const std::vector<Case> cases = {
        // "b" and "c" come in the same read as "a".
        {"sleep 0.2; printf 'a\\nb\\nc\\n'", "a", {"a"}},
        // "b" is the last, unterminated line, handed out when the child ends; the partial stderr line follows it.
        {"sleep 0.2; printf 'a\\nb'; printf 'x' >&2", "b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        // The QPointer turns null when a handler deletes the child, which gives the wait below
        // something to look for.
        QPointer<ChildProcess> child = new ChildProcess;
        Captured seen;
        capture(*child, seen);
        // Connected after capture(), and Qt calls slots in the order of connection, so the line is
        // recorded before this handler destroys the child.
        QObject::connect(child, &ChildProcess::stdoutLine, [&](const QByteArray& line) {
            if (line == c.deleteOn) delete child.data();
        });
        runTask(child->start("/bin/sh", {"-c", c.script}));
        ASSERT_TRUE(waitUntil([&] { return child.isNull(); })) << c.script;
        spinFor(100ms);  // nothing queued for the destroyed child may still arrive
        EXPECT_EQ(seen.out, c.out) << c.script;
        EXPECT_TRUE(seen.err.empty()) << c.script;
        // The deletion comes before the end is reported, so no exit may be seen either.
        EXPECT_FALSE(seen.exit.has_value()) << c.script;
    }
}

TEST(ChildProcessTest, AChildDoesNotOutliveACrashedParent) {
    // The probe starts `sleep 60` through ChildProcess, prints its pid and dies by SIGKILL.
    ChildProcess probe;
    Captured seen;
    capture(probe, seen);
    runTask(probe.start(fixtureProgram("process_probe", "process_probe"), {"/bin/sleep", "60"}));
    ASSERT_TRUE(waitUntil([&] { return seen.exit.has_value(); }));
    // Must stop the test when the pid line is missing, because front() is read below. The first
    // error line of the probe is shown to tell why.
    ASSERT_EQ(seen.out.size(), 1u) << (seen.err.empty() ? "" : seen.err.front());
    EXPECT_EQ(*seen.exit, (ProcessExit{-SIGKILL, true}));
    // The probe is this test's child and sleep is the probe's, so its pid can only be learned from
    // the probe's output.
    const qint64 grandchild = std::stoll(seen.out.front());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(waitUntil([&] { return processGone(grandchild); }));
}

TEST(RunProcessTest, CollectsOutputAndTheExitCode) {
    const ProcessOutput out = runTask(runProcess("/bin/sh", {"-c", "echo 0; echo e >&2; exit 4"}));
    EXPECT_EQ(out.exit, (ProcessExit{4, false}));
    ASSERT_EQ(out.stdoutLines.size(), 1u);
    EXPECT_EQ(out.stdoutLines[0], "0");
    ASSERT_EQ(out.stderrLines.size(), 1u);
    EXPECT_FALSE(out.truncated);
}

TEST(RunProcessTest, OutputBeyondTheCapIsDropped) {
    RunOptions options;
    options.maxOutputBytes = 50;
    const ProcessOutput out =
        runTask(runProcess("/bin/sh", {"-c", "for i in $(seq 1 100); do echo line$i; done"}, options));
    EXPECT_TRUE(out.truncated);
    // "line1" to "line9" take 45 bytes without their line ends, and "line10" would make 51, so ten
    // lines can't fit in 50 however line ends are counted.
    EXPECT_LT(out.stdoutLines.size(), 10u);
    EXPECT_EQ(out.stdoutLines.front(), "line1");
}

TEST(RunProcessTest, ATimeOutKillsTheChildBeforeItIsReported) {
    QTemporaryDir dir;
    // The pid goes through a file because a time-out throws, and no output is returned to read it
    // from. The path is the first argument after the script, so the shell sees it as $0.
    const QString pidFile = dir.filePath("pid");
    RunOptions options;
    options.limit = 300ms;
    // The child ignores SIGTERM, so only a kill ends it.
    EXPECT_THROW(
        runTask(runProcess("/bin/sh", {"-c", "trap '' TERM; echo $$ > \"$0\"; exec sleep 30", pidFile}, options)),
        ProcessTimeoutError);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The shell wrote its own pid and then became sleep through exec, so this is the process that
    // had to be killed.
    const qint64 pid = file.readAll().trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    // Reported only once the child has ended: no waiting needed here.
    EXPECT_TRUE(processGone(pid));
}

TEST(RunProcessTest, AMissingProgramRaisesAStartError) {
    EXPECT_THROW(runTask(runProcess("/nonexistent/telvor-no-such-program", {})), ProcessStartError);
}

TEST(ChildProcessTest, RawStandardOutputArrivesByteForByteWithoutLineSplitting) {
    ChildProcessOptions options;
    options.rawStdout = true;
    ChildProcess child(options);
    QByteArray bytes;
    int lines = 0;
    QObject::connect(&child, &ChildProcess::stdoutData, [&bytes](const QByteArray& d) { bytes += d; });
    // Counts lines to show that raw mode replaces them and doesn't send both.
    QObject::connect(&child, &ChildProcess::stdoutLine, [&lines](const QByteArray&) { ++lines; });
    runTask(child.start("/bin/sh", {"-c", "printf 'a\\r\\nb\\000\\377\\330'; printf 'end' >&2"}));
    ASSERT_TRUE(waitUntil([&] { return child.hasExited(); }));
    // The length is given because the bytes hold a zero, which would otherwise end the literal
    // after "b": a, CR, LF, b, 0, 0377 and 0330 make 7.
    EXPECT_EQ(bytes, QByteArray("a\r\nb\0\377\330", 7));
    EXPECT_EQ(lines, 0);
}

TEST(ChildProcessTest, AWriteCanBeAwaitedUntilTheChildTookIt) {
    ChildProcess child;
    Captured seen;
    capture(child, seen);
    // head takes exactly the 300000 bytes written, so "took" can appear only after the whole write
    // was read.
    runTask(child.start("/bin/sh", {"-c", "head -c 300000 >/dev/null; echo took"}));
    // Far more than a pipe holds: the wait ends only once the child has read it.
    EXPECT_TRUE(runTask(child.writeAndWait(QByteArray(300000, 'x'))));
    ASSERT_TRUE(waitUntil([&] { return seen.exit.has_value(); }));
    EXPECT_EQ(seen.out, (std::vector<std::string>{"took"}));
    // Once the child has ended, nothing is taken.
    EXPECT_FALSE(runTask(child.writeAndWait("more")));
}

TEST(ChildProcessTest, AnAwaitedWriteEndsFalseWhenTheChildExitsWithoutReading) {
    ChildProcess child;
    runTask(child.start("/bin/sh", {"-c", "sleep 0.3"}));
    // 1 << 20 is 1048576 bytes, more than a pipe holds by default, and sleep reads none of it. The
    // wait must end by the child's exit after 0.3 s, or it would hang.
    EXPECT_FALSE(runTask(child.writeAndWait(QByteArray(1 << 20, 'x'))));
}
