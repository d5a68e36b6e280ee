// The two fixed DVB transmit channels as a two-way selector, so the operator changes channel without the settings
// dialog. A segment is selected only while the transmit frequency is exactly its channel's; at most one is, and
// none may be. DvbChannelSelector joins it to the station controller.
#pragma once

#include <QPointer>
#include <QFont>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QToolButton;

namespace telvor {

class StationController;

struct DvbChannel {
    const char* label;
    double frequencyMhz;
};
inline constexpr std::array<DvbChannel, 2> dvbChannels{{{"LOWER", 435.25}, {"UPPER", 437.75}}};

class DvbChannelButtons : public QWidget {
    Q_OBJECT

public:
    using OnSelect = std::function<void(double frequencyMhz)>;

    explicit DvbChannelButtons(QWidget* parent = nullptr);

    // The current transmit frequency and the selection callback; none shows both segments disabled.
    void sync(double frequencyMhz, OnSelect onSelect);
    // The selected segment: 0, 1 or none.
    std::optional<int> selected() const;
    QToolButton* segment(int index) const { return segments_[std::size_t(index)]; }
    // Drawn at `scale` of its size (a side panel scaled down as a whole).
    void setScale(double scale);
    // The room both segments take at the current scale, also while the buttons are hidden: a hidden widget's
    // layout does not follow its children's sizes, so its size hint may be that of an earlier scale.
    QSize wholeSize() const;

private:
    void tapped(int index);

    void applyScale();

    std::array<QToolButton*, 2> segments_{};
    QFont baseFont_;
    double scale_ = 1;
    OnSelect onSelect_;
};

class DvbChannelSelector : public QWidget {
    Q_OBJECT

public:
    explicit DvbChannelSelector(StationController& station, QWidget* parent = nullptr);
    void sync();
    DvbChannelButtons* buttons() const { return buttons_; }

private:
    QPointer<StationController> station_;
    DvbChannelButtons* buttons_;
};

}  // namespace telvor
