// Where the station's file dialogs open: in the folder of the last file the operator chose for the same kind
// of file in this run of the station, else in the desktop's Pictures or Videos folder, else in the home folder.
// Never in the folder the station happened to be started from.
#pragma once

#include <QString>

namespace telvor {

enum class FileDialogKind { pictures, videos };

QString fileDialogFolder(FileDialogKind kind);
// Remembers the folder of `chosenFile` for the next dialog of that kind.
void rememberFileDialogChoice(FileDialogKind kind, const QString& chosenFile);

}  // namespace telvor
