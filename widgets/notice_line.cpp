/*
 * Builds a row of an icon label and a wrapping text label and keeps their colours in step. The
 * constructor starts the row hidden, and from then on setText alone decides whether it shows.
 */
#include "widgets/notice_line.h"

#include <QHBoxLayout>
#include <QLabel>

namespace telvor {

NoticeLine::NoticeLine(Glyph glyph, const QColor& color, const QString& name, QWidget* parent)
    : QWidget(parent), glyph_(glyph) {
    setObjectName(name + "-row");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setObjectName(name + "-icon");
    icon_->setFixedSize(18, 18);
    text_ = new QLabel(this);
    text_->setObjectName(name);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    // Needs both labels, so it runs after they are created.
    setLook(glyph, color);
    hide();
}

void NoticeLine::setText(const QString& text) {
    text_->setText(text);
    setVisible(!text.isEmpty());
}

QString NoticeLine::text() const { return text_->text(); }

void NoticeLine::setLook(Glyph glyph, const QColor& color, bool tintText) {
    glyph_ = glyph;
    color_ = color;
    icon_->setPixmap(glyphPixmap(glyph, color, 18, false, devicePixelRatioF()));
    QPalette palette = text_->palette();
    if (tintText) {
        palette.setColor(QPalette::WindowText, color);
    } else {
        // Takes the row's own text colour, not the label's, which may still hold the tint of an
        // earlier call.
        palette.setColor(QPalette::WindowText, this->palette().color(QPalette::WindowText));
    }
    text_->setPalette(palette);
}

}  // namespace telvor
