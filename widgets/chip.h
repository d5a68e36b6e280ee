// A small rounded label: its text (12 px) in the accent colour of its colour, on a faint tint of the colour (18 %)
// inside a border of the colour at 60 %, optionally after a glyph in the same colour. Peer text is shown as plain
// text.
#pragma once

#include "widgets/glyph_icon.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

namespace telvor {

class Chip : public QWidget {
    Q_OBJECT

public:
    explicit Chip(const QString& text = {}, const QColor& color = Qt::gray, QWidget* parent = nullptr);

    void set(const QString& text, const QColor& color, std::optional<Glyph> glyph = std::nullopt);
    QString text() const { return text_; }
    QColor color() const { return color_; }
    std::optional<Glyph> glyph() const { return glyph_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
    std::optional<Glyph> glyph_;
};

}  // namespace telvor
