// The dialog's device rows: the "Speaker" picker and its volume, the "Camera" and "Microphone" pickers, the
// microphone's gain and "Refresh devices". All values are the draft's; only the volume reaches the receive
// player at once, as a preview.
#pragma once

#include "settings_dialog/settings_dialog_state.h"

#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QPushButton;
class QToolButton;

namespace telvor {

class NoticeLine;
class SliderRow;

class DeviceControls : public QWidget {
    Q_OBJECT
public:
    DeviceControls(SettingsDialogState& state, std::function<void(double)> previewVolume,
                   std::function<void()> onChanged, std::function<void()> onRefresh, QWidget* parent = nullptr);

    void sync();

    // "Mic gain +0.0 dB" and the like: "+" for 0 and above, one decimal.
    static QString gainText(double gainDb);
    // The draft's gain of the chosen microphone, 0 when none is stored, clamped to -20..20.
    static double currentGain(const SettingsDialogState& state);

private:
    void syncSpeaker();
    void syncPicker(QComboBox* picker, const QString& label, const std::vector<CaptureDevice>& devices,
                    const QString& current, const QString& emptyText);
    void setVolume(double volume);

    SettingsDialogState& state_;
    std::function<void(double)> previewVolume_;
    std::function<void()> onChanged_;
    QComboBox* speaker_ = nullptr;
    SliderRow* volume_ = nullptr;
    QToolButton* volumeReset_ = nullptr;
    QComboBox* camera_ = nullptr;
    QComboBox* microphone_ = nullptr;
    NoticeLine* microphoneNeeded_ = nullptr;
    SliderRow* gain_ = nullptr;
    QToolButton* gainReset_ = nullptr;
    QPushButton* refresh_ = nullptr;
};

}  // namespace telvor
