// The support report: version and system, a summary of the settings, the recent errors, in DVB mode two live
// answers of the board, and the tails of the four log files; redacted, and saved as "diagnostics.txt" for
// the operator to review before anything is sent.
#pragma once

#include "core/station_settings.h"
#include "services/online_client.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telvor {

struct CollectedDiagnostics {
    std::string report;  // finished and redacted
    QString savedPath;   // <application-support folder>/diagnostics.txt
    std::string version;
    std::string platform;
};

// Ordered (name, text) pairs: board answers ("device.json", "RX status") and logs, in report order.
using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// The whole report, redacted with the settings' stream key. Each board answer and log is redacted before
// its tail is cut, and the cut starts at a line's beginning, so a secret split by the cut cannot survive.
std::string buildDiagnosticsReport(const NamedTexts& boardAnswers, const std::vector<std::string>& errorEntries,
                                   const NamedTexts& logs, const std::string& platform, const StationSettings& settings,
                                   const std::string& version, const std::vector<std::string>& hardwareLines,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The last `limit` characters of a redacted text, as "...\n" and the tail from the start of the line where
// the cut falls; whole when it is at most `limit` characters long.
std::string reportTail(const std::string& text, std::size_t limit);

using BoardHeaders = std::function<std::map<std::string, std::string>(const QUrl& address)>;

struct DiagnosticsCollectOptions {
    QString folder;                                                   // empty: applicationSupportFolder()
    HttpClientFactory clientFactory;                                  // empty: a plain client
    std::function<QCoro::Task<std::string>()> platformName;           // empty: diagnosticsPlatformName
    std::function<QCoro::Task<std::vector<std::string>>()> hardware;  // empty: readWindowsHardware
    std::function<std::vector<std::string>()> errorEntries;           // empty: AppErrorLog::entries
    int devicePort = 8087;
    int statusPort = 8088;
};

// Collects, builds and saves the report (atomically, readable by its owner only). Raises when the folder
// cannot be written.
QCoro::Task<CollectedDiagnostics> collectDiagnostics(StationSettings settings, BoardHeaders authHeaders,
                                                     DiagnosticsCollectOptions options);

}  // namespace telvor
