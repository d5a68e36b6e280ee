#include "widgets/file_dialog_folder.h"

#include "core/process_state.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QTreeView>
#include <QStandardPaths>

#include <algorithm>
#include <array>

namespace telvor {

namespace {

std::array<QString, 2>& lastFolders() {
    static std::array<QString, 2>* folders = [] {
        auto* made = new std::array<QString, 2>();
        registerProcessReset([made] { made->fill(QString()); });
        return made;
    }();
    return *folders;
}

QString& lastFolder(FileDialogKind kind) { return lastFolders()[kind == FileDialogKind::pictures ? 0 : 1]; }

}  // namespace

QString fileDialogFolder(FileDialogKind kind) {
    const QString& last = lastFolder(kind);
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString standard = QStandardPaths::writableLocation(
        kind == FileDialogKind::pictures ? QStandardPaths::PicturesLocation : QStandardPaths::MoviesLocation);
    if (!standard.isEmpty() && QFileInfo(standard).isDir()) return standard;
    return QDir::homePath();
}

void rememberFileDialogChoice(FileDialogKind kind, const QString& chosenFile) {
    if (chosenFile.isEmpty()) return;
    const QString folder = QFileInfo(chosenFile).absolutePath();
    if (QFileInfo(folder).isDir()) lastFolder(kind) = folder;
}

void useStationFileDialog(QFileDialog* dialog) {
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    for (QTreeView* details : dialog->findChildren<QTreeView*>()) {
        QHeaderView* header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    dialog->resize(std::max(dialog->width(), 760), std::max(dialog->height(), 460));
}

}  // namespace telvor
