/*
 * Edits the spectrum analyzer settings through a collapsible group of controls and draws a still
 * preview of the result. A control's handler passes its change to update(), which writes it into
 * the settings and calls onChanged_; the controls themselves are refreshed when sync() runs, which
 * reads the settings back into every row and the preview. The bar layout is computed once, in
 * 1280×720 picture units, by spectrumPreviewRects(), and paintPreview() scales it for both the
 * widget and the rendered image.
 */
#include "settings_dialog/spectrum_settings_section.h"

#include "core/number_text.h"
#include "widgets/collapsible_tile.h"
#include "widgets/flow_layout.h"
#include "widgets/glyph_icon.h"
#include "widgets/range_slider.h"
#include "widgets/segmented_choice.h"
#include "widgets/slider_row.h"
#include "widgets/switch_row.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {
namespace {

constexpr double pictureWidth = 1280.0;
constexpr double pictureHeight = 720.0;
const QColor previewBackground = QColor::fromRgba(0xFF09131D);
const QColor faintWhite = QColor(255, 255, 255, 61);  // 24 %

// The length is passed on because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString lowerCorner(SpectrumCorner corner) { return q(corner.label()).toLower(); }

// A round colour swatch; selected ones carry a thick outline in the highlight colour.
class Swatch : public QPushButton {
public:
    Swatch(const SpectrumSwatch& swatch, QWidget* parent) : QPushButton(parent), argb_(swatch.argb) {
        setObjectName(QStringLiteral("spectrum-color-") + QString::fromLatin1(swatch.name).toLower());
        setToolTip(QString::fromLatin1(swatch.name));
        setFixedSize(26, 26);
        // A click flips the button's own checked state before the handler runs. sync() then sets
        // it from the stored colour, which checks a swatch again when it was clicked while already
        // selected.
        setCheckable(true);
        // Otherwise Qt could make the swatch the button that Return presses in the dialog.
        setAutoDefault(false);
        setFocusPolicy(Qt::StrongFocus);
    }
    std::uint32_t argb() const { return argb_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill = QColor::fromRgba(argb_);
        painter.setBrush(isEnabled() ? fill : fill.darker(160));
        if (isChecked()) {
            // A pen is centred on its path, so the ellipse is inset by half the pen width. With 3
            // px in a 26 px button it runs from 1.5 to 24.5 and the outline fills 0 to 26 without
            // being cut; the 1 px pen below needs 0.5.
            painter.setPen(QPen(palette().color(QPalette::Highlight), 3));
            painter.drawEllipse(QRectF(1.5, 1.5, width() - 3, height() - 3));
        } else {
            painter.setPen(QPen(faintWhite, 1));
            painter.drawEllipse(QRectF(0.5, 0.5, width() - 1, height() - 1));
        }
    }

private:
    std::uint32_t argb_;
};

QString percent(double fraction) { return QString::number(std::lround(fraction * 100)) + "%"; }

}  // namespace

// The list is built on the first call and the returned reference stays valid afterwards. Entries
// must be fully opaque, because sync() compares them with the stored colour after forcing its
// alpha to 0xFF.
const std::vector<SpectrumSwatch>& spectrumSwatches() {
    static const std::vector<SpectrumSwatch> swatches{
        {"White", 0xFFFFFFFF},  {"Green", 0xFF49DCB1}, {"Cyan", 0xFF40C4FF},    {"Yellow", 0xFFFFD740},
        {"Orange", 0xFFFF9100}, {"Red", 0xFFFF5252},   {"Magenta", 0xFFE040FB},
    };
    return swatches;
}

// One decimal from 1000 up to 9999 Hz and none above: 440 gives "440 Hz", 1500 gives "1.5 kHz" and
// 12000 gives "12 kHz".
QString spectrumHzText(int hz) {
    if (hz < 1000) return QString::number(hz) + " Hz";
    const double khz = hz / 1000.0;
    return fixedDecimalsText(khz, hz < 10000 ? 1 : 0) + " kHz";
}

// A fixed shape that needs no audio: a falling curve plus a bump centred at 45 % of the width. The
// first bar is about 0.85 high and the bump peaks near 0.67; the last would be about 0.04 and is
// raised to 0.05 so that it stays visible. The divisor is at least 1, so a single bar does not
// divide by zero.
double spectrumPreviewLevel(int index, int bars) {
    const double d = static_cast<double>(index) / std::max(bars - 1, 1);
    const double bump = (d - 0.45) / 0.12;
    const double level = 0.85 * std::exp(-3 * d) + 0.45 * std::exp(-(bump * bump));
    return std::clamp(level, 0.05, 1.0);
}

// Returns the bars in picture units, with the offsets measured inward from the chosen corner. Four
// bars 10 wide with a gap of 2 span 4 × 12 - 2 = 46, as the last bar has no gap after it; at a
// right corner with offset 20 they start at 1280 - 46 - 20 = 1214.
std::vector<QRectF> spectrumPreviewRects(const SpectrumSettings& s) {
    std::vector<QRectF> rects;
    const double w = s.bars * (s.barWidth + s.barGap) - s.barGap;
    const double h = s.renderedHeight();
    const bool right = s.corner == SpectrumCorner::topRight || s.corner == SpectrumCorner::bottomRight;
    const bool bottom = s.corner == SpectrumCorner::bottomLeft || s.corner == SpectrumCorner::bottomRight;
    const double x0 = right ? pictureWidth - w - s.offsetX : s.offsetX;
    const double y0 = bottom ? pictureHeight - h - s.offsetY : s.offsetY;
    // The segment loop advances by this pitch and ends only if it is positive; the sliders give at
    // least 1 + 1 = 2.
    const double pitch = s.segmentHeight + s.segmentGap;

    // Here base is the edge the bar grows from: its bottom when upward, its top otherwise.
    auto bar = [&](double x, double base, double height, bool upward) {
        if (!s.segmented) {
            rects.emplace_back(x, upward ? base - height : base, s.barWidth, height);
            return;
        }
        // Rounds the bar to the nearest whole number of segments. With segments of 6, a gap of 2
        // and a height of 20, k runs while (k + 0.5) × 8 < 22, giving three segments that cover
        // 22. A height of 1 gives none.
        for (int k = 0; (k + 0.5) * pitch < height + s.segmentGap; ++k) {
            const double top = upward ? base - k * pitch - s.segmentHeight : base + k * pitch;
            rects.emplace_back(x, top, s.barWidth, s.segmentHeight);
        }
    };
    for (int i = 0; i < s.bars; ++i) {
        const double level = spectrumPreviewLevel(i, s.bars);
        const double x = x0 + i * (s.barWidth + s.barGap);
        // Each half gets half the level, so a mirrored bar is as tall in total as a plain one.
        if (s.mirror) {
            const double base = y0 + h / 2;
            bar(x, base, level * h / 2, true);
            bar(x, base, level * h / 2, false);
        } else {
            bar(x, y0 + h, level * h, true);
        }
    }
    return rects;
}

namespace {

void paintPreview(QPainter& painter, const SpectrumSettings& settings, QSizeF box) {
    painter.fillRect(QRectF(QPointF(0, 0), box), previewBackground);
    if (!settings.enabled) {
        painter.setPen(QColor(255, 255, 255, 97));  // 38 %
        QFont font = painter.font();
        font.setPixelSize(12);
        painter.setFont(font);
        painter.drawText(QRectF(QPointF(0, 0), box), Qt::AlignCenter, "Spectrum analyzer off");
    } else {
        painter.save();
        // One scale taken from the width serves both axes, so the picture fills the box exactly
        // only at 16:9. A box 320 wide gives 0.25.
        const double scale = box.width() / pictureWidth;
        painter.scale(scale, scale);
        // fromRgba() keeps the alpha byte, which carries the opacity; the QColor constructor
        // taking a QRgb would ignore it.
        const QColor color = QColor::fromRgba(static_cast<QRgb>(settings.color & 0xFFFFFFFF));
        for (const QRectF& rect : spectrumPreviewRects(settings)) painter.fillRect(rect, color);
        // Back to box units, so the frame below is one unit wide whatever the picture scale.
        painter.restore();
    }
    painter.setPen(QPen(faintWhite, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(0.5, 0.5, box.width() - 1, box.height() - 1));
}

}  // namespace

QImage renderSpectrumPreview(const SpectrumSettings& settings, QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels until it is filled.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintPreview(painter, settings.normalized(), QSizeF(size));
    return image;
}

SpectrumPreview::SpectrumPreview(const SpectrumSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    setObjectName("spectrum-preview");
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Asks for a repaint only when the normalized settings differ from those last painted, so sync()
// can call it after edits that do not alter them.
void SpectrumPreview::refresh() {
    if (settings_.normalized().encode() != painted_) update();
}

void SpectrumPreview::paintEvent(QPaintEvent*) {
    const SpectrumSettings normalized = settings_.normalized();
    // Recorded at paint time, so refresh() compares with what is really on screen.
    painted_ = normalized.encode();
    QPainter painter(this);
    // The box keeps 16:9 inside whatever height the layout gave.
    const double w = std::min<double>(width(), height() * 16.0 / 9.0);
    // Centres the box sideways and keeps it at the top: in 640×300 it is 533.3 wide and starts at
    // about 53.3.
    painter.translate((width() - w) / 2, 0);
    paintPreview(painter, normalized, QSizeF(w, w * 9 / 16));
}

// Builds the rows in display order and connects them to update(). The rows get their values and
// texts from the sync() call at the end, so it must stay after the last control is created.
SpectrumSettingsSection::SpectrumSettingsSection(SpectrumSettings& settings, std::function<void()> onChanged,
                                                 QWidget* parent)
    : QWidget(parent), settings_(settings), onChanged_(std::move(onChanged)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    tile_ = new CollapsibleTile("spectrum-settings", "Spectrum analyzer", this);
    outer->addWidget(tile_);
    QVBoxLayout* body = tile_->body();
    QWidget* host = tile_->bodyWidget();

    enabled_ = new SwitchRow("spectrum-enabled", "Show audio bars in the broadcast",
                             "Drawn by the encoder from the transmitted audio, while transmitting only. Applies on "
                             "next PTT.",
                             host);
    body->addWidget(enabled_);
    connect(enabled_, &SwitchRow::toggled, this, [this](bool on) { update([on](auto& s) { s.enabled = on; }); });

    preview_ = new SpectrumPreview(settings_, host);
    body->addWidget(preview_);
    body->addSpacing(8);

    auto* cornerLabel = new QLabel("Position", host);
    cornerLabel->setObjectName("spectrum-position-label");
    body->addWidget(cornerLabel);
    corner_ = new QComboBox(host);
    corner_->setObjectName("spectrum-position");
    for (const SpectrumCorner corner : SpectrumCorner::values()) corner_->addItem(q(corner.label()), corner.index());
    body->addWidget(corner_);
    // activated() is sent for the operator's choice but not for setCurrentIndex(), so sync() does
    // not come back as an edit. The corner is looked up by item data rather than by row, and an
    // unknown index is ignored.
    connect(corner_, &QComboBox::activated, this, [this](int index) {
        const auto corner = SpectrumCorner::fromIndex(corner_->itemData(index).toInt());
        if (corner) update([corner](auto& s) { s.corner = *corner; });
    });

    body->addWidget(intSlider("spectrum-offset-x", "Offset X", 0, 400, &SpectrumSettings::offsetX));
    body->addWidget(intSlider("spectrum-offset-y", "Offset Y", 0, 400, &SpectrumSettings::offsetY));
    body->addWidget(intSlider("spectrum-bars", "Bars", 4, 64, &SpectrumSettings::bars));
    // This is a count, not a length, so the "px" set by intSlider() is removed. back() means the
    // row just added, so such lines must directly follow their intSlider() call.
    intRows_.back().unit = "";
    body->addWidget(intSlider("spectrum-bar-width", "Bar width", 1, 40, &SpectrumSettings::barWidth));
    body->addWidget(intSlider("spectrum-bar-gap", "Bar gap", 0, 20, &SpectrumSettings::barGap));
    body->addWidget(intSlider("spectrum-height", "Height", 16, 360, &SpectrumSettings::height));

    // A row with a 150 px label and a two-way choice.
    auto choiceRow = [&](const QString& name, const QString& label, const QString& first, const QString& second) {
        auto* row = new QHBoxLayout;
        auto* caption = new QLabel(label, host);
        caption->setObjectName(name + "-label");
        caption->setFixedWidth(150);
        row->addWidget(caption);
        auto* choice = new SegmentedChoice(name, first, second, host);
        row->addWidget(choice, 1);
        body->addLayout(row);
        return choice;
    };
    barStyle_ = choiceRow("spectrum-bar-style", "Bar style", "Solid", "Segmented");
    connect(barStyle_, &SegmentedChoice::chosen, this,
            [this](int index) { update([index](auto& s) { s.segmented = index == 1; }); });

    body->addWidget(intSlider("spectrum-segment-height", "Segment height", 1, 20, &SpectrumSettings::segmentHeight));
    // sync() disables this slider while the bars are solid.
    intRows_.back().segmentOnly = true;
    body->addWidget(intSlider("spectrum-segment-gap", "Segment gap", 1, 10, &SpectrumSettings::segmentGap));
    intRows_.back().segmentOnly = true;

    mirror_ = new SwitchRow("spectrum-mirror", "Mirror (grow from the centre)", {}, host);
    body->addWidget(mirror_);
    connect(mirror_, &SwitchRow::toggled, this, [this](bool on) { update([on](auto& s) { s.mirror = on; }); });

    {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel("Colour", host);
        label->setObjectName("spectrum-color-label");
        label->setFixedWidth(150);
        row->addWidget(label, 0, Qt::AlignTop);
        auto* swatchBox = new QWidget(host);
        swatchBox->setObjectName("spectrum-colors");
        auto* flow = new FlowLayout(swatchBox, 6, 6);
        for (const SpectrumSwatch& swatch : spectrumSwatches()) {
            auto* button = new Swatch(swatch, swatchBox);
            flow->addWidget(button);
            swatches_.push_back(button);
            // Drops the swatch's alpha so that a new colour keeps the current opacity: 0x80FFFFFF
            // with Green becomes 0x8049DCB1.
            const std::uint32_t rgb = swatch.argb & 0x00FFFFFF;
            connect(button, &QPushButton::clicked, this,
                    [this, rgb] { update([rgb](auto& s) { s.color = (s.color & 0xFF000000) | rgb; }); });
        }
        row->addWidget(swatchBox, 1);
        body->addLayout(row);
    }

    opacity_ = new SliderRow("spectrum-opacity", 0.1, 1.0, 18, host);
    body->addWidget(opacity_);
    connect(opacity_, &SliderRow::valueChanged, this, [this](double value) {
        // A 64-bit value is needed because an alpha of 128 or more shifted left by 24 does not fit
        // a positive int. An opacity of 0.5 becomes 128, which sync() shows as 50%.
        const auto alpha = static_cast<std::int64_t>(std::lround(value * 255));
        update([alpha](auto& s) { s.color = (alpha << 24) | (s.color & 0x00FFFFFF); });
    });

    {
        auto* row = new QHBoxLayout;
        frequencyLabel_ = new QLabel(host);
        frequencyLabel_->setObjectName("spectrum-frequencies-label");
        frequencyLabel_->setFixedWidth(150);
        // "Frequencies 50 Hz - 8.0 kHz" is wider than the label: it wraps rather than being cut.
        frequencyLabel_->setWordWrap(true);
        row->addWidget(frequencyLabel_);
        frequencies_ = new RangeSlider("spectrum-frequencies", 60, host);
        row->addWidget(frequencies_, 1);
        body->addLayout(row);
        // The 60 steps are even on a logarithmic axis from 20 Hz to 20 kHz, each about 12 % above
        // the last: step 20 is 200 Hz and step 40 is 2000 Hz.
        connect(frequencies_, &RangeSlider::stepsChanged, this, [this](int start, int end) {
            const double lo = std::log10(20.0);
            const double step = (std::log10(20000.0) - lo) / 60;
            const auto min = static_cast<int>(std::lround(std::pow(10.0, lo + start * step)));
            const auto max = static_cast<int>(std::lround(std::pow(10.0, lo + end * step)));
            // A range under 10 Hz is refused. From step 0 (20 Hz), an end at step 3 (28 Hz) is too
            // close, while step 4 (32 Hz) is accepted.
            if (max - min >= 10) {
                update([min, max](auto& s) {
                    s.minHz = min;
                    s.maxHz = max;
                });
            } else {
                onChanged_();  // the handles go back to the stored values
            }
        });
    }

    scale_ = choiceRow("spectrum-scale", "Frequency scale", "Logarithmic", "Linear");
    // Index 0 is the true value here, the reverse of the bar style above.
    connect(scale_, &SegmentedChoice::chosen, this,
            [this](int index) { update([index](auto& s) { s.logScale = index == 0; }); });

    sensitivity_ = new SliderRow("spectrum-sensitivity", 0, 40, 40, host);
    body->addWidget(sensitivity_);
    connect(sensitivity_, &SliderRow::valueChanged, this,
            [this](double value) { update([value](auto& s) { s.sensitivityDb = value; }); });
    smoothing_ = new SliderRow("spectrum-smoothing", 0, 0.95, 19, host);
    body->addWidget(smoothing_);
    connect(smoothing_, &SliderRow::valueChanged, this,
            [this](double value) { update([value](auto& s) { s.smoothing = value; }); });

    {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        reset_ = new QPushButton(glyphIcon(Glyph::restart), "Reset spectrum defaults", host);
        reset_->setObjectName("spectrum-reset");
        reset_->setAutoDefault(false);
        row->addWidget(reset_);
        body->addLayout(row);
        connect(reset_, &QPushButton::clicked, this, [this] {
            // The on/off switch is carried over, so a reset restores the look without turning the
            // analyzer on or off.
            update([](SpectrumSettings& s) {
                SpectrumSettings defaults;
                defaults.enabled = s.enabled;
                s.assign(defaults);
            });
        });
    }
    sync(true);
}

// Makes a slider with one step per whole number and registers it in intRows_, where sync() finds
// it. The member pointer lets one handler and one loop serve the integer fields. tile_ must exist
// before the first call.
SliderRow* SpectrumSettingsSection::intSlider(const QString& name, const QString& label, int minimum, int maximum,
                                              int SpectrumSettings::*field) {
    auto* row = new SliderRow(name, minimum, maximum, maximum - minimum, tile_->bodyWidget());
    intRows_.push_back({row, field, label, "px", false});
    connect(row, &SliderRow::valueChanged, this, [this, field](double value) {
        const int whole = static_cast<int>(std::lround(value));
        update([field, whole](SpectrumSettings& s) { s.*field = whole; });
    });
    return row;
}

// The edit comes first, so onChanged_ already sees the new value. onChanged_ must hold a function,
// as it is called without a test. Values are not normalized here; the preview and the save do that
// on copies.
void SpectrumSettingsSection::update(const std::function<void(SpectrumSettings&)>& edit) {
    edit(settings_);
    onChanged_();
}

// The argument tells whether editing is allowed at the moment. The on/off switch and the reset
// button depend on it alone, so the analyzer can be turned on again; the other controls also need
// the analyzer to be on.
void SpectrumSettingsSection::sync(bool enabled) {
    const bool on = settings_.enabled;
    const bool active = enabled && on;
    tile_->setSubtitle(on ? "On: " + QString::number(settings_.bars) + " bars, " + lowerCorner(settings_.corner)
                          : QStringLiteral("Off"));
    enabled_->setChecked(on);
    enabled_->setSwitchEnabled(enabled);
    preview_->refresh();
    {
        const QSignalBlocker block(corner_);
        corner_->setCurrentIndex(corner_->findData(settings_.corner.index()));
        corner_->setProperty("identityKey", q(settings_.corner.name()));
        corner_->setEnabled(active);
    }
    for (const IntRow& r : intRows_) {
        const int value = settings_.*(r.field);
        const QString text = r.unit.isEmpty() ? QString::number(value) : QString::number(value) + " " + r.unit;
        r.row->setLabel(r.label + " " + text);
        r.row->setValue(value);
        r.row->setValueText(text);
        r.row->setSliderEnabled(active && (!r.segmentOnly || settings_.segmented));
    }
    barStyle_->setSelected(settings_.segmented ? 1 : 0);
    barStyle_->setEnabled(active);
    mirror_->setChecked(settings_.mirror);
    mirror_->setSwitchEnabled(active);
    // Alpha is forced to 0xFF so that opacity does not affect the match: 0x8049DCB1 still selects
    // Green. A colour outside the list selects no swatch.
    const std::uint32_t opaque = static_cast<std::uint32_t>(settings_.color & 0xFFFFFFFF) | 0xFF000000u;
    for (QPushButton* button : swatches_) {
        // The cast holds because the constructor puts nothing but Swatch objects into swatches_.
        auto* swatch = static_cast<Swatch*>(button);
        const QSignalBlocker block(button);
        button->setChecked(swatch->argb() == opaque);
        button->setEnabled(active);
        button->update();
    }
    const double alpha = ((settings_.color >> 24) & 0xFF) / 255.0;
    opacity_->setLabel("Opacity " + percent(alpha));
    opacity_->setValue(alpha);
    opacity_->setValueText(percent(alpha));
    opacity_->setSliderEnabled(active);

    const QString range = spectrumHzText(settings_.minHz) + " - " + spectrumHzText(settings_.maxHz);
    frequencyLabel_->setText("Frequencies " + range);
    {
        // The inverse of the stepsChanged handler in the constructor; limits and step count must
        // agree in both. 200 Hz gives (2.301 - 1.301) / 0.05 = step 20.
        const double lo = std::log10(20.0);
        const double step = (std::log10(20000.0) - lo) / 60;
        auto toStep = [&](int hz) {
            // Raising hz to at least 1 keeps the logarithm finite for zero or negative values, and
            // the clamp keeps the step within 0 to 60.
            const double at = std::clamp(std::log10(std::max(1, hz)), lo, std::log10(20000.0));
            return static_cast<int>(std::lround((at - lo) / step));
        };
        // Blocked so that moving the handles cannot write rounded values back: 1000 Hz lies
        // nearest to step 34, which would be stored as 1002 Hz. The label and tooltip use the
        // exact settings.
        const QSignalBlocker block(frequencies_);
        frequencies_->setSteps(toStep(settings_.minHz), toStep(settings_.maxHz));
        frequencies_->setToolTip(range);
        frequencies_->setEnabled(active);
    }
    scale_->setSelected(settings_.logScale ? 0 : 1);
    scale_->setEnabled(active);

    const QString sensitivity = "+" + QString::number(std::lround(settings_.sensitivityDb)) + " dB";
    sensitivity_->setLabel("Sensitivity " + sensitivity);
    sensitivity_->setValue(settings_.sensitivityDb);
    sensitivity_->setValueText(sensitivity);
    sensitivity_->setSliderEnabled(active);
    smoothing_->setLabel("Smoothing " + percent(settings_.smoothing));
    smoothing_->setValue(settings_.smoothing);
    smoothing_->setValueText(percent(settings_.smoothing));
    smoothing_->setSliderEnabled(active);
    reset_->setEnabled(enabled);
}

}  // namespace telvor
