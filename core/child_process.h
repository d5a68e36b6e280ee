// Child programs (FFmpeg, onair-cli, probes) over QProcess: started from an argument list, never a shell
// string; their output split into capped lines; stopped by terminate-then-kill; and tied to the station's
// life by a parent-death signal, so no child outlives a crashed station.
#pragma once

#include "core/async.h"
#include "core/errors.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

// The program could not be run at all (missing, not executable, fork failed).
class ProcessStartError : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "ProcessException"; }
};

// A run with a time limit did not end in time; the child was killed before this was raised.
class ProcessTimeoutError : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "TimeoutException"; }
};

// How a child ended. A child ended by a signal reports minus the signal number as its code.
struct ProcessExit {
    int exitCode = -1;
    bool crashed = false;
    bool operator==(const ProcessExit&) const = default;
};

// Splits a byte stream into lines at "\n", "\r\n" or a lone "\r". A line longer than the cap keeps its
// first `maxLineBytes` bytes and the rest of it is discarded, so a child that never ends a line cannot
// grow memory. finish() hands out the last, unterminated line.
class LineSplitter {
public:
    explicit LineSplitter(qsizetype maxLineBytes);
    // Appends data; every completed line goes to `line`.
    void feed(const QByteArray& data, const std::function<void(const QByteArray&)>& line);
    // Hands out the partial line left at the end of the stream, if any.
    void finish(const std::function<void(const QByteArray&)>& line);

private:
    qsizetype maxLineBytes_;
    QByteArray current_;      // the unterminated line; never empty once it has begun, as the cap is at least 1
    bool pendingCr_ = false;  // the last byte seen was "\r": a following "\n" belongs to it
};

struct ChildProcessOptions {
    qsizetype maxLineBytes = 16 * 1024;
    // Standard output as it arrives (stdoutData) instead of lines: for pictures and samples, which are not
    // lines. Standard error stays line by line.
    bool rawStdout = false;
    // Environment of the child; the station's own (core/environment.h) when absent.
    std::optional<QProcessEnvironment> environment;
    QString workingDirectory;
    // For a helper that must outlive the station (the update script): it starts in a session of its own,
    // without the parent-death signal, and destroying this object leaves it running.
    bool outlivesStation = false;
    // Descriptors of the station (opened close-on-exec) that the child keeps open under the same numbers, and
    // only this child: a file the station made, handed over open so that the child never opens it by name.
    std::vector<int> inheritedDescriptors;
};

// One child program. Output lines, the exit and the start outcome are events on the owning thread's
// loop. Destroying a running ChildProcess kills the child without waiting for it; the exit is reaped in
// the background.
class ChildProcess : public QObject {
    Q_OBJECT
public:
    explicit ChildProcess(ChildProcessOptions options = {}, QObject* parent = nullptr);
    ~ChildProcess() override;

    // Starts `program` with `arguments` (each one argument, no shell). Completes once the program runs;
    // raises ProcessStartError when it cannot be run. Connect to the line signals before starting, or at
    // the latest before the event loop runs again after this returns, or early lines are missed.
    QCoro::Task<> start(QString program, QStringList arguments);

    QString program() const { return program_; }
    bool isRunning() const;
    bool hasExited() const { return exitPromise_.isSettled(); }
    qint64 processId() const;
    // The exit once the child has ended.
    std::optional<ProcessExit> exitStatus() const { return exitStatus_; }

    // Standard input of the child.
    bool write(const QByteArray& data);
    // Writes and completes once the child has taken everything written so far: true then, false when
    // the write failed or the child ended first.
    QCoro::Task<bool> writeAndWait(QByteArray data);
    void closeStdin();

    // Sends SIGTERM / SIGKILL; no effect once the child has ended.
    void terminate();
    void kill();

    // Completes when the child has ended (at once when it already has). A child that never started
    // counts as ended with code -1.
    SharedResult<ProcessExit> exited() const { return exitPromise_.result(); }
    // The exit, or nullopt when the child is still running after `limit`.
    QCoro::Task<std::optional<ProcessExit>> waitForExit(std::chrono::milliseconds limit);
    // Terminates, waits at most `grace`, then kills. Gives the exit; a child that had to be killed
    // reports -1 as its code.
    QCoro::Task<ProcessExit> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

Q_SIGNALS:
    void stdoutLine(const QByteArray& line);
    void stderrLine(const QByteArray& line);
    // Chunks of standard output, in order, with rawStdout set.
    void stdoutData(const QByteArray& data);
    // After the last output line of both streams.
    void finished(telvor::ProcessExit exit);

private:
    void readChannel(QProcess::ProcessChannel channel);
    void handleFinished(int exitCode, QProcess::ExitStatus status);
    void handleError(QProcess::ProcessError error);
    void settleExit(ProcessExit exit);
    void handleStdinWritten();
    void settleStdinWaiters(bool taken);

    ChildProcessOptions options_;
    QProcess* process_ = nullptr;
    QString program_;
    LineSplitter stdoutSplitter_;
    LineSplitter stderrSplitter_;
    std::optional<SharedPromise<>> startPromise_;
    SharedPromise<ProcessExit> exitPromise_;
    std::optional<ProcessExit> exitStatus_;
    std::vector<SharedPromise<bool>> stdinWaiters_;
    bool killed_ = false;
};

using ChildProcessPtr = std::unique_ptr<ChildProcess>;

// Starts a child with the given options; the default process starter of components that take one.
QCoro::Task<ChildProcessPtr> startChildProcess(QString program, QStringList arguments,
                                               ChildProcessOptions options = {});

// How a component starts its children; tests hand in their own.
using ProcessStarter = std::function<QCoro::Task<ChildProcessPtr>(QString program, QStringList arguments)>;
ProcessStarter defaultProcessStarter(ChildProcessOptions options = {});

// Everything a bounded run of a short-lived program produced.
struct ProcessOutput {
    ProcessExit exit;
    std::vector<QByteArray> stdoutLines;
    std::vector<QByteArray> stderrLines;
    bool truncated = false;  // more output came than `maxOutputBytes`; the rest was dropped
};

struct RunOptions {
    std::chrono::milliseconds limit = std::chrono::seconds(20);
    qsizetype maxOutputBytes = 1024 * 1024;  // for both streams together
    ChildProcessOptions child;
};

// Runs a program to its end. Raises ProcessStartError when it cannot be run, and ProcessTimeoutError after
// `limit`: by then the child has been killed and has ended, so whatever it held (a USB dongle, a port)
// is free again.
QCoro::Task<ProcessOutput> runProcess(QString program, QStringList arguments, RunOptions options = {});

}  // namespace telvor
