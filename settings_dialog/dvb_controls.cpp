/*
 * Builds a two-way port choice and a dB slider, each holding its value beside the Qt widgets that
 * show it. Both report through onChanged only when the widget itself is operated; setValue() and
 * set() update the display without calling it. The selector takes over a clicked port by itself,
 * whereas the slider only reports the new value and leaves its text as it was until set() is
 * called. set() also gives the slider its range, so it has to run before the steps mean anything.
 */
#include "settings_dialog/dvb_controls.h"

#include "core/number_text.h"
#include "services/dialog_wait.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {

// Scales the font the widget has now, so a second call shrinks it again: 10 pt becomes 8.5 pt,
// then 7.225 pt.
void makeSmall(QWidget* widget) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    widget->setFont(font);
}

DvbPortSelector::DvbPortSelector(const QString& key, const QString& label, const QString& prefix, QWidget* parent)
    : QWidget(parent) {
    setObjectName(key);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(label, this);
    makeSmall(caption);
    row->addWidget(caption);
    row->addStretch(1);
    one_ = new QPushButton(prefix + "1", this);
    two_ = new QPushButton(prefix + "2", this);
    one_->setObjectName(key + "-1");
    two_->setObjectName(key + "-2");
    for (auto* segment : {one_, two_}) {
        segment->setCheckable(true);
        row->addWidget(segment);
    }
    // Not an exclusive group: with no stored port neither segment may look selected.
    const auto choose = [this](int port) {
        // A checkable button has already toggled itself when clicked() arrives, so a click on the
        // selected segment has just unchecked it.
        if (value_ == port) {
            setValue(value_);  // the click would leave nothing selected
            return;
        }
        // Stored before the callback runs, so a handler that reads value() gets the new port.
        setValue(port);
        if (onChanged) onChanged(port);
    };
    connect(one_, &QPushButton::clicked, this, [choose] { choose(1); });
    connect(two_, &QPushButton::clicked, this, [choose] { choose(2); });
}

void DvbPortSelector::setValue(std::optional<int> port) {
    value_ = port;
    const QSignalBlocker a(one_), b(two_);
    one_->setChecked(port == 1);
    two_->setChecked(port == 2);
}

DvbGainSlider::DvbGainSlider(const QString& objectName, const QString& label, int divisions, QWidget* parent)
    : QWidget(parent), divisions_(divisions) {
    setObjectName(objectName);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label, this), 1);
    valueText_ = new QLabel(this);
    valueText_->setObjectName(objectName + "-value");
    row->addWidget(valueText_);
    column->addLayout(row);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(objectName + "-slider");
    column->addWidget(slider_);
    connect(slider_, &QSlider::valueChanged, this, [this](int step) {
        // setRange() and setValue() in set() emit valueChanged too; without this check a refresh
        // from code would come back as an operator's change.
        if (syncing_) return;
        const double value = stepValue(step);
        if (onChanged) onChanged(value);
    });
}

// Maps a step linearly onto the range: from -20 to 0 dB in 40 divisions, step 10 gives -20 + 20 *
// 10 / 40 = -15 dB. A slider without steps gives the minimum instead of dividing by zero.
double DvbGainSlider::stepValue(int step) const {
    if (slider_->maximum() == 0) return min_;
    return min_ + (max_ - min_) * step / slider_->maximum();
}

void DvbGainSlider::set(double value, double min, double max, bool enabled) {
    min_ = min;
    // std::clamp below needs a maximum that is not under the minimum.
    max_ = std::max(min, max);
    shown_ = std::clamp(std::isfinite(value) ? value : min_, min_, max_);
    const bool fixed = max_ == min_;
    syncing_ = true;
    slider_->setRange(0, fixed ? 0 : divisions_);
    // The handle goes to the nearest step while shown_ keeps the exact value: 1.3 in 0 to 3 with 6
    // divisions puts it on step 3, worth 1.5, and the text still reads 1.3 dB.
    slider_->setValue(fixed ? 0 : static_cast<int>(std::lround((shown_ - min_) / (max_ - min_) * divisions_)));
    syncing_ = false;
    slider_->setEnabled(enabled && !fixed);
    valueText_->setText(fixedDecimalsText(shown_, 1) + " dB");
}

}  // namespace telvor
