/*
 * Keeps one process-wide flag that the setter writes, and reads it together with the environment,
 * asked anew on each query.
 */
#include "media/verbose_diagnostics.h"

#include <QString>
#include <QtGlobal>

namespace telvor {
namespace {

bool& flag() {
    static bool on = false;
    return on;
}

}  // namespace

void setVerboseDiagnostics(bool on) { flag() = on; }

bool verboseDiagnostics() {
    return flag() || qEnvironmentVariable("TELVOR_VERBOSE_DIAGNOSTICS") == QLatin1String("1");
}

}  // namespace telvor
