// Awaiting a dialog without a nested event loop: every screen opens its sub-dialogs this way.
#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

namespace telvor {

// Opens `dialog` (window-modal to its parent) and completes with its result code when it finishes, or
// nullopt when it is destroyed first. The dialog is not deleted here.
QCoro::Task<std::optional<int>> openAndAwait(QDialog* dialog);

}  // namespace telvor
