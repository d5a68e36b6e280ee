#include "core/logging.h"

namespace telvor {

Q_LOGGING_CATEGORY(lcAsync, "telvor.async")
Q_LOGGING_CATEGORY(lcAppLog, "telvor.app")
Q_LOGGING_CATEGORY(lcProcess, "telvor.process")
Q_LOGGING_CATEGORY(lcDiagnostics, "telvor.diagnostics")
Q_LOGGING_CATEGORY(lcHttp, "telvor.http")
Q_LOGGING_CATEGORY(lcHttpServer, "telvor.http_server")
Q_LOGGING_CATEGORY(lcDvbt, "telvor.dvbt")
Q_LOGGING_CATEGORY(lcCamera, "telvor.camera")
Q_LOGGING_CATEGORY(lcPerf, "telvor.perf")
Q_LOGGING_CATEGORY(lcPlayer, "telvor.player")

void silenceDebugCategories() { QLoggingCategory::setFilterRules(QStringLiteral("telvor.*.debug=false")); }

}  // namespace telvor
