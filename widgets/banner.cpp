#include "widgets/banner.h"

#include "widgets/glyph_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace telvor {

Banner::Banner(QWidget* parent) : QFrame(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setObjectName("bannerIcon");
    text_ = new QLabel(this);
    text_->setObjectName("bannerText");
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    set(QString(), false);
}

QColor Banner::color() const { return error_ ? QColor(0xFFEF5350) : QColor(0xFFFFB300); }

void Banner::set(const QString& text, bool error) {
    const bool restyle = error != error_ || icon_->pixmap().isNull();
    error_ = error;
    text_->setText(text);
    if (restyle) {
        icon_->setPixmap(glyphPixmap(error ? Glyph::error : Glyph::info, color(), 18, false, devicePixelRatioF()));
        update();
    }
}

QString Banner::text() const { return text_->text(); }

void Banner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = color();
    tint.setAlphaF(0.14f);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace telvor
