// The developer-console categories, each declared once here and defined in logging.cpp. Debug output of
// every category is off unless enabled (QT_LOGGING_RULES="telvor.*.debug=true"); benchmarks keep it off.
#pragma once

#include <QLoggingCategory>

namespace telvor {

Q_DECLARE_LOGGING_CATEGORY(lcAsync)        // telvor.async: uncaught errors of detached tasks
Q_DECLARE_LOGGING_CATEGORY(lcAppLog)       // telvor.app: the session log's own trouble
Q_DECLARE_LOGGING_CATEGORY(lcProcess)      // telvor.process: child programs
Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics)  // telvor.diagnostics: questions to the host
Q_DECLARE_LOGGING_CATEGORY(lcHttp)         // telvor.http: requests of the HTTP client
Q_DECLARE_LOGGING_CATEGORY(lcHttpServer)   // telvor.http_server: the loopback server
Q_DECLARE_LOGGING_CATEGORY(lcDvbt)         // telvor.dvbt: the DVB-T board link, receivers and relays
Q_DECLARE_LOGGING_CATEGORY(lcCamera)       // telvor.camera: capture devices
Q_DECLARE_LOGGING_CATEGORY(lcPerf)         // telvor.perf: the board performance feed
Q_DECLARE_LOGGING_CATEGORY(lcPlayer)       // telvor.player: the media player and what libmpv says (never above "info")

// Turns the debug output of every station category off (warnings and errors stay), whatever the
// environment asked for. For programs whose own output must stay readable, such as the benchmarks.
void silenceDebugCategories();

}  // namespace telvor
