/*
 * Layers a process-wide map of overrides over the real environment. Lookups, child environments
 * and program searches consult that map first, while ScopedEnvironment replaces its contents for a
 * limited time. An entry without a value means "unset" and hides the process's own variable.
 */
#include "core/environment.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace telvor {
namespace {

// Created on first use, so it is ready even for callers that run during static initialization.
ScopedEnvironment::Values& overrides() {
    static ScopedEnvironment::Values values;
    return values;
}

}  // namespace

std::optional<QString> environmentValue(const char* name) {
    const auto& values = overrides();
    // Returns the entry even when it holds no value; falling through would bring back a variable
    // meant to be unset.
    if (const auto it = values.find(name); it != values.end()) return it->second;
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qEnvironmentVariable(name);
}

QString environmentText(const char* name) { return environmentValue(name).value_or(QString()); }

QString processEnvironmentText(const char* name) { return qEnvironmentVariable(name); }

// An entry that only unsets a variable counts too.
bool environmentOverridden() { return !overrides().empty(); }

QProcessEnvironment stationEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : overrides()) {
        if (value) {
            environment.insert(QString::fromStdString(name), *value);
        } else {
            environment.remove(QString::fromStdString(name));
        }
    }
    return environment;
}

QString resolveProgram(const QString& program) {
    if (program.contains(QLatin1Char('/')) || !overrides().contains("PATH")) return program;
    const QStringList path = environmentText("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const QString found = QStandardPaths::findExecutable(program, path);
    if (!found.isEmpty()) return found;
    // Not on that PATH: a place where it is not, so the start fails as it would for a missing program,
    // instead of the process's own PATH finding it.
    return QDir(path.value(0, QStringLiteral("."))).filePath(program);
}

bool programFound(const QString& program) {
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo info(program);
        // The file test is needed because directories can carry the execute permission too.
        return info.isFile() && info.isExecutable();
    }
    const QStringList path = environmentText("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return !QStandardPaths::findExecutable(program, path).isEmpty();
}

// Starts from a copy of the current overrides, so a nested scope keeps the outer one's variables
// and replaces only those it names itself.
ScopedEnvironment::Values ScopedEnvironment::merged(Values values) {
    Values all = overrides();
    for (auto& [name, value] : values) all[name] = std::move(value);
    return all;
}

ScopedEnvironment::ScopedEnvironment(Values values) : override_(overrides(), merged(std::move(values))) {}

ScopedEnvironment::ScopedEnvironment(const char* name, std::optional<std::string> value)
    : ScopedEnvironment(Values{{name, value ? std::optional<QString>(QString::fromStdString(*value)) : std::nullopt}}) {
}

}  // namespace telvor
