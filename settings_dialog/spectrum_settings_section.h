// "Spectrum analyzer": the bar graph the encoder draws into the transmitted 1280x720 picture, edited in place
// on the draft's SpectrumSettings, with a live preview of where and how the bars will be drawn (from a fixed
// synthetic spectrum, not from audio).
#pragma once

#include "core/appearance.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace telvor {

class CollapsibleTile;
class RangeSlider;
class SegmentedChoice;
class SliderRow;
class SwitchRow;

// The swatches of the colour row, in display order.
struct SpectrumSwatch {
    const char* name;
    std::uint32_t argb;
};
const std::vector<SpectrumSwatch>& spectrumSwatches();

// 50 Hz, 1.5 kHz, 8.0 kHz, 12 kHz.
QString spectrumHzText(int hz);
// The synthetic level of bar `index` of `bars`, 0.05..1.
double spectrumPreviewLevel(int index, int bars);
// The rectangles of the bar block in picture pixels (1280x720) for normalised settings.
std::vector<QRectF> spectrumPreviewRects(const SpectrumSettings& settings);
// The preview drawn into an image of `size` (16:9), for the widget and for checks.
QImage renderSpectrumPreview(const SpectrumSettings& settings, QSize size);

class SpectrumPreview : public QWidget {
    Q_OBJECT
public:
    SpectrumPreview(const SpectrumSettings& settings, QWidget* parent = nullptr);
    // Repaints only when the settings' JSON text changed since the last paint.
    void refresh();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 9 / 16; }
    QSize sizeHint() const override { return {320, 180}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const SpectrumSettings& settings_;
    std::string painted_;
};

class SpectrumSettingsSection : public QWidget {
    Q_OBJECT
public:
    SpectrumSettingsSection(SpectrumSettings& settings, std::function<void()> onChanged, QWidget* parent = nullptr);

    // Shows the settings' values; every control is disabled unless `enabled`.
    void sync(bool enabled);
    CollapsibleTile* tile() const { return tile_; }
    SpectrumPreview* preview() const { return preview_; }

private:
    void update(const std::function<void(SpectrumSettings&)>& edit);
    SliderRow* intSlider(const QString& name, const QString& label, int minimum, int maximum,
                         int SpectrumSettings::*field);

    SpectrumSettings& settings_;
    std::function<void()> onChanged_;
    CollapsibleTile* tile_ = nullptr;
    SwitchRow* enabled_ = nullptr;
    SpectrumPreview* preview_ = nullptr;
    QComboBox* corner_ = nullptr;
    struct IntRow {
        SliderRow* row;
        int SpectrumSettings::*field;
        QString label;
        QString unit;
        bool segmentOnly;
    };
    std::vector<IntRow> intRows_;
    SegmentedChoice* barStyle_ = nullptr;
    SwitchRow* mirror_ = nullptr;
    std::vector<QPushButton*> swatches_;
    SliderRow* opacity_ = nullptr;
    QLabel* frequencyLabel_ = nullptr;
    RangeSlider* frequencies_ = nullptr;
    SegmentedChoice* scale_ = nullptr;
    SliderRow* sensitivity_ = nullptr;
    SliderRow* smoothing_ = nullptr;
    QPushButton* reset_ = nullptr;
};

}  // namespace telvor
