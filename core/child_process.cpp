/*
 * Runs a child program through QProcess and turns its signals into lines, promises and one final
 * exit. Starting arms the promises and queued handlers before the program is launched; output then
 * passes through one splitter per stream to the line signals. When the child ends, the leftover
 * output is emitted first, and only then is the exit settled, which also releases pending input
 * waiters. Handlers and awaiters may destroy the object, so code that goes on after emitting or
 * awaiting holds local copies or checks a QPointer. The bounded run at the end collects lines up
 * to a byte cap and kills a child that overstays.
 */
#include "core/child_process.h"

#include "core/environment.h"
#include "core/logging.h"

#include <QLoggingCategory>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace telvor {
// ---- LineSplitter ---------------------------------------------------------------------------------

LineSplitter::LineSplitter(qsizetype maxLineBytes) : maxLineBytes_(std::max<qsizetype>(1, maxLineBytes)) {}

// Keeps state between calls, as chunks can break anywhere: "ab\r" followed by "\ncd" gives the
// line "ab", no empty line, and "cd" held for later. Two newlines in a row do give an empty line.
void LineSplitter::feed(const QByteArray& data, const std::function<void(const QByteArray&)>& line) {
    const char* p = data.constData();
    const char* end = p + data.size();
    while (p < end) {
        if (pendingCr_) {
            pendingCr_ = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        const char* stop = p;
        while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
        // With a cap of 4, "abcdef\n" appends "abcd" and hands that out. Once the cap is reached
        // the room is 0, so further bytes are passed over until the next line end.
        const qsizetype room = maxLineBytes_ - current_.size();
        const qsizetype take = std::min<qsizetype>(stop - p, std::max<qsizetype>(0, room));
        if (take > 0) current_.append(p, take);
        // The chunk ended inside a line; what was kept stays in current_ for the next feed() or
        // for finish().
        if (stop == end) break;
        if (*stop == '\r') pendingCr_ = true;
        line(current_);
        current_.clear();
        p = stop + 1;
    }
}

// An empty remainder is not reported, so a stream that ends with a newline yields no extra blank
// line. Both fields are reset afterwards.
void LineSplitter::finish(const std::function<void(const QByteArray&)>& line) {
    if (!current_.isEmpty()) line(current_);
    current_.clear();
    pendingCr_ = false;
}

// ---- ChildProcess ---------------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcessOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      stdoutSplitter_(options_.maxLineBytes),
      stderrSplitter_(options_.maxLineBytes) {}

// Settles every promise still open, so that no awaiter of the start, of the input or of the exit
// is left hanging. A child that still runs is detached rather than waited for.
ChildProcess::~ChildProcess() {
    if (process_) {
        process_->disconnect(this);
        if (process_->state() != QProcess::NotRunning) {
            // Kill without waiting on this thread; the QProcess reaps the child and then frees itself.
            QProcess* orphan = process_;
            // Without this, the QObject base destructor would delete the QProcess as a child
            // object, and deleting a running QProcess kills the program and blocks until it ends.
            orphan->setParent(nullptr);
            QObject::connect(orphan, &QProcess::finished, orphan, &QObject::deleteLater);
            // A start that fails emits no finished signal, so the orphan needs this second way to
            // free itself.
            QObject::connect(orphan, &QProcess::errorOccurred, orphan, [orphan](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart) orphan->deleteLater();
            });
            if (!options_.outlivesStation) orphan->kill();
        }
    }
    // Their awaiters resume once this destructor has returned.
    if (startPromise_) {
        startPromise_->reject(
            std::make_exception_ptr(ProcessStartError(program_.toStdString() + ": the start was abandoned.")));
    }
    settleStdinWaiters(false);
    exitPromise_.resolve(ProcessExit{-1, true});
}

QCoro::Task<> ChildProcess::start(QString program, QStringList arguments) {
    // One object serves one child: the promises can settle only once, and process_ stays set after
    // the child has ended.
    if (process_) throw StateError("The child process was already started.");
    program_ = program;
    process_ = new QProcess(this);
    process_->setProgram(resolveProgram(program));
    process_->setArguments(arguments);
    if (options_.environment) {
        process_->setProcessEnvironment(*options_.environment);
    } else if (environmentOverridden()) {
        process_->setProcessEnvironment(stationEnvironment());
    }
    if (!options_.workingDirectory.isEmpty()) process_->setWorkingDirectory(options_.workingDirectory);
    // Read before the fork, for the child to compare with its own parent id.
    const pid_t station = ::getpid();
    // Runs in the child between fork and exec. A station that dies for any reason takes the child with it;
    // one that died before the signal was armed is caught by the parent check.
    const std::vector<int> inherited = options_.inheritedDescriptors;
    // Clears close-on-exec in the child's own descriptor table, so the station's flags stay as
    // they were and other children do not inherit these files. A descriptor that cannot be
    // prepared ends the child before exec. _exit is used because exit would run the station's exit
    // handlers in the forked copy.
    const auto keepInherited = [inherited] {
        for (const int fd : inherited) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) ::_exit(127);
        }
    };
    if (options_.outlivesStation) {
        process_->setChildProcessModifier([keepInherited] {
            ::setsid();
            keepInherited();
        });
    } else {
        // The signal is armed before the parent is checked; in the other order a station dying
        // between the two calls would go unnoticed. Linux ties this signal to the thread that
        // forked, so that thread has to live as long as the child should.
        process_->setChildProcessModifier([station, keepInherited] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != station) ::_exit(127);
            keepInherited();
        });
    }
    // Queued, so that nothing a handler does (an awaiter resuming and freeing this object) runs inside
    // QProcess's own code.
    connect(
        process_, &QProcess::readyReadStandardOutput, this, [this] { readChannel(QProcess::StandardOutput); },
        Qt::QueuedConnection);
    connect(
        process_, &QProcess::readyReadStandardError, this, [this] { readChannel(QProcess::StandardError); },
        Qt::QueuedConnection);
    connect(process_, &QProcess::bytesWritten, this, &ChildProcess::handleStdinWritten, Qt::QueuedConnection);
    connect(process_, &QProcess::finished, this, &ChildProcess::handleFinished, Qt::QueuedConnection);
    connect(process_, &QProcess::errorOccurred, this, &ChildProcess::handleError, Qt::QueuedConnection);
    connect(
        process_, &QProcess::started, this,
        [this] {
            if (startPromise_) startPromise_->resolve();
        },
        Qt::QueuedConnection);
    // The promise has to exist before the launch, since both the started and the error handler
    // settle it. Awaiting a local result keeps the coroutine off the member, which is gone if the
    // object is destroyed meanwhile; the destructor then rejects the promise and the await throws.
    startPromise_.emplace();
    auto started = startPromise_->result();
    process_->start(QIODevice::ReadWrite);
    co_await started;
}

// Stays false until the queued started handler has run, and turns false as soon as QProcess sees
// the end, even before the exit is settled. write() refuses data in both gaps.
bool ChildProcess::isRunning() const {
    return process_ && startPromise_ && startPromise_->isSettled() && !exitPromise_.isSettled() &&
           process_->state() != QProcess::NotRunning;
}

qint64 ChildProcess::processId() const { return process_ ? process_->processId() : 0; }

// True means that QProcess accepted all the bytes into its buffer, not that the child has read
// them.
bool ChildProcess::write(const QByteArray& data) {
    if (!isRunning()) return false;
    return process_->write(data) == data.size();
}

QCoro::Task<bool> ChildProcess::writeAndWait(QByteArray data) {
    if (!write(data)) co_return false;
    if (process_->bytesToWrite() == 0) co_return true;
    SharedPromise<bool> taken;
    stdinWaiters_.push_back(taken);
    co_return co_await taken.result();
}

// Waiters are released together, when the whole buffer is empty; data written in the meantime
// therefore also holds back earlier waiters.
void ChildProcess::handleStdinWritten() {
    if (process_ && process_->bytesToWrite() == 0) settleStdinWaiters(true);
}

void ChildProcess::settleStdinWaiters(bool taken) {
    // The list is moved out first, so that a waiter added while these are resolved cannot disturb
    // the loop.
    auto waiting = std::move(stdinWaiters_);
    stdinWaiters_.clear();
    for (auto& waiter : waiting) waiter.resolve(taken);
}

void ChildProcess::closeStdin() {
    if (process_) process_->closeWriteChannel();
}

void ChildProcess::terminate() {
    if (process_ && !exitPromise_.isSettled()) process_->terminate();
}

void ChildProcess::kill() {
    if (process_ && !exitPromise_.isSettled()) process_->kill();
}

QCoro::Task<std::optional<ProcessExit>> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (!process_) co_return ProcessExit{-1, false};
    co_return co_await withTimeout(exitPromise_.result(), limit);
}

QCoro::Task<ProcessExit> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!process_) co_return ProcessExit{-1, false};
    // Held locally, because this object may be destroyed during either wait below.
    auto exited = exitPromise_.result();
    if (exited.isDone()) co_return co_await exited;
    QPointer<ChildProcess> self(this);
    terminate();
    // A child that obeys reports its real exit, for example -15 when SIGTERM itself ended it.
    if (auto exit = co_await withTimeout(exited, grace)) co_return *exit;
    if (!self) co_return ProcessExit{-1, true};
    qCDebug(lcProcess).noquote() << program_ << "ignored the termination request; killing it";
    // Set before the kill, so that handleFinished() reports -1 instead of the signal number. A
    // direct kill() leaves it unset and gives -9.
    killed_ = true;
    kill();
    // SIGKILL cannot be ignored; the limit only guards against a reaper that never reports.
    co_await withTimeout(exited, std::chrono::seconds(5));
    co_return ProcessExit{-1, true};
}

void ChildProcess::readChannel(QProcess::ProcessChannel channel) {
    if (!process_) return;
    process_->setReadChannel(channel);
    const QByteArray data = process_->readAll();
    // readAll() may already have taken the data of several queued notifications; the later ones
    // then find nothing.
    if (data.isEmpty()) return;
    if (channel == QProcess::StandardOutput && options_.rawStdout) {
        Q_EMIT stdoutData(data);
        return;
    }
    // The lines are collected before any is emitted: a handler may destroy this object, splitter included.
    std::vector<QByteArray> lines;
    auto& splitter = channel == QProcess::StandardOutput ? stdoutSplitter_ : stderrSplitter_;
    splitter.feed(data, [&lines](const QByteArray& line) { lines.push_back(line); });
    QPointer<ChildProcess> self(this);
    for (const QByteArray& line : lines) {
        if (!self) return;
        if (channel == QProcess::StandardOutput)
            Q_EMIT stdoutLine(line);
        else
            Q_EMIT stderrLine(line);
    }
}

// The order matters: the rest of both pipes, then the unterminated lines, then the exit. Each
// emission may destroy this object, hence the repeated checks.
void ChildProcess::handleFinished(int exitCode, QProcess::ExitStatus status) {
    QPointer<ChildProcess> self(this);
    readChannel(QProcess::StandardOutput);
    if (self) readChannel(QProcess::StandardError);
    if (!self) return;
    // Both remainders are taken before either is emitted, as a handler of the first could destroy
    // the second splitter.
    std::optional<QByteArray> lastOut;
    std::optional<QByteArray> lastErr;
    stdoutSplitter_.finish([&lastOut](const QByteArray& line) { lastOut = line; });
    stderrSplitter_.finish([&lastErr](const QByteArray& line) { lastErr = line; });
    if (lastOut) Q_EMIT stdoutLine(*lastOut);
    if (!self) return;
    if (lastErr) Q_EMIT stderrLine(*lastErr);
    if (!self) return;
    ProcessExit exit;
    if (status == QProcess::CrashExit) {
        exit.crashed = true;
        // For a crash, QProcess gives the signal number as the exit code on Unix: a segmentation
        // fault arrives as 11 and is stored as -11.
        exit.exitCode = killed_ ? -1 : -std::abs(exitCode);
    } else {
        exit.exitCode = exitCode;
    }
    settleExit(exit);
}

void ChildProcess::handleError(QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;  // crashes arrive as finished; pipe errors are not fatal
    const std::string message = program_.toStdString() + ": " + process_->errorString().toStdString();
    if (startPromise_) startPromise_->reject(std::make_exception_ptr(ProcessStartError(message)));
    // No finished signal follows a failed start, so the exit is settled here, without the crashed
    // mark.
    settleExit(ProcessExit{-1, false});
}

void ChildProcess::settleExit(ProcessExit exit) {
    // The first outcome stands; finished() is emitted at most once.
    if (exitPromise_.isSettled()) return;
    exitStatus_ = exit;
    settleStdinWaiters(false);
    // Settled first, so a handler of finished() sees the child as ended (and may destroy this object).
    exitPromise_.resolve(exit);
    Q_EMIT finished(exit);
}

// ---- starting and bounded runs --------------------------------------------------------------------

QCoro::Task<ChildProcessPtr> startChildProcess(QString program, QStringList arguments, ChildProcessOptions options) {
    auto child = std::make_unique<ChildProcess>(std::move(options));
    // If the start throws, unwinding destroys the child with its unique_ptr.
    co_await child->start(std::move(program), std::move(arguments));
    co_return child;
}

ProcessStarter defaultProcessStarter(ChildProcessOptions options) {
    return [options](QString program, QStringList arguments) {
        return startChildProcess(std::move(program), std::move(arguments), options);
    };
}

QCoro::Task<ProcessOutput> runProcess(QString program, QStringList arguments, RunOptions options) {
    auto child = std::make_unique<ChildProcess>(options.child);
    auto output = std::make_shared<ProcessOutput>();
    auto used = std::make_shared<qsizetype>(0);
    const qsizetype cap = options.maxOutputBytes;
    auto collect = [output, used, cap](std::vector<QByteArray>& into, const QByteArray& line) {
        // Whole lines are kept or dropped, and line ends are not counted. With a cap of 10 and 8
        // used, a 5-byte line is dropped and marks the output truncated, yet a later 2-byte line
        // still fits.
        if (*used + line.size() > cap) {
            output->truncated = true;
            return;
        }
        *used += line.size();
        into.push_back(line);
    };
    // Connected before the start, so that no early line is lost. With rawStdout set no stdoutLine
    // is emitted, and stdoutLines stays empty.
    QObject::connect(child.get(), &ChildProcess::stdoutLine, child.get(),
                     [output, collect](const QByteArray& line) { collect(output->stdoutLines, line); });
    QObject::connect(child.get(), &ChildProcess::stderrLine, child.get(),
                     [output, collect](const QByteArray& line) { collect(output->stderrLines, line); });
    co_await child->start(program, std::move(arguments));
    auto exit = co_await child->waitForExit(options.limit);
    if (!exit) {
        child->kill();
        co_await child->waitForExit(std::chrono::seconds(5));
        throw ProcessTimeoutError(
            program.toStdString() + " did not finish within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.limit).count()) + " s.");
    }
    output->exit = *exit;
    co_return std::move(*output);
}

}  // namespace telvor
