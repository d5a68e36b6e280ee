// Texts on buttons, check boxes, menu entries and tabs without mnemonic parsing. Qt takes an "&" there as the
// mark of a keyboard shortcut and hides it ("Help & encoding information" would read "Help _encoding
// information"); the station's own texts and a peer's mean the character itself.
#pragma once

#include <QString>

class QAbstractButton;

namespace telvor {

// `text` with every "&" doubled, which Qt shows as one "&".
QString literalText(const QString& text);
void setLiteralText(QAbstractButton* button, const QString& text);

// A tooltip that shows exactly `text`: Qt takes a tooltip that looks like markup for rich text, so such a text
// (a board name or window title of "<img src=...>") is escaped and wrapped, and draws no markup or picture.
QString plainToolTip(const QString& text);

}  // namespace telvor
