// The station's reads of its environment variables (TELVOR_HANG_MS, TELVOR_DIAGNOSTIC_DIR, PATH, ...) go
// through here rather than qgetenv. A test puts values in with ScopedEnvironment for as long as it runs,
// without touching the environment of the process, which its threads share and the next test inherits;
// the child processes the station starts see the same values, and programs are looked up on the same PATH.
#pragma once

#include "core/scoped_override.h"

#include <QProcessEnvironment>
#include <QString>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace telvor {

// The value of `name`: an override when one is in, else the process's own; none when unset.
std::optional<QString> environmentValue(const char* name);
// The value, or an empty text when unset.
QString environmentText(const char* name);
// The process's own value, whatever an override holds, or an empty text: for the variables Qt reads itself
// (HOME, XDG_CONFIG_HOME, TMPDIR for QStandardPaths and QDir), so that a check agrees with what Qt then uses.
QString processEnvironmentText(const char* name);
// The process's environment with the overrides applied, for a child.
QProcessEnvironment stationEnvironment();
// Whether any override is in (then children get stationEnvironment() rather than the inherited one).
bool environmentOverridden();
// `program` as a child would be started: a name without a slash is looked up on the overridden PATH when
// one is in; otherwise it is returned as it is, for the process to find.
QString resolveProgram(const QString& program);
// Whether `program` is there to be started: a path that names an executable file, or a name found on the
// PATH a child would get (the overridden one when one is in).
bool programFound(const QString& program);

// Sets (a value) or unsets (none) variables for as long as it lives and puts the previous overrides back
// when it goes. Nested ones unwind in order.
class ScopedEnvironment {
public:
    using Values = std::map<std::string, std::optional<QString>>;
    explicit ScopedEnvironment(Values values);
    ScopedEnvironment(const char* name, std::optional<std::string> value);

private:
    static Values merged(Values values);
    ScopedOverride<Values> override_;
};

}  // namespace telvor
