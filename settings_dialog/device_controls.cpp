/*
 * Keeps a column of device pickers and sliders in step with the settings draft. A handler writes
 * its value into the shared state and calls the change callback; it does not redraw anything
 * itself, so the owner has to answer by calling sync. sync then sets every control from the state,
 * including which ones are enabled. The device lists are also read from the state, and the refresh
 * button merely calls the owner's callback.
 */
#include "settings_dialog/device_controls.h"

#include "core/number_text.h"
#include "widgets/glyph_icon.h"
#include "widgets/notice_line.h"
#include "widgets/slider_row.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {
namespace {

using Items = std::vector<std::pair<QString, QString>>;  // (text, value)

// The width follows a fixed minimum of 20 characters instead of the longest entry, so a long
// device name cannot stretch the dialog; in the open list such a name is cut at its right end.
QComboBox* picker(const QString& name, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(20);
    combo->view()->setTextElideMode(Qt::ElideRight);
    return combo;
}

// The row and caption names are derived from the control's object name, so the control must be
// named before it comes here. The bottom margin of 12 separates the rows, as the outer column has
// no spacing of its own.
QWidget* labelled(const QString& label, QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(control->objectName() + "-row");
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(2);
    auto* caption = new QLabel(label, row);
    caption->setObjectName(control->objectName() + "-label");
    column->addWidget(caption);
    control->setParent(row);
    column->addWidget(control);
    return row;
}

// Refills the picker when its identity key changed; the items are only rebuilt then, so a
// picker the operator is looking at keeps its state while nothing it shows changed.
void fill(QComboBox* combo, const QString& key, const Items& items) {
    // The count is compared as well, so a list that grew or shrank under an unchanged key is still
    // refilled. Clearing drops the selection, which is why the callers select again after filling.
    if (combo->property("identityKey").toString() == key && combo->count() == static_cast<int>(items.size())) return;
    combo->clear();
    for (const auto& [text, value] : items) combo->addItem(text, value);
    combo->setProperty("identityKey", key);
}

// No value and an empty value differ: an empty string is looked up like any other and finds
// "System default" in the speaker list, while no value gives -1 and lets the placeholder text
// show. A value that is not in the list also ends at -1.
void select(QComboBox* combo, const std::optional<QString>& value) {
    combo->setCurrentIndex(value ? combo->findData(*value) : -1);
}

QToolButton* resetButton(const QString& name, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(glyphIcon(Glyph::restart));
    button->setToolTip(tip);
    return button;
}

}  // namespace

// The plus sign is added by hand because the number's own text brings a sign only when negative:
// 2.5 gives "+2.5 dB".
QString DeviceControls::gainText(double gainDb) {
    return (gainDb >= 0 ? QStringLiteral("+") : QString()) + fixedDecimalsText(gainDb, 1) + QStringLiteral(" dB");
}

// Gains are stored per microphone under its trimmed id. The finite check must come before the
// clamp, since a NaN would pass through std::clamp unchanged. A stored 35 reads as 20 and an
// infinite value as 0; the stored entry itself is not altered.
double DeviceControls::currentGain(const SettingsDialogState& state) {
    const auto it = state.gains.find(state.mic.trimmed().toStdString());
    const double gain = it == state.gains.end() ? 0.0 : it->second;
    if (!std::isfinite(gain)) return 0.0;
    return std::clamp(gain, -20.0, 20.0);
}

// The state is held by reference and must outlive this widget. The preview callback may be empty,
// but the change and refresh callbacks are called without a check.
DeviceControls::DeviceControls(SettingsDialogState& state, std::function<void(double)> previewVolume,
                               std::function<void()> onChanged, std::function<void()> onRefresh, QWidget* parent)
    : QWidget(parent), state_(state), previewVolume_(std::move(previewVolume)), onChanged_(std::move(onChanged)) {
    setObjectName("device-controls");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    speaker_ = picker("speaker", this);
    column->addWidget(labelled("Speaker", speaker_, this));
    connect(speaker_, &QComboBox::activated, this, [this](int index) {
        state_.speaker = speaker_->itemData(index).toString();
        onChanged_();
    });

    volume_ = new SliderRow("speaker-volume", 0, 100, 20, this);
    volumeReset_ = resetButton("speaker-volume-reset", "Reset volume to 100%", volume_);
    volume_->addTrailing(volumeReset_);
    volume_->setContentsMargins(0, 0, 0, 12);
    column->addWidget(volume_);
    connect(volume_, &SliderRow::valueChanged, this, [this](double value) { setVolume(value); });
    // The reset takes the same path as the slider, so the preview hears it too.
    connect(volumeReset_, &QToolButton::clicked, this, [this] { setVolume(100.0); });

    camera_ = picker("camera", this);
    column->addWidget(labelled("Camera", camera_, this));
    connect(camera_, &QComboBox::activated, this, [this](int index) {
        state_.camera = camera_->itemData(index).toString();
        onChanged_();
    });
    microphone_ = picker("microphone", this);
    QWidget* microphoneRow = labelled("Microphone", microphone_, this);
    microphoneNeeded_ = new NoticeLine(Glyph::warning, warningColor(), "microphone-needed", microphoneRow);
    // Between the picker and the row's own space below it.
    static_cast<QVBoxLayout*>(microphoneRow->layout())->addWidget(microphoneNeeded_);
    column->addWidget(microphoneRow);
    connect(microphone_, &QComboBox::activated, this, [this](int index) {
        state_.mic = microphone_->itemData(index).toString();
        onChanged_();
    });

    gain_ = new SliderRow("mic-gain", -20, 20, 80, this);
    gainReset_ = resetButton("mic-gain-reset", "Reset gain to 0 dB", gain_);
    gain_->addTrailing(gainReset_);
    gain_->setContentsMargins(0, 0, 0, 12);
    column->addWidget(gain_);
    // With no microphone chosen there is no key to store a gain under, so the movement is dropped.
    // The key is trimmed exactly as in currentGain; otherwise the value would not be found again.
    connect(gain_, &SliderRow::valueChanged, this, [this](double value) {
        const std::string key = state_.mic.trimmed().toStdString();
        if (key.empty()) return;
        state_.gains[key] = value;
        onChanged_();
    });
    // The entry is erased instead of set to 0, as currentGain already reads a missing entry as 0.
    connect(gainReset_, &QToolButton::clicked, this, [this] {
        state_.gains.erase(state_.mic.trimmed().toStdString());
        onChanged_();
    });

    auto* refreshRow = new QHBoxLayout;
    refreshRow->addStretch(1);
    refresh_ = new QPushButton(glyphIcon(Glyph::refresh), "Refresh devices", this);
    refresh_->setObjectName("refresh-devices");
    refreshRow->addWidget(refresh_);
    column->addLayout(refreshRow);
    connect(refresh_, &QPushButton::clicked, this, [onRefresh = std::move(onRefresh)] { onRefresh(); });

    sync();
}

void DeviceControls::setVolume(double volume) {
    state_.speakerVolume = volume;
    if (previewVolume_) previewVolume_(volume);
    onChanged_();
}

// A chosen speaker that is not among the found ones is appended, so the choice stays visible. With
// A and B found and C chosen, the list reads "System default", A, B, "C (not connected)".
void DeviceControls::syncSpeaker() {
    std::vector<QString> names = state_.speakers;
    const bool listed = std::find(names.begin(), names.end(), state_.speaker) != names.end();
    if (!state_.speaker.isEmpty() && !listed) names.push_back(state_.speaker);
    Items items{{QStringLiteral("System default"), QString()}};
    for (const QString& name : names) {
        const bool connected = std::find(state_.speakers.begin(), state_.speakers.end(), name) != state_.speakers.end();
        items.emplace_back(connected ? name : name + " (not connected)", name);
    }
    fill(speaker_, "speaker-" + QString::number(names.size()), items);
    select(speaker_, state_.speaker);
}

// The key holds the scan generation and the current id, so the list is rebuilt after a new scan
// and after another choice. The latter also removes a "(not connected)" entry once something else
// is chosen. The hint is visible only while nothing is selected.
void DeviceControls::syncPicker(QComboBox* combo, const QString& label, const std::vector<CaptureDevice>& devices,
                                const QString& current, const QString& emptyText) {
    Items items;
    bool known = false;
    for (const CaptureDevice& device : devices) {
        items.emplace_back(device.label, device.id);
        known = known || device.id == current;
    }
    if (!current.isEmpty() && !known) items.emplace_back(current + " (not connected)", current);
    fill(combo, label + "-" + QString::number(state_.deviceScanGeneration) + "-" + current, items);
    // "No microphone found" only when none was: with devices listed and none chosen the hint asks for a choice.
    const QString hint = state_.scanningDevices ? QStringLiteral("Searching for devices...")
                         : devices.empty()      ? emptyText
                                                : QStringLiteral("Select a %1").arg(label.toLower());
    combo->setPlaceholderText(hint);
    select(combo, current.isEmpty() ? std::nullopt : std::optional<QString>(current));
}

void DeviceControls::sync() {
    const bool editable = !state_.saving;
    {
        const QSignalBlocker block(speaker_);
        syncSpeaker();
        speaker_->setEnabled(editable);
    }

    const double volume = state_.speakerVolume;
    volume_->setLabel("Speaker volume " + QString::number(std::lround(volume)) + "%");
    volume_->setValue(volume);
    volume_->setValueText(QString::number(std::lround(volume)) + "%");
    volume_->setSliderEnabled(editable);
    // The reset compares the exact volume, not the rounded one shown: at 99.6 the label says 100%
    // and the button is still enabled.
    volumeReset_->setEnabled(editable && volume != 100.0);

    {
        const QSignalBlocker blockCamera(camera_);
        const QSignalBlocker blockMicrophone(microphone_);
        syncPicker(camera_, "Camera", state_.cameras, state_.camera, "No camera found");
        syncPicker(microphone_, "Microphone", state_.microphones, state_.mic, "No microphone found");
        camera_->setEnabled(editable);
        microphone_->setEnabled(editable);
    }
    // Without a microphone: that there is nothing to choose, or (opened for a transmission) that one is needed.
    QString needed;
    // An id of blanks counts as no microphone. During a scan the line stays empty, because an
    // empty list then does not yet mean that nothing was found.
    if (state_.mic.trimmed().isEmpty() && !state_.scanningDevices) {
        if (state_.microphones.empty()) {
            needed = QStringLiteral("No microphone or sound server was found.");
        } else if (state_.markNeeded) {
            needed = QStringLiteral("Needed to transmit.");
        }
    }
    microphoneNeeded_->setText(needed);

    // Without a microphone the lookup uses the empty key, under which the slider handler stores
    // nothing. The slider needs a chosen microphone, and the reset needs a gain other than 0.
    const double gain = currentGain(state_);
    const bool hasMic = !state_.mic.trimmed().isEmpty();
    gain_->setLabel("Mic gain " + gainText(gain));
    gain_->setValue(gain);
    gain_->setValueText(gainText(gain));
    gain_->setSliderEnabled(editable && hasMic);
    gainReset_->setEnabled(editable && gain != 0.0);

    // A second scan cannot be requested from here while one is running.
    refresh_->setEnabled(editable && !state_.scanningDevices);
}

}  // namespace telvor
