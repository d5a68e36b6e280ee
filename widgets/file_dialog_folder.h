// Where the station's file dialogs open: in the folder of the last file the operator chose for the same kind
// of file in this run of the station, else in the desktop's Pictures or Videos folder, else in the home folder.
// Never in the folder the station happened to be started from.
#pragma once

#include <QString>

class QFileDialog;

namespace telvor {

enum class FileDialogKind { pictures, videos };

QString fileDialogFolder(FileDialogKind kind);
// Remembers the folder of `chosenFile` for the next dialog of that kind.
void rememberFileDialogChoice(FileDialogKind kind, const QString& chosenFile);
// The dialog of our own widgets (never the platform's) with its detail columns (size, type, date) as wide as
// what they show, the name taking the rest, in a window wide enough for all four.
void useStationFileDialog(QFileDialog* dialog);

}  // namespace telvor
