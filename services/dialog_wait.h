// The few looks that the services' screens share; their dialogs are awaited with openAndAwait.
#pragma once

#include "widgets/dialog_await.h"

#include <QColor>
#include <QLabel>
#include <QString>

namespace telvor {

// The failure colour (red accent) of error lines.
QColor failureColor();

// A word-wrapped label that shows its text as plain text, never as guessed rich text.
QLabel* plainLabel(const QString& text, const QString& objectName, QWidget* parent = nullptr);

// Draws `label` in the failure colour, or in the normal text colour.
void setFailureLook(QLabel* label, bool failure);

}  // namespace telvor
