// The IQ radios whose samples onair-cli demodulates (the board's own IQ stream, an RTL-SDR dongle on
// USB, an rtl_tcp server), and the RTL-SDR dongles onair-cli lists for the settings dialog.
#pragma once

#include "core/child_process.h"
#include "dvb/dvb_device.h"
#include "dvb/dvb_iq_receive.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telvor {

// The board's own IQ stream, from the board at `host`.
struct PlutoIqRadio {
    std::string host;
    bool eightBit = false;
    bool operator==(const PlutoIqRadio&) const = default;
};

// An RTL-SDR dongle on USB; an empty selector means the first one.
struct RtlUsbRadio {
    std::string selector;
    bool operator==(const RtlUsbRadio&) const = default;
};

// An rtl_tcp server.
struct RtlTcpRadio {
    std::string host;
    int port = 1234;
    bool operator==(const RtlTcpRadio&) const = default;
};

using IqRadio = std::variant<PlutoIqRadio, RtlUsbRadio, RtlTcpRadio>;

// Which radio reception in DVB mode uses: nothing for the board's built-in receiver, else the IQ radio
// onair-cli demodulates. Raises FormatError "Connect the DVB board to receive its IQ samples." for the
// board's IQ stream without a board, the board-name check's error for a board host unfit for the command
// line, and parseRtlTcp's error for an rtl_tcp address that does not read.
std::optional<IqRadio> selectIqRadio(const std::optional<DvbDevice>& board, const DvbIqReceive& settings);

// One RTL-SDR dongle as onair-cli lists it.
struct OnAirDevice {
    int index = 0;
    std::string name;
    std::string serial;  // empty when the dongle reports none

    // What goes into the receive settings: the serial when there is one, else the index.
    std::string selector() const { return serial.empty() ? std::to_string(index) : serial; }
    bool operator==(const OnAirDevice&) const = default;
};

// The dongles of a "--list-devices" output: lines of at least four tab-separated fields whose second is
// "rtlsdr" and whose first is an integer; other lines are passed over.
std::vector<OnAirDevice> parseRtlSdrDevices(std::string_view text);

// Runs `cliPath` with the single argument "--list-devices" (at most `limit`) and parses what it printed.
// A program that cannot be started and the time-out are raised; after a time-out the program has already
// been killed, so the dongle is free again. The exit code is not looked at.
QCoro::Task<std::vector<OnAirDevice>> listRtlSdrDevices(QString cliPath,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same with the program found by findOnAirCli().
QCoro::Task<std::vector<OnAirDevice>> listRtlSdrDevices();

}  // namespace telvor
