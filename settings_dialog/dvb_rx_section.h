// The receiver section of the DVB board block: where DVB-T reception comes from (the board's demodulator, the
// board's IQ samples demodulated here, an RTL-SDR on USB or behind rtl_tcp) and its tuning, as dialog copies
// that only the save stores; and the finder that lists the RTL-SDR dongles onair-cli sees.
#pragma once

#include "core/async.h"
#include "dvb/iq_radio.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace telvor {

class DvbBoardPanel;
class DvbPortSelector;
class SwitchRow;
struct DvbPanelState;

// The receive bandwidths offered for a source (an RTL-SDR takes at most 2 MHz).
std::vector<double> dvbRxBandwidths(bool rtlSource);
// What a dongle is listed as in the chooser: name + " (" + serial, or index without one, + ")".
QString rtlSdrEntry(const OnAirDevice& device);

class DvbRxSection : public QWidget {
    Q_OBJECT

public:
    DvbRxSection(DvbBoardPanel& panel, QWidget* parent);
    ~DvbRxSection() override;

    void sync();
    QCoro::Task<> findRtlSdrs();

    // The texts the finder reports.
    static constexpr const char* kNoRtlSdr =
        "No RTL-SDR found. On Linux, unload the DVB-T kernel driver for it with modprobe -r dvb_usb_rtl28xxu.";
    static constexpr const char* kCannotList =
        "Could not list RTL-SDRs. The OnAir receiver (onair-cli) is missing; set TELVOR_ONAIR_CLI.";

private:
    void setDialogError(const std::optional<std::string>& message);

    Lifetime lifetime_;
    DvbBoardPanel& panel_;
    DvbPanelState& state_;

    QComboBox* source_;
    QLabel* explanation_;
    QLineEdit* frequency_;
    DvbPortSelector* port_;
    QComboBox* bandwidth_;
    QWidget* gainRow_;
    QLineEdit* gain_;
    QWidget* rtlDeviceRow_;
    QLineEdit* rtlDevice_;
    QToolButton* find_;
    QWidget* findBusy_;
    QLabel* findAnswer_;
    // What the last search for RTL-SDRs answered when it found none or could not look.
    std::optional<std::string> findAnswerText_;
    QWidget* rtlTcpRow_;
    QLineEdit* rtlTcp_;
    SwitchRow* eightBit_;
    QLabel* note_;
    std::vector<double> bandwidths_;
};

}  // namespace telvor
