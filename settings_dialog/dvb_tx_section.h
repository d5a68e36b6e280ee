// The transmitter section of the DVB board block: the DVB-T transmit parameters with the channel menu and the
// capacity line, the transmission profile and switches, the attenuation and IQ gain (dialog copies that only the
// save stores), and three controls that act on the selected board at once: its time-out timer, the TX inhibit
// and the stop.
#pragma once

#include "core/async.h"
#include "dvb/dvb_device.h"
#include "settings_dialog/dvb_panel_state.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace telvor {

class DvbBoardPanel;
class DvbGainSlider;
class DvbPortSelector;
class SwitchRow;

// The entries of the time-out menu: 0 when off is allowed, every whole minute up to an hour, and the current
// value, ascending without repeats.
std::vector<int> dvbTimeoutChoices(int current, bool allowOff);
// "Off", "5 min" or "90 s".
QString dvbTimeoutChoiceText(int seconds);
// The capacity line and whether it warns.
struct DvbCapacity {
    QString text;
    bool warning = false;
};
DvbCapacity dvbCapacityLine(const DvbTxConfig& config, DvbProfile profile);
// What the profile menu lists, in declaration order, with each entry's text.
std::vector<std::pair<DvbProfile, QString>> dvbProfileEntries(const DvbPanelState& state);

class DvbTxSection : public QWidget {
    Q_OBJECT

public:
    DvbTxSection(DvbBoardPanel& panel, QWidget* parent);
    ~DvbTxSection() override;

    void sync();
    // The form check at save: the shown frequency field must hold 70 to 6000 MHz.
    bool validate();

    QCoro::Task<> loadTxTimeout(DvbDevice board);
    QCoro::Task<> setTxTimeout(int seconds);
    QCoro::Task<> stopDvbTx();
    QCoro::Task<> setDvbInhibit(bool on);
    void probeIntelProfiles();

private:
    struct Picker {
        QWidget* row;
        QComboBox* box;
        QLabel* help;
    };
    Picker makePicker(const QString& label);
    QCoro::Task<> txTimeoutFailed(DvbDevice board, std::string prefix, std::exception_ptr error);
    void syncPicker(Picker& picker, const QString& label, const QStringList& entries, int current,
                    const std::vector<bool>& enabled, const QString& help);

    Lifetime lifetime_;
    DvbBoardPanel& panel_;
    DvbPanelState& state_;
    bool frequencyInvalid_ = false;

    QLabel* summary_;
    QLineEdit* frequency_;
    QToolButton* channels_;
    QLabel* frequencyError_;
    Picker bandwidth_;
    Picker modulation_;
    Picker fec_;
    Picker guard_;
    DvbPortSelector* port_;
    QWidget* timeoutBlock_;
    QLabel* timeoutLine_;
    QWidget* timeoutPickerRow_;
    QComboBox* timeoutBox_;
    QWidget* timeoutBusy_;
    QLabel* timeoutHelp_;
    SwitchRow* allowOff_;
    QLabel* timeoutError_;
    QLabel* capacity_;
    QComboBox* profile_;
    SwitchRow* hevc_;
    SwitchRow* lowLatency_;
    SwitchRow* udp_;
    SwitchRow* showSummary_;
    QLabel* latency_;
    DvbGainSlider* attenuation_;
    DvbGainSlider* iqGain_;
    SwitchRow* inhibit_;
    QPushButton* stop_;
    std::vector<DvbProfile> profiles_;
};

}  // namespace telvor
