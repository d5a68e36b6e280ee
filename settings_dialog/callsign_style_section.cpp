/*
 * Builds three labelled dropdowns over one CallsignStyle that the caller owns; only a reference is
 * kept, so the style must outlive the widget. Each entry carries its value's index as item data,
 * which keeps the position in the list apart from the value it stands for. A pick goes into the
 * style first and is then reported through the callback, while sync runs the other way and shows
 * the style in the dropdowns.
 */
#include "settings_dialog/callsign_style_section.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace telvor {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A new pixmap has undefined contents, so it is cleared to transparent before the disc is drawn;
// otherwise the corners around it could show noise.
QIcon swatch(std::uint32_t argb) {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(argb));
    painter.drawEllipse(QRectF(0, 0, 16, 16));
    return QIcon(picture);
}

QComboBox* dropdown(const QString& name, const QString& label, QVBoxLayout* column, QWidget* parent) {
    auto* caption = new QLabel(label, parent);
    caption->setObjectName(name + "-label");
    column->addWidget(caption);
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->setIconSize(QSize(16, 16));
    column->addWidget(combo);
    return combo;
}

}  // namespace

CallsignStyleSection::CallsignStyleSection(CallsignStyle& style, std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent), style_(style), onChanged_(std::move(onChanged)) {
    setObjectName("callsign-style");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(2);
    auto* title = new QLabel("Callsign on video", this);
    title->setObjectName("callsign-style-title");
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    column->addSpacing(8);

    corner_ = dropdown("callsignCorner", "Corner", column, this);
    for (const CallsignCorner corner : CallsignCorner::values()) corner_->addItem(q(corner.label()), corner.index());
    column->addSpacing(12);
    size_ = dropdown("callsignSize", "Text size", column, this);
    for (const CallsignSize size : CallsignSize::values()) size_->addItem(q(size.label()), size.index());
    column->addSpacing(12);
    color_ = dropdown("callsignColor", "Text color", column, this);
    for (const CallsignColor color : CallsignColor::values()) {
        color_->addItem(swatch(color.color()), q(color.label()), color.index());
    }

    // The activated signal comes from the operator's pick and not from setCurrentIndex, so sync
    // does not write back. An index that fromIndex does not know leaves the old value in place.
    // The callback is called unchecked and must be set.
    connect(corner_, &QComboBox::activated, this, [this](int index) {
        style_.corner = CallsignCorner::fromIndex(corner_->itemData(index).toInt()).value_or(style_.corner);
        onChanged_();
    });
    connect(size_, &QComboBox::activated, this, [this](int index) {
        style_.size = CallsignSize::fromIndex(size_->itemData(index).toInt()).value_or(style_.size);
        onChanged_();
    });
    connect(color_, &QComboBox::activated, this, [this](int index) {
        style_.color = CallsignColor::fromIndex(color_->itemData(index).toInt()).value_or(style_.color);
        onChanged_();
    });
    sync(true);
}

// Entries are looked up by item data, not by position; a value without an entry gives -1, which
// leaves that dropdown with nothing selected.
void CallsignStyleSection::sync(bool enabled) {
    const QSignalBlocker a(corner_);
    const QSignalBlocker b(size_);
    const QSignalBlocker c(color_);
    corner_->setCurrentIndex(corner_->findData(style_.corner.index()));
    size_->setCurrentIndex(size_->findData(style_.size.index()));
    color_->setCurrentIndex(color_->findData(style_.color.index()));
    corner_->setEnabled(enabled);
    size_->setEnabled(enabled);
    color_->setEnabled(enabled);
}

}  // namespace telvor
