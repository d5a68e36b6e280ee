// The publisher's support file "last-ffmpeg.log": one per transmission, rotated at every key-up, holding what
// the publisher did and what FFmpeg said reduced to fixed phrases, so that no stream key, server address, query
// value, long token or free text of FFmpeg or the screens ever lands in it. The reduction functions are pure;
// PublisherDiagnosticsLog writes the file with one small append per entry.
#pragma once

#include "core/connection.h"
#include "core/json.h"

#include <QElapsedTimer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

// ---- reductions ------------------------------------------------------------------------------------

// A text of the screens or the push-to-talk controller as it may be logged: allowed lines stay, every other
// line is reduced to fixed FFmpeg phrases.
std::string safeUiDiagnostic(std::string_view text);
// One FFmpeg line reduced to fixed phrases (and input, stream and time-stamp numbers), or
// "[Unrecognized diagnostic details omitted]".
std::string safeEncoderDiagnostic(const QString& line, const QUrl& endpoint);
// The line with the endpoint, its path segments, query values and fragment (plain and percent-encoded) and
// every media address taken out.
QString redactEncoderDiagnostic(const QString& line, const QUrl& endpoint);
// Every "; "-separated part is one of the fixed phrases or one of the number items.
bool isSafeEncoderDiagnostic(std::string_view text);
// The redacted line with credential-like values and long tokens hidden too; for the verbose lines only.
QString verboseEncoderDiagnostic(const QString& line, const QUrl& endpoint);

// The operator's failure text after one more FFmpeg diagnostic line, given the text so far (`current`): the cause
// the line names, or `current` when it names none. A line about the output that could not be reached (a name
// lookup, a refused or timed-out connection, TLS, an input/output error of the output) blames the repeater, or in
// `dvbMode` the board, and keeps a more precise reason found before it; an input/output error of an input blames
// the capture devices. `intelEncoder`: the request's DVB profile encodes with VA-API or QSV.
std::string encoderFailureText(const QString& line, const std::string& current, bool dvbMode, bool intelEncoder);

// ---- switches --------------------------------------------------------------------------------------

// Set by the station screen after loading the settings and by the settings dialog after saving them.
void setVerboseDiagnosticsSetting(bool on);
bool verboseDiagnosticsSetting();
// The setting, or TELVOR_VERBOSE_DIAGNOSTICS equal to "1" exactly.
bool verboseDiagnostics();
// TELVOR_DIAGNOSTIC_DIR, trimmed; none when absent or blank.
std::optional<QString> diagnosticDirOverride();

// ---- the log file ----------------------------------------------------------------------------------

class PublisherDiagnosticsLog {
public:
    PublisherDiagnosticsLog() = default;

    // Starts a new log (rotating the old one to "last-ffmpeg.previous.log") unless one is begun and not yet
    // taken and `force` is false. True when a new log was begun. StateError when the folder or file cannot
    // be made; the earlier log stays current then.
    bool begin(bool force);
    // The begun log now belongs to a transmission: the next begin() starts a new one.
    void take() { begun_ = false; }
    bool begun() const { return begun_; }
    std::optional<QString> path() const { return path_; }

    // One status line, dropped when equal to the source's last one. Never throws: a failed append is lost.
    void recordStatus(std::string_view source, Connection state, const std::optional<std::string>& message) noexcept;
    // "timestamp" followed by `entries` (an object) in their order. Never throws.
    void logEvent(const Json& entries) noexcept;
    // One start-up phase line; remembers the description as the last phase even without a log. Never throws.
    void recordStartupPhase(std::string_view phase, std::string_view description,
                            const Json& details = Json::object()) noexcept;
    const std::optional<std::string>& lastStartupPhase() const { return lastStartupPhase_; }

    // A line without a time stamp; StateError when it cannot be appended. Nothing happens without a log.
    void appendPlain(const std::string& line);
    // The time stamp, a blank and the text; StateError when it cannot be appended.
    void appendTimestamped(const std::string& text);
    // The same, ignoring a failed append.
    void appendTimestampedQuietly(const std::string& text) noexcept;

private:
    void append(const std::string& line);
    void appendJson(Json line) noexcept;

    std::optional<QString> path_;
    bool begun_ = false;
    std::map<std::string, std::string, std::less<>> lastStatus_;
    std::optional<QElapsedTimer> phaseClock_;
    std::chrono::nanoseconds previousPhaseElapsed_{0};
    std::optional<std::string> lastStartupPhase_;
};

// Wall-clock time stamp of the log lines (UTC, milliseconds, microseconds when not zero, "Z").
std::string diagnosticsTimestamp();

}  // namespace telvor
