/*
 * Draws two joined, checkable segments for the fixed channel table and turns a press into a
 * frequency for the callback. sync() sets the highlight by comparing the transmit frequency with
 * the table; a press moves it at once, ahead of the next sync. The selector widget syncs again on
 * the station's changed signal and passes a callback only while the station allows a channel
 * change, and having a callback is what enables the segments.
 */
#include "station/dvb_channel_buttons.h"

#include "station/station_controller.h"
#include "widgets/station_theme.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>

namespace telvor {

DvbChannelButtons::DvbChannelButtons(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dvb-channel-buttons"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (std::size_t i = 0; i < dvbChannels.size(); ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(QStringLiteral("dvb-channel-") + QString::number(i));
        b->setCheckable(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // Three decimals are shown whatever the table holds: 435.25 reads "435.250 MHz" under its
        // label.
        b->setText(QString::fromLatin1(dvbChannels[i].label) + QLatin1Char('\n') +
                   QString::number(dvbChannels[i].frequencyMhz, 'f', 3) + QStringLiteral(" MHz"));
        connect(b, &QToolButton::clicked, this, [this, i] { tapped(int(i)); });
        layout->addWidget(b);
        segments_[i] = b;
    }
    // The unscaled font is kept as the base for applyScale(); scaling the current font instead
    // would compound from one call to the next.
    baseFont_ = font();
    applyScale();
    // No channel lies at 0 MHz and there is no callback yet, so both segments start unselected and
    // disabled.
    sync(0, {});
}

void DvbChannelButtons::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    applyScale();
}

void DvbChannelButtons::applyScale() {
    const StationColors c = stationColors();
    // The selected segment in the theme's secondary container colours; disabled text at 38 %.
    const QColor container = c.primary.darker(260);
    QColor disabledText = c.onSurface;
    disabledText.setAlphaF(0.38);
    // Lengths are rounded to whole pixels but never below 1: at scale 0.1 a padding of 4 would
    // round to 0 and becomes 1.
    const auto scaled = [this](double value) { return QString::number(std::max(1L, std::lround(value * scale_))); };
    QFont type = baseFont_;
    // The point size is -1 for a font set in pixels; such a font is left unscaled.
    if (type.pointSizeF() > 0) type.setPointSizeF(type.pointSizeF() * scale_);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        QToolButton* b = segments_[i];
        b->setMinimumWidth(static_cast<int>(std::lround(96 * scale_)));
        b->setFont(type);
        const QString radius = scaled(16) + QStringLiteral("px;");
        // Only the outer corners are rounded, so the edges where the two segments meet stay
        // square.
        const QString corners = i == 0
                                    ? "border-top-left-radius: " + radius + " border-bottom-left-radius: " + radius
                                    : "border-top-right-radius: " + radius + " border-bottom-right-radius: " + radius;
        // HexArgb keeps the alpha of the disabled text colour, which the plain name() would drop.
        b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: transparent; border: 1px solid %2; "
                                        "padding: %8px %9px; %3 }"
                                        "QToolButton:checked { background: %4; color: %5; }"
                                        "QToolButton:disabled { color: %6; }"
                                        "QToolButton:focus { border-color: %7; }")
                             .arg(c.onSurface.name(), c.outline.name(), corners, container.name(),
                                  c.primary.lighter(130).name(), disabledText.name(QColor::HexArgb), c.primary.name(),
                                  scaled(4), scaled(12)));
    }
}

QSize DvbChannelButtons::wholeSize() const {
    QSize whole(0, 0);
    for (const QToolButton* b : segments_) {
        // The size hint does not take in the minimum width set in applyScale(), so the larger of
        // the two counts. Widths then simply add up, because the layout has no spacing.
        const QSize segment = b->sizeHint().expandedTo(b->minimumSize());
        whole = QSize(whole.width() + segment.width(), std::max(whole.height(), segment.height()));
    }
    const QMargins m = layout()->contentsMargins();
    return whole + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void DvbChannelButtons::sync(double frequencyMhz, OnSelect onSelect) {
    onSelect_ = std::move(onSelect);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const QSignalBlocker block(segments_[i]);
        // An exact comparison works because 435.25 and 437.75 have exact binary forms; 435.3
        // selects neither segment.
        segments_[i]->setChecked(dvbChannels[i].frequencyMhz == frequencyMhz);
        segments_[i]->setEnabled(static_cast<bool>(onSelect_));
    }
}

std::optional<int> DvbChannelButtons::selected() const {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (segments_[i]->isChecked()) return int(i);
    }
    return std::nullopt;
}

// The button has already toggled itself when its click arrives, so isChecked() tells the state
// after the press.
void DvbChannelButtons::tapped(int index) {
    QToolButton* b = segments_[std::size_t(index)];
    if (!b->isChecked()) return;  // the selected one was tapped: the selection is empty now, nothing is chosen
    const QSignalBlocker block(segments_[std::size_t(1 - index)]);
    // The buttons are in no exclusive group, so the other one is cleared by hand. 1 - index names
    // it only while there are exactly two.
    segments_[std::size_t(1 - index)]->setChecked(false);
    if (onSelect_) onSelect_(dvbChannels[std::size_t(index)].frequencyMhz);
}

DvbChannelSelector::DvbChannelSelector(StationController& station, QWidget* parent)
    : QWidget(parent), station_(&station) {
    setObjectName(QStringLiteral("dvb-channel-selector"));
    buttons_ = new DvbChannelButtons(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buttons_);
    connect(&station, &StationController::changed, this, &DvbChannelSelector::sync);
    sync();
}

void DvbChannelSelector::sync() {
    if (!station_) return;
    StationController* s = station_;
    DvbChannelButtons::OnSelect onSelect;
    if (s->dvbChannelsEnabled(s->screenBusy())) {
        // The callback is stored in the buttons and may outlive the station, so it holds a guarded
        // pointer and does nothing once the station is gone.
        QPointer<StationController> self(s);
        onSelect = [self](double mhz) {
            if (self) self->selectDvbChannel(mhz);
        };
    }
    buttons_->sync(s->record().settings.dvbtTx.frequencyMhz(), std::move(onSelect));
}

}  // namespace telvor
