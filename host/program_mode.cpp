/*
 * Derives the program mode from the raw arguments, checks that a board run names a usable board,
 * and supplies the window title and geometry for the chosen mode.
 */
#include "host/program_mode.h"

#include <QUrl>

#include <algorithm>

namespace telvor {

namespace {

// The result points into the caller's vector, so it is valid only while that vector stays
// unchanged; null means no match.
const std::string* firstWithPrefix(const std::vector<std::string>& arguments, const std::string& prefix) {
    for (const auto& a : arguments)
        if (a.rfind(prefix, 0) == 0) return &a;
    return nullptr;
}

}  // namespace

ProgramMode programModeFor(const std::vector<std::string>& arguments) {
    const bool board = std::find(arguments.begin(), arguments.end(), "--board-task-manager") != arguments.end();
    return board ? ProgramMode::boardTaskManager : ProgramMode::station;
}

bool hasBoardArguments(const std::vector<std::string>& arguments) {
    static const std::string apiPrefix = "--board-api=";
    const std::string* api = firstWithPrefix(arguments, apiPrefix);
    if (!firstWithPrefix(arguments, "--board-uuid=")) return false;
    const QUrl url(QString::fromStdString(api ? api->substr(apiPrefix.size()) : std::string()), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty();
}

ModeWindow windowFor(ProgramMode mode) {
    if (mode == ProgramMode::boardTaskManager)
        return {QStringLiteral("TELVOR - Board Task Manager"), QPoint(60, 60), QSize(900, 640)};
    return {QStringLiteral("TELVOR - Amateur Television"), QPoint(10, 10), QSize(1280, 720)};
}

}  // namespace telvor
