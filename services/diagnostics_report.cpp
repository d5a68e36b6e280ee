/*
 * Gathers platform, hardware, log and board texts one after another, turns them into one text, and
 * saves that text to disk. The anonymous helpers turn their expected failures into text or an
 * absent value, so a silent board or a missing log does not stop the report.
 * buildDiagnosticsReport does no input or output of its own: it works only on what it is handed,
 * and it redacts quoted texts before shortening them and the whole result once more.
 * collectDiagnostics drives the order, and raises StateError when the folder or the file cannot be
 * written.
 */
#include "services/diagnostics_report.h"

#include "core/app_log.h"
#include "core/json.h"
#include "core/windows_diagnostics_client.h"
#include "core/version.h"
#include "dvb/dvbt_number_text.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace telvor {

namespace {

// Both limits count UTF-16 units, as reportTail measures a QString, so the UTF-8 bytes that reach
// the report can be more.
const std::size_t boardTailLimit = 3000;
const std::size_t logTailLimit = 8000;

std::string flag(bool value) { return value ? "true" : "false"; }
std::string number(double value) { return shortestDecimal(value, true); }

// Returns text in every ordinary case: "HTTP 200" and the body on the next line, or "unavailable:
// " and the reason. An error status such as 404 is not a failure here; its body is quoted like any
// other.
QCoro::Task<std::string> boardGet(QUrl address, std::map<std::string, std::string> headers, HttpClientFactory factory) {
    HttpLimits limits;
    limits.connect = std::chrono::seconds(2);
    limits.head = std::chrono::seconds(3);
    limits.body = std::chrono::seconds(3);
    // Only the tail is quoted; a board that sends more than this is cut off while the body streams.
    limits.maxBodyBytes = 1 << 20;
    // A client is made for each call and closed after the try block, so a failed request reaches
    // close() as well.
    const std::unique_ptr<HttpClient> client = factory(limits);
    std::string text;
    try {
        HttpClientRequest request;
        request.url = address;
        request.freshConnection = true;
        for (const auto& [name, value] : headers) {
            request.headers.append(HttpHeader{QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
        }
        const HttpClientResponse response = co_await client->send(std::move(request));
        const std::string_view body(response.body.constData(), static_cast<std::size_t>(response.body.size()));
        // The body is later converted to a QString and written as UTF-8, so bytes that are not
        // valid text are refused here and end up as an "unavailable" line.
        if (!isStrictUtf8(body)) throw FormatError("The board's answer is not valid UTF-8.");
        text = "HTTP " + std::to_string(response.status) + "\n" + std::string(body);
    } catch (const std::exception& e) {
        text = std::string("unavailable: ") + e.what();
    }
    client->close();
    co_return text;
}

// No value means the file does not exist, and the caller then leaves the log out. A file that
// exists but cannot be opened or read still gets its section, with the reason as its text.
std::optional<std::string> readLog(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) return "unreadable: " + file.errorString().toStdString();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFile::NoError) return "unreadable: " + file.errorString().toStdString();
    return decodeUtf8Lenient(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace

// With a limit of 3000, a text of 3000 units comes back unchanged, while one of 3010 starts at
// unit 10 behind a "..." line. If unit 10 is the second half of a pair, the start moves to 11 and
// the tail holds 2999 units.
std::string reportTail(const std::string& text, std::size_t limit) {
    const QString whole = QString::fromStdString(text);
    if (static_cast<std::size_t>(whole.size()) <= limit) return text;
    qsizetype start = whole.size() - static_cast<qsizetype>(limit);
    // Never start with the second half of a surrogate pair.
    if (whole.at(start).isLowSurrogate()) ++start;
    return "...\n" + whole.mid(start).toStdString();
}

std::string buildDiagnosticsReport(const NamedTexts& boardAnswers, const std::vector<std::string>& errorEntries,
                                   const NamedTexts& logs, const std::string& platform, const StationSettings& settings,
                                   const std::string& version, const std::vector<std::string>& hardwareLines,
                                   std::chrono::system_clock::time_point now) {
    // The key is used only for redaction; the settings section states merely whether one is set.
    const std::string& key = settings.streamKey;
    std::string r;
    const auto line = [&r](const std::string& text) { r += text + "\n"; };
    line("TELVOR diagnostics");
    line("Generated: " + isoUtcTimestamp(now));
    line("Version: " + version);
    line("OS: " + platform);
    if (!hardwareLines.empty()) {
        // The dialog looks for these two headings as whole lines to decide its wording, so a
        // change here needs the same change there.
        line("");
        // The hardware block is named after the platform it describes.
        line(platform.rfind("Windows", 0) == 0 ? "Windows hardware" : "Hardware");
        for (const std::string& h : hardwareLines) line("  " + h);
    }
    line("");
    line("Settings");
    line("  Callsign: " + settings.callsign);
    line(std::string("  Radio source: ") + (settings.dvbtMode ? "DVB-T board" : "TELVOR repeater (HLS)"));
    line("  Stream key set: " + flag(!settings.streamKey.empty()));
    line("  Quality: " + std::string(settings.quality.name()));
    line("  Repeater encoder: " + std::string(settings.repeaterEncoder.name()));
    line("  Verbose diagnostics: " + flag(settings.verboseDiagnostics));
    if (settings.dvbtMode) {
        const DvbIqReceive& rx = settings.dvbtRx;
        const DvbTxConfig& tx = settings.dvbtTx;
        line("  Board: " + settings.dvbtHost);
        line("  RX: " + std::string(rx.source().name()) + " " + number(rx.frequencyMhz()) + " MHz, " +
             number(rx.bandwidthMhz()) + " MHz BW");
        line("  TX: " + number(tx.frequencyMhz()) + " MHz, " + number(tx.bandwidthMhz()) + " MHz BW, " +
             tx.modulation() + " FEC " + tx.fecRate() + " GI " + tx.guardInterval() + " port " +
             std::to_string(tx.rfPort()));
        line("  Profile: " + std::string(settings.dvbtProfile.name()));
        line("  UDP: " + flag(settings.dvbtUdp) + ", low latency: " + flag(settings.dvbtLowLatency));
    } else {
        line("  Low latency: transmit " + flag(settings.repeaterLowLatencyTransmit) + ", playback true");
    }
    line("");
    line("Recent errors");
    if (errorEntries.empty()) line("  (none)");
    for (const std::string& e : errorEntries) line("  " + e);
    // Redacted before the tail is cut: a cut cannot split a secret into a part that no longer matches.
    for (const auto& [name, text] : boardAnswers) {
        line("");
        line("Board " + name);
        line(reportTail(redactDiagnostics(text, key), boardTailLimit));
    }
    for (const auto& [name, text] : logs) {
        line("");
        line("Log " + name);
        line(reportTail(redactDiagnostics(text, key), logTailLimit));
    }
    // This last pass covers what was added without redaction, such as the callsign, the board's
    // host and the error entries. The quoted texts pass through it a second time.
    return redactDiagnostics(r, key);
}

// The settings and options are taken by value because the coroutine suspends several times and
// still reads them afterwards.
QCoro::Task<CollectedDiagnostics> collectDiagnostics(StationSettings settings, BoardHeaders authHeaders,
                                                     DiagnosticsCollectOptions options) {
    const std::string version = std::string(TELVOR_VERSION) + "+" + TELVOR_BUILD_NUMBER;
    // Awaited as plain statements: GCC 12 destroys the result of a co_await inside ?: twice.
    if (!options.platformName) options.platformName = [] { return diagnosticsPlatformName(); };
    if (!options.hardware) options.hardware = [] { return readWindowsHardware(); };
    std::string platform = co_await options.platformName();
    std::vector<std::string> hardware = co_await options.hardware();
    // The same folder is the source of the logs and the place where the report is saved.
    const QString folder = options.folder.isEmpty() ? applicationSupportFolder() : options.folder;

    NamedTexts logs;
    // The order here is the order of the log sections in the report: each current file comes
    // before its previous one.
    for (const char* name : {"last-ffmpeg.log", "last-ffmpeg.previous.log", "app.log", "app.previous.log"}) {
        if (std::optional<std::string> text = readLog(folder + QLatin1Char('/') + QLatin1String(name))) {
            logs.emplace_back(name, std::move(*text));
        }
    }

    NamedTexts board;
    const QString host = QString::fromStdString(settings.dvbtHost).trimmed();
    // The board is contacted only in DVB mode and with a host that is not blank after trimming;
    // otherwise the report has no board sections.
    if (settings.dvbtMode && !host.isEmpty()) {
        const HttpClientFactory factory = options.clientFactory ? options.clientFactory : defaultHttpClientFactory();
        const std::pair<const char*, QUrl> reads[] = {
            {"device.json", QUrl(QStringLiteral("http://%1:%2/device.json").arg(host).arg(options.devicePort))},
            {"RX status", QUrl(QStringLiteral("http://%1:%2/api/status").arg(host).arg(options.statusPort))},
        };
        for (const auto& [name, address] : reads) {
            std::map<std::string, std::string> headers;
            // The headers are asked for once per address, so the callback can answer differently
            // for the two ports.
            if (authHeaders) headers = authHeaders(address);
            board.emplace_back(name, co_await boardGet(address, std::move(headers), factory));
        }
    }

    // Read after the board requests, so entries added while they were running can still be
    // included.
    const std::vector<std::string> errors = options.errorEntries ? options.errorEntries() : AppErrorLog::entries();
    const std::string report = buildDiagnosticsReport(board, errors, logs, platform, settings, version, hardware);

    if (!QDir().mkpath(folder)) throw StateError("Could not create the folder " + folder.toStdString() + ".");
    const QString path = folder + QStringLiteral("/diagnostics.txt");
    QSaveFile file(path);
    // The steps stop at the first failure. The mode is narrowed to owner read and write before any
    // content is written, and QSaveFile replaces the old diagnostics.txt only in commit(), so a
    // failed or short write leaves the earlier report in place.
    const bool written =
        file.open(QIODevice::WriteOnly) && ::fchmod(file.handle(), S_IRUSR | S_IWUSR) == 0 &&
        file.write(report.data(), static_cast<qint64>(report.size())) == static_cast<qint64>(report.size()) &&
        file.commit();
    if (!written) throw StateError("Could not save " + path.toStdString() + ": " + file.errorString().toStdString());
    co_return CollectedDiagnostics{report, path, version, platform};
}

}  // namespace telvor
