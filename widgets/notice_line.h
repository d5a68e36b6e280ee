// One line of plain text after a glyph, both in one colour: the orange warning rows of the board panel, the
// status line of the pairing panel. Its objectName is the name given + "-row"; the text label carries the name
// itself. The line hides itself while its text is empty.
#pragma once

#include "widgets/glyph_icon.h"

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace telvor {

class NoticeLine : public QWidget {
    Q_OBJECT

public:
    NoticeLine(Glyph glyph, const QColor& color, const QString& name, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    // Glyph and colour; the text keeps its own colour when `tintText` is false.
    void setLook(Glyph glyph, const QColor& color, bool tintText = true);
    Glyph glyph() const { return glyph_; }
    QColor color() const { return color_; }
    QLabel* label() const { return text_; }
    QLabel* icon() const { return icon_; }

private:
    QLabel* icon_;
    QLabel* text_;
    Glyph glyph_;
    QColor color_;
};

}  // namespace telvor
