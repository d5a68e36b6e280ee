// Awaiting a dialog without a nested event loop, and the few looks that the services' screens share.
#pragma once

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace telvor {

// Opens `dialog` (window-modal to its parent) and completes with its result code when it finishes, or
// nullopt when it is destroyed first. The dialog is not deleted here.
QCoro::Task<std::optional<int>> openAndAwait(QDialog* dialog);

// The failure colour (red accent) of error lines.
QColor failureColor();

// A word-wrapped label that shows its text as plain text, never as guessed rich text.
QLabel* plainLabel(const QString& text, const QString& objectName, QWidget* parent = nullptr);

// Draws `label` in the failure colour, or in the normal text colour.
void setFailureLook(QLabel* label, bool failure);

}  // namespace telvor
