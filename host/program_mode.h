// The host's two program modes and what each decides: window title, origin and size, and whether the
// station's data folder, crash reporter, placement and close handshake are used.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>

#include <string>
#include <vector>

namespace telvor {

enum class ProgramMode { station, boardTaskManager };

struct ModeWindow {
    QString title;
    QPoint origin;  // logical units; Qt scales for the screen
    QSize size;
};

// Board task manager when any argument is exactly "--board-task-manager" (case-sensitive, no value).
ProgramMode programModeFor(const std::vector<std::string>& arguments);

// Whether the arguments name a board to manage: a "--board-api=" value (the first one) that is an "http"
// URL with a host, and a "--board-uuid=" argument (its value may be empty).
bool hasBoardArguments(const std::vector<std::string>& arguments);

ModeWindow windowFor(ProgramMode mode);

}  // namespace telvor
