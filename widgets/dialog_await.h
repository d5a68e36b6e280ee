// Awaiting a dialog without a nested event loop: every screen opens its sub-dialogs this way.
#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

namespace telvor {

// Opens `dialog` (window-modal to its parent) and completes with its result code when it finishes, or
// nullopt when it is destroyed first. The dialog is not deleted here.
QCoro::Task<std::optional<int>> openAndAwait(QDialog* dialog);
// The same for a dialog that must leave its parent usable while it shows (not modal): a received message must
// never keep the operator from letting go of a transmission.
QCoro::Task<std::optional<int>> showAndAwait(QDialog* dialog);

}  // namespace telvor
