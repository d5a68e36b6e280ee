#include "core/app_log.h"
#include "core/logging.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/windows_diagnostics_client.h"
#include "core/version.h"
#include "core/private_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <thread>

namespace telvor {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kLimitMarker = "[log size limit reached; further lines dropped]\n";
constexpr std::string_view kNormalExit = "native: process exiting normally";
constexpr std::string_view kCrash = "native: CRASH";

// UTF-16 code units of a UTF-8 text: one per sequence, two for those beyond the basic plane.
std::int64_t utf16Length(std::string_view utf8) {
    std::int64_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

std::string trimEnd(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(0, end));
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

bool endsWithNoCase(std::string_view text, std::size_t end, std::string_view word) {
    return end >= word.size() && startsWithNoCase(text, end - word.size(), word);
}

// End of a run of at least one character outside `stops` (and white space) from `at`; npos when empty.
std::size_t runEnd(std::string_view text, std::size_t at, std::string_view stops) {
    std::size_t i = at;
    while (i < text.size() && !isSpace(static_cast<unsigned char>(text[i])) &&
           stops.find(text[i]) == std::string_view::npos)
        ++i;
    return i == at ? std::string_view::npos : i;
}

// RTMP addresses, as the pattern (rtmps?://[^\s/"]+/[^\s/"]+/)[^\s"]+ without regard to case: the
// part after the application path's slash is hidden.
std::string redactRtmp(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at + 4 <= text.size();) {
        const char c = text[at];
        if ((c != 'r' && c != 'R') || !startsWithNoCase(text, at, "rtmp")) {
            ++at;
            continue;
        }
        std::size_t i = at + 4;
        if (i < text.size() && lower(static_cast<unsigned char>(text[i])) == 's') ++i;
        std::size_t host = std::string_view::npos, app = std::string_view::npos, rest = std::string_view::npos;
        if (text.substr(i, 3) == "://") host = runEnd(text, i + 3, "/\"");
        if (host != std::string_view::npos && host < text.size() && text[host] == '/')
            app = runEnd(text, host + 1, "/\"");
        if (app != std::string_view::npos && app < text.size() && text[app] == '/') rest = runEnd(text, app + 1, "\"");
        if (rest == std::string_view::npos) {
            ++at;
            continue;
        }
        out.append(text, copied, app + 1 - copied);
        out.append(kRedacted);
        copied = at = rest;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

constexpr std::string_view kSecretWords[] = {"token",    "key", "auth",      "secret", "pass",
                                             "password", "sig", "signature", "uuid"};

// Named values, as the pattern (WORD"?\s*[=:]\s*)VALUE without regard to case, where WORD is one of
// kSecretWords (also at the end of a longer word) and VALUE is either a double-quoted text, hidden
// up to its closing quote or the line end, or a run of characters other than white space, "&", '"',
// "," and "}".
std::string redactNamedValues(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t sep = text.find_first_of("=:", from);
        if (sep == std::string_view::npos) break;
        from = sep + 1;
        // Before the separator: white space, an optional double quote, then one of the words.
        std::size_t end = sep;
        while (end > copied && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
        if (end > copied && text[end - 1] == '"') --end;
        bool named = false;
        for (const auto word : kSecretWords) {
            if (end - copied >= word.size() && endsWithNoCase(text, end, word)) {
                named = true;
                break;
            }
        }
        if (!named) continue;
        // After it: white space, then the value.
        std::size_t v = sep + 1;
        while (v < text.size() && isSpace(static_cast<unsigned char>(text[v]))) ++v;
        if (v >= text.size()) break;
        if (text[v] == '"') {
            std::size_t i = v + 1;
            while (i < text.size()) {
                const char c = text[i];
                if (c == '"' || c == '\r' || c == '\n') break;
                if (c == '\\') {
                    if (i + 1 >= text.size() || text[i + 1] == '\r' || text[i + 1] == '\n') break;
                    i += 2;
                    continue;
                }
                ++i;
            }
            if (i == v + 1) continue;  // "" holds nothing to hide
            out.append(text, copied, v + 1 - copied);
            out.append(kRedacted);
            copied = i;  // the closing quote, when there is one, is copied with what follows
            if (i < text.size() && text[i] == '"') {
                out += '"';
                copied = i + 1;
            }
        } else {
            const std::size_t valueEnd = runEnd(text, v, "&\",}");
            if (valueEnd == std::string_view::npos) continue;
            out.append(text, copied, v - copied);
            out.append(kRedacted);
            copied = valueEnd;
        }
        changed = true;
        from = copied;
    }
    if (!changed) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

// A bearer credential, as the pattern (\bbearer\s+)\S+ without regard to case ("authorization: Bearer ...").
std::string redactBearer(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at + 6 < text.size(); ++at) {
        if (!startsWithNoCase(text, at, "bearer")) continue;
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
        std::size_t v = at + 6;
        if (v >= text.size() || !isSpace(static_cast<unsigned char>(text[v]))) continue;
        while (v < text.size() && isSpace(static_cast<unsigned char>(text[v]))) ++v;
        const std::size_t end = runEnd(text, v, "");
        if (end == std::string_view::npos) continue;
        out.append(text, copied, v - copied);
        out.append(kRedacted);
        copied = end;
        at = end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

bool isBase64Url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The loopback servers' secret path segments (newSecretPathSegment: "/" and 43 base64url characters, a
// whole run of them) are written "/[secret]".
std::string hideSecretSegments(std::string_view text) {
    constexpr std::size_t kLength = 43;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && isBase64Url(text[end])) ++end;
        if (end - at - 1 != kLength) continue;
        out.append(text, copied, at + 1 - copied);
        out.append("[secret]");
        copied = end;
        at = end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

std::string defaultVersion() {
    const std::string version = TELVOR_VERSION;
    const std::string build = TELVOR_BUILD_NUMBER;
    if (version.empty() || build.empty()) return "unknown";
    return version + "+" + build;
}

// Resident set size now and at its peak, in bytes; -1 when unreadable.
std::pair<std::int64_t, std::int64_t> residentSetSize() {
    std::int64_t current = -1;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        long long size = 0, resident = 0;
        if (std::fscanf(f, "%lld %lld", &size, &resident) == 2) current = resident * sysconf(_SC_PAGESIZE);
        std::fclose(f);
    }
    std::int64_t peak = -1;
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0) peak = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
    return {current, peak};
}

bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The source is a parameter so that it lives in this frame: a time-out leaves the answer running after
// the log has moved on, and a capturing lambda coroutine reaches its captures through the callable.
QCoro::Task<std::string> askPlatform(std::function<QCoro::Task<std::string>()> source) {
    auto answer = source();
    co_return co_await std::move(answer);
}

}  // namespace

// ---- redaction ------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kHeldSecretsLimit = 64;

std::mutex& heldSecretsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::deque<std::string>& heldSecretValues() {
    static std::deque<std::string> values;
    return values;
}

std::string trimmedSecret(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).trimmed().toStdString();
}

// Every occurrence of `needle` in `text` as "[redacted]".
std::string replaceAll(std::string_view text, std::string_view needle) {
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        replaced.append(text, from, at - from);
        replaced.append(kRedacted);
        from = at + needle.size();
    }
    replaced.append(text, from, std::string_view::npos);
    return replaced;
}

}  // namespace

void HeldSecrets::hold(std::string_view value) {
    try {
        std::string secret = trimmedSecret(value);
        if (QString::fromStdString(secret).size() < 4) return;
        const std::lock_guard lock(heldSecretsMutex());
        auto& values = heldSecretValues();
        const auto known = std::find(values.begin(), values.end(), secret);
        if (known != values.end()) values.erase(known);
        values.push_back(std::move(secret));
        if (values.size() > kHeldSecretsLimit) values.pop_front();
    } catch (...) {}
}

std::vector<std::string> HeldSecrets::values() {
    const std::lock_guard lock(heldSecretsMutex());
    const auto& values = heldSecretValues();
    return {values.begin(), values.end()};
}

void HeldSecrets::clear() {
    const std::lock_guard lock(heldSecretsMutex());
    heldSecretValues().clear();
}

std::string redactDiagnostics(std::string_view text, std::string_view streamKey) {
    try {
        std::string replaced(text);
        // The longest first, so that a secret holding another is hidden whole.
        std::vector<std::string> secrets = HeldSecrets::values();
        const std::string key = trimmedSecret(streamKey);
        if (QString::fromStdString(key).size() >= 4) secrets.push_back(key);
        std::stable_sort(secrets.begin(), secrets.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& secret : secrets) replaced = replaceAll(replaced, secret);
        return redactNamedValues(redactBearer(hideSecretSegments(redactRtmp(replaced))));
    } catch (...) {
        // Out of memory on a huge text: give nothing rather than an unredacted line.
        return std::string(kRedacted);
    }
}

std::string isoUtcTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    const int ms = static_cast<int>(fraction / 1000);
    const int us = static_cast<int>(fraction % 1000);
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    if (us != 0) n += std::snprintf(buffer + n, sizeof buffer - n, "%03d", us);
    std::snprintf(buffer + n, sizeof buffer - n, "Z");
    return buffer;
}

QString applicationSupportFolder() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return {};
    return base + QStringLiteral("/net.velmar/telvor_zaviredud");
}

// ---- AppLogFile -----------------------------------------------------------------------------------

AppLogFile::AppLogFile(AppLogOptions options) : options_(std::move(options)) {}

AppLogFile::~AppLogFile() = default;

QString AppLogFile::folder() const { return options_.folder.isEmpty() ? applicationSupportFolder() : options_.folder; }

QString AppLogFile::filePath() const { return folder() + QStringLiteral("/app.log"); }

std::vector<std::string> AppLogFile::pendingLines() const { return {pending_.begin(), pending_.end()}; }

std::string AppLogFile::formatLine(const std::string& tag, const std::string& message) const {
    const auto now = wallTime(options_.now);
    std::string line = isoUtcTimestamp(now);
    line += " [";
    line += tag;
    line += "] ";
    // One entry is one line: a peer's text that holds line ends (a board's refusal, say) cannot start lines
    // that read as the station's own.
    for (const char c : redactDiagnostics(message)) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

void AppLogFile::log(const std::string& tag, const std::string& message) noexcept { write(tag, message); }

void AppLogFile::error(const std::string& tag, const std::string& errorText,
                       const std::optional<std::string>& stackTrace) noexcept {
    try {
        // The error's text is one line like any other; the trace is the station's own and keeps its lines.
        std::string line = formatLine(tag, "ERROR " + errorText);
        if (stackTrace) {
            std::string trace = redactDiagnostics(trimEnd(*stackTrace));
            std::erase(trace, '\r');
            if (!trace.empty()) line += trace + '\n';
        }
        writeLine(std::move(line));
    } catch (...) {}
}

void AppLogFile::error(const std::string& tag, const std::exception& error,
                       const std::optional<std::string>& stackTrace) noexcept {
    try {
        this->error(tag, describeError(error), stackTrace);
    } catch (...) {}
}

void AppLogFile::error(const std::string& tag, std::exception_ptr error,
                       const std::optional<std::string>& stackTrace) noexcept {
    try {
        this->error(tag, describeError(error), stackTrace);
    } catch (...) {}
}

void AppLogFile::write(const std::string& tag, const std::string& message) noexcept {
    try {
        writeLine(formatLine(tag, message));
    } catch (...) {
        // A line that cannot even be formatted is lost; logging never takes the caller down.
    }
}

void AppLogFile::writeLine(std::string line) noexcept {
    try {
        if (ready_) {
            append(line);
        } else if (pending_.size() < options_.pendingLimit) {
            pending_.push_back(std::move(line));
        }
    } catch (...) {
        // A line that cannot even be formatted is lost; logging never takes the caller down.
    }
}

void AppLogFile::append(const std::string& line) noexcept {
    if (!file_ || limitReached_) return;
    try {
        // The file is unbuffered: each write goes straight to the system.
        file_->write(line.data(), static_cast<qint64>(line.size()));
        count_ += utf16Length(line);
        if (count_ > options_.sizeLimit) {
            limitReached_ = true;
            file_->write(kLimitMarker.data(), static_cast<qint64>(kLimitMarker.size()));
        }
    } catch (...) {}
}

QCoro::Task<> AppLogFile::open() {
    if (opening_) co_return;
    opening_ = true;
    const auto alive = lifetime_.watch();
    std::optional<std::string> verdict;
    try {
        const QString dir = folder();
        if (!makePrivateFolder(dir)) co_return;
        const QString path = filePath();
        const QString previous = dir + QStringLiteral("/app.previous.log");
        if (QFileInfo::exists(path)) {
            QFile old(path);
            if (!old.open(QIODevice::ReadOnly)) co_return;
            const QByteArray bytes = old.readAll();
            old.close();
            // A power loss can cut the last line inside a character; read leniently so the next
            // session still logs.
            verdict = AppLog::previousSessionEnd(decodeUtf8Lenient(std::string_view(bytes.constData(), bytes.size())));
            if (QFileInfo::exists(previous) && !QFile::remove(previous)) co_return;
            if (!QFile::rename(path, previous)) co_return;
            makeFilePrivate(previous);  // a log of an earlier version may have been readable by all
        }
        const int fd = openPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT);
        if (fd < 0) co_return;
        auto file = std::make_unique<QFile>(path);
        if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                        QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            co_return;
        }
        file_ = std::move(file);
    } catch (...) {
        co_return;
    }

    // The platform name must not hold the start line back for long, and its failure must not keep
    // the queued lines or the heartbeat from starting.
    std::string platform = "unknown";
    try {
        QCoro::Task<std::string> ask =
            options_.platformName ? askPlatform(options_.platformName) : diagnosticsPlatformName();
        auto answer = co_await withTimeout(std::move(ask), options_.platformNameLimit);
        if (!alive.exists()) co_return;
        if (answer) platform = *answer;
    } catch (...) {
        if (!alive.exists()) co_return;
    }

    try {
        const std::string version = options_.version.empty() ? defaultVersion() : options_.version;
        const unsigned cpus = std::thread::hardware_concurrency();
        append(formatLine("app", "start version=" + version + " pid=" + std::to_string(::getpid()) + " os=\"" +
                                     platform + "\" cpus=" + std::to_string(cpus)));
        if (verdict) append(formatLine("app", *verdict));
        // Queued lines keep the times at which they were formatted.
        for (const auto& line : pending_) append(line);
        pending_.clear();
    } catch (...) {}
    ready_ = true;
    try {
        startHeartbeat();
    } catch (...) {}
}

void AppLogFile::startHeartbeat() {
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(options_.heartbeatPeriod);
    stopwatch_.start();
    expectedMs_ = options_.heartbeatPeriod.count();
    QObject::connect(timer.get(), &QTimer::timeout, [this] { heartbeat(); });
    timer->start();
    heartbeatTimer_ = std::move(timer);
}

void AppLogFile::heartbeat() {
    const std::int64_t elapsed = stopwatch_.elapsed();
    const std::int64_t late = elapsed - expectedMs_;
    expectedMs_ = stopwatch_.elapsed() + options_.heartbeatPeriod.count();
    const auto [rss, peak] = residentSetSize();
    write("heartbeat", "rss_mb=" + std::to_string(rss < 0 ? -1 : rss / 1048576) + " max_rss_mb=" +
                           std::to_string(peak < 0 ? -1 : peak / 1048576) + " timer_late_ms=" + std::to_string(late));
}

// ---- AppLog ---------------------------------------------------------------------------------------

AppLogFile*& AppLog::overrideSlot() {
    static AppLogFile* file = nullptr;
    return file;
}

AppLogFile& AppLog::instance() {
    if (AppLogFile* file = overrideSlot()) return *file;
    // Never destroyed: lines may still be logged while the process tears down its statics.
    static AppLogFile* file = new AppLogFile();
    return *file;
}

void AppLog::log(const std::string& tag, const std::string& message) noexcept { instance().log(tag, message); }

void AppLog::error(const std::string& tag, const std::string& errorText,
                   const std::optional<std::string>& stackTrace) noexcept {
    instance().error(tag, errorText, stackTrace);
}

void AppLog::error(const std::string& tag, const std::exception& error,
                   const std::optional<std::string>& stackTrace) noexcept {
    instance().error(tag, error, stackTrace);
}

void AppLog::error(const std::string& tag, std::exception_ptr error,
                   const std::optional<std::string>& stackTrace) noexcept {
    instance().error(tag, error, stackTrace);
}

QCoro::Task<> AppLog::open() { co_await instance().open(); }

std::optional<std::string> AppLog::previousSessionEnd(std::string_view oldLog) {
    if (oldLog.find(kNormalExit) != std::string_view::npos) return std::nullopt;
    if (const auto at = oldLog.find(kCrash); at != std::string_view::npos) {
        const auto end = oldLog.find_first_of("\r\n", at);
        return "previous session crashed: " +
               std::string(oldLog.substr(at, end == std::string_view::npos ? end : end - at));
    }
    const std::string trimmed = trimEnd(oldLog);
    const auto lineStart = trimmed.rfind('\n');
    const std::string last = lineStart == std::string::npos ? trimmed : trimmed.substr(lineStart + 1);
    return "previous session ended unexpectedly (no exit or crash record; killed, power loss or a fail-fast abort). "
           "Last line: " +
           last;
}

// ---- AppErrorLog ----------------------------------------------------------------------------------

namespace {

std::deque<std::string>& errorEntries() {
    static std::deque<std::string> entries;
    return entries;
}

QtMessageHandler& previousMessageHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

thread_local bool inMessageHook = false;

void recordAndLogToolkitError(const std::string& text, const std::string& library) {
    AppErrorLog::record(text);
    AppLog::error("dravel", text + " (" + library + ")");
}

void messageHook(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if ((type == QtCriticalMsg || type == QtFatalMsg) && !inMessageHook) {
        inMessageHook = true;
        try {
            const std::string text = message.toStdString();
            const std::string library = context.category ? context.category : "default";
            if (onMainThread()) {
                recordAndLogToolkitError(text, library);
            } else if (auto* app = QCoreApplication::instance()) {
                // The logs belong to the main thread; hand the report over.
                QMetaObject::invokeMethod(
                    app, [text, library] { recordAndLogToolkitError(text, library); }, Qt::QueuedConnection);
            }
        } catch (...) {}
        inMessageHook = false;
    }
    // The developer console gets what the log would: no credential, no secret path segment.
    QString shown = message;
    try {
        shown = QString::fromStdString(redactDiagnostics(message.toStdString()));
    } catch (...) {}
    if (auto previous = previousMessageHandler()) {
        previous(type, context, shown);
    } else {
        const QString formatted = qFormatLogMessage(type, context, shown);
        std::fprintf(stderr, "%s\n", formatted.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

}  // namespace

void AppErrorLog::install() {
    static bool installed = false;
    if (installed) return;
    installed = true;

    previousMessageHandler() = qInstallMessageHandler(messageHook);

    auto previous = std::make_shared<UncaughtHandler>();
    *previous = setUncaughtHandler([previous](const std::string& label, std::exception_ptr error) {
        try {
            const std::string text = describeError(error);
            record(text);
            AppLog::error("uncaught", error);
            if (*previous) {
                try {
                    (*previous)(label, error);
                } catch (...) {}
            }
            // The error stays unhandled: the developer console gets it as it would without us.
            qCWarning(lcAppLog).noquote()
                << "uncaught error in" << QString::fromStdString(label) << ":" << QString::fromStdString(text);
        } catch (...) {}
    });
}

void AppErrorLog::record(const std::string& text) {
    try {
        auto& entries = errorEntries();
        entries.push_back(isoUtcTimestamp(std::chrono::system_clock::now()) + " " + text);
        while (entries.size() > maxEntries) entries.pop_front();
    } catch (...) {}
}

std::vector<std::string> AppErrorLog::entries() {
    const auto& entries = errorEntries();
    return {entries.begin(), entries.end()};
}

}  // namespace telvor
