/*
 * Maps a range of doubles onto an integer QSlider and back. The slider's step is the only stored
 * position, so value() returns the step's value and not the number last given to setValue.
 */
#include "widgets/slider_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace telvor {

SliderRow::SliderRow(const QString& name, double minimum, double maximum, int divisions, QWidget* parent,
                     int labelWidth)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), divisions_(std::max(1, divisions)) {
    setObjectName(name + "-row");
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(this);
    label_->setObjectName(name + "-label");
    label_->setTextFormat(Qt::PlainText);
    label_->setFixedWidth(labelWidth);
    row_->addWidget(label_);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(name);
    slider_->setRange(0, divisions_);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    row_->addWidget(slider_, 1);
    connect(slider_, &QSlider::valueChanged, this, [this](int step) {
        // The slider emits inside setValue(), so the flag set around that call tells the program's
        // changes from the operator's.
        if (!syncing_) Q_EMIT valueChanged(stepValue(step));
    });
}

double SliderRow::stepValue(int index) const {
    // Returns the maximum itself, free of rounding error.
    if (index >= divisions_) return maximum_;
    return minimum_ + (maximum_ - minimum_) * index / divisions_;
}

int SliderRow::nearestStep(double value) const {
    if (!std::isfinite(value)) return 0;
    // Ordering the bounds lets a range run downwards, with minimum_ above maximum_.
    const double clamped = std::clamp(value, std::min(minimum_, maximum_), std::max(minimum_, maximum_));
    // For 0..100 in 20 steps, 43 gives 8.6, so step 9, which reads back as 45. NaN and infinities
    // never get here; they show as step 0.
    return static_cast<int>(std::lround((clamped - minimum_) / (maximum_ - minimum_) * divisions_));
}

void SliderRow::setValue(double value) {
    syncing_ = true;
    slider_->setValue(nearestStep(value));
    syncing_ = false;
}

double SliderRow::value() const { return stepValue(slider_->value()); }

void SliderRow::setLabel(const QString& text) {
    if (label_->text() != text) label_->setText(text);
}

void SliderRow::setValueText(const QString& text) { slider_->setToolTip(text); }

void SliderRow::setSliderEnabled(bool enabled) { slider_->setEnabled(enabled); }

void SliderRow::addTrailing(QWidget* widget) {
    widget->setParent(this);
    row_->addWidget(widget);
}

}  // namespace telvor
