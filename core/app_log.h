// The station's session log (app.log in the application-support folder) and the in-memory list of
// recent errors that the support report quotes. Every line passes through redactDiagnostics, so stream
// keys, tokens and similar values never reach a file.
#pragma once

#include "core/clock.h"

#include "core/async.h"
#include "core/scoped_override.h"

#include <QElapsedTimer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QFile;
class QTimer;

namespace telvor {

// The secret values this process holds (the stream key, the boards' pairing tokens), taken in by the settings
// store as it reads or writes them and by the board client as it is given a token. Every text redactDiagnostics
// hides is also cleared of these, wherever they appear and however they are named. Values shorter than 4
// characters (after trimming) are not taken; the 64 most recent are kept. Any thread.
class HeldSecrets {
public:
    static void hold(std::string_view value);
    static std::vector<std::string> values();
    // For tests: forgets every value.
    static void clear();
};

// Hides secrets in diagnostic text: every value of HeldSecrets and the stream key itself (when it has at
// least 4 characters), the part of an RTMP(S) address after its application path, and values named like
// token, key, auth, secret, pass(word), sig(nature) or uuid. A value that opens with a double quote is hidden
// up to its closing quote. Never throws.
std::string redactDiagnostics(std::string_view text, std::string_view streamKey = {});

// UTC time in ISO 8601 extended form with milliseconds, and microseconds only when they are not
// zero: "2024-05-01T10:20:30.123Z" or "2024-05-01T10:20:30.123456Z".
std::string isoUtcTimestamp(std::chrono::system_clock::time_point time);

// The application-support folder shared with the native host: the per-user data folder followed by
// "net.velmar/telvor_zaviredud".
QString applicationSupportFolder();

// How a log file behaves; the defaults are the station's values, tests shorten them.
struct AppLogOptions {
    // Folder of app.log and app.previous.log; empty means applicationSupportFolder().
    QString folder;
    // The platform name of the start line. Empty means diagnosticsPlatformName().
    std::function<QCoro::Task<std::string>()> platformName;
    // Longest wait for the platform name; the start line then says "unknown".
    std::chrono::milliseconds platformNameLimit{5000};
    std::chrono::milliseconds heartbeatPeriod{10000};
    // Characters (UTF-16 code units) written before further lines are dropped.
    std::int64_t sizeLimit = 8388608;
    std::size_t pendingLimit = 500;
    // Version text of the start line; empty means the build's version and build number.
    std::string version;
    // Wall clock for line times; empty means the system clock.
    WallClock now;
};

// One session log. The process-wide AppLog wraps one; tests make their own in a folder of their own.
// Main thread only, nothing is locked.
class AppLogFile {
public:
    explicit AppLogFile(AppLogOptions options = {});
    ~AppLogFile();
    AppLogFile(const AppLogFile&) = delete;
    AppLogFile& operator=(const AppLogFile&) = delete;

    // Writes one entry as one line (CR and LF in the message as \r and \n), or queues it while the log is not
    // open yet. Never throws.
    void log(const std::string& tag, const std::string& message) noexcept;
    // "ERROR " and the error text on one line, then the stack trace on the following lines when it is not
    // blank.
    void error(const std::string& tag, const std::string& errorText,
               const std::optional<std::string>& stackTrace = std::nullopt) noexcept;
    void error(const std::string& tag, const std::exception& error,
               const std::optional<std::string>& stackTrace = std::nullopt) noexcept;
    void error(const std::string& tag, std::exception_ptr error,
               const std::optional<std::string>& stackTrace = std::nullopt) noexcept;

    // Rotates the old log, opens a new one, writes the start line, the verdict on the previous
    // session and the queued lines, and starts the heartbeat. Once per object; never throws.
    QCoro::Task<> open();

    // True once the start line is written and lines go straight to the file.
    bool isOpen() const { return ready_; }
    // Lines waiting for the file, oldest first.
    std::vector<std::string> pendingLines() const;
    // UTF-16 code units appended since opening (the start line and everything after it).
    std::int64_t writtenCount() const { return count_; }
    QString filePath() const;
    QString folder() const;

private:
    std::string formatLine(const std::string& tag, const std::string& message) const;
    void write(const std::string& tag, const std::string& message) noexcept;
    void writeLine(std::string line) noexcept;
    void append(const std::string& line) noexcept;
    void startHeartbeat();
    void heartbeat();

    AppLogOptions options_;
    std::unique_ptr<QFile> file_;
    bool opening_ = false;
    bool ready_ = false;
    bool limitReached_ = false;
    std::int64_t count_ = 0;
    std::deque<std::string> pending_;
    std::unique_ptr<QTimer> heartbeatTimer_;
    QElapsedTimer stopwatch_;
    std::int64_t expectedMs_ = 0;
    // Cleared by the destructor; open() checks it after each wait.
    Lifetime lifetime_;
};

// The process-wide application log. In board-task-manager mode it is never opened, so its lines only
// wait in memory (up to 500).
class AppLog {
public:
    static void log(const std::string& tag, const std::string& message) noexcept;
    static void error(const std::string& tag, const std::string& errorText,
                      const std::optional<std::string>& stackTrace = std::nullopt) noexcept;
    static void error(const std::string& tag, const std::exception& error,
                      const std::optional<std::string>& stackTrace = std::nullopt) noexcept;
    static void error(const std::string& tag, std::exception_ptr error,
                      const std::optional<std::string>& stackTrace = std::nullopt) noexcept;
    // Started once by the station's entry point without waiting. Never throws.
    static QCoro::Task<> open();
    // How the previous session ended, judged from its log: nullopt after a normal exit, else the
    // crash record or the last line it wrote.
    static std::optional<std::string> previousSessionEnd(std::string_view oldLog);

    // The session log every AppLog call writes to: the process's own, or the one a ScopedAppLog put in.
    static AppLogFile& instance();

private:
    friend class ScopedAppLog;
    static AppLogFile*& overrideSlot();
};

// Sends every AppLog call to `file` (a log in a temporary folder) for as long as it lives.
class ScopedAppLog {
public:
    explicit ScopedAppLog(AppLogFile& file) : file_(AppLog::overrideSlot(), &file) {}

private:
    ScopedOverride<AppLogFile*> file_;
};

// The recent errors quoted by the support report, and the hooks that catch errors nobody handled.
class AppErrorLog {
public:
    static constexpr std::size_t maxEntries = 40;

    // Installs the hook for uncaught errors of detached tasks and the Qt message hook for critical
    // and fatal messages; once per process, a second call does nothing.
    static void install();
    // Appends "<UTC time> <text>"; the oldest entries are dropped beyond 40. Writes no log line.
    static void record(const std::string& text);
    static std::vector<std::string> entries();
};

}  // namespace telvor
