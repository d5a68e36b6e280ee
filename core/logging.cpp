#include "core/logging.h"

namespace telvor {

// Debug output says which addresses and files the station uses: it is off unless QT_LOGGING_RULES asks for it.
Q_LOGGING_CATEGORY(lcAsync, "telvor.async", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAppLog, "telvor.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProcess, "telvor.process", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDiagnostics, "telvor.diagnostics", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHttp, "telvor.http", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHttpServer, "telvor.http_server", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDvbt, "telvor.dvbt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCamera, "telvor.camera", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPerf, "telvor.perf", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlayer, "telvor.player", QtInfoMsg)

void silenceDebugCategories() { QLoggingCategory::setFilterRules(QStringLiteral("telvor.*.debug=false")); }

}  // namespace telvor
