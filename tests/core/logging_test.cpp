// The developer-console categories: debug output (request addresses, relay paths, file names) stays off
// unless the environment's logging rules ask for it.
#include "core/logging.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

using namespace telvor;

namespace {

using Category = const QLoggingCategory& (*)();
const Category kCategories[] = {lcAsync,      lcAppLog, lcProcess, lcDiagnostics, lcHttp,
                                lcHttpServer, lcDvbt,   lcCamera,  lcPerf,        lcPlayer};

}  // namespace

TEST(Logging, DebugIsOffUnlessTheRulesAskForIt) {
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES")) GTEST_SKIP() << "the environment sets its own rules";
    for (const Category category : kCategories) {
        EXPECT_FALSE(category().isDebugEnabled()) << category().categoryName();
        EXPECT_TRUE(category().isInfoEnabled()) << category().categoryName();
        EXPECT_TRUE(category().isWarningEnabled()) << category().categoryName();
    }
    QLoggingCategory::setFilterRules(QStringLiteral("telvor.http.debug=true"));
    EXPECT_TRUE(lcHttp().isDebugEnabled());
    EXPECT_FALSE(lcDvbt().isDebugEnabled());
    QLoggingCategory::setFilterRules(QString());
    EXPECT_FALSE(lcHttp().isDebugEnabled());
}
