// The radio choice of DVB-mode reception.
#include "dvb/iq_radio.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {

DvbDevice board(const std::string& model, bool rxPresent, const std::string& host = "192.0.2.20") {
    const QUrl base(QString::fromStdString("http://" + host + "/"));
    return DvbDevice("3f2a9c1e-0000-4000-8000-000000000001", "Board", host, model, rxPresent, true, base, base, base,
                     base, QUrl(QString::fromStdString("rtmp://" + host + "/live")));
}

// Frequency and bandwidth are fixed because no case varies them. A row sets just the source and
// the fields that source uses.
DvbIqReceive settings(DvbRxSource source, std::string rtlDevice = "", std::string rtlTcp = "", bool eightBit = false) {
    return DvbIqReceive(source, 437.0, 2.0, std::nullopt, std::move(rtlDevice), std::move(rtlTcp), eightBit,
                        std::nullopt);
}

}  // namespace

// An expected std::nullopt means that no IQ radio is chosen and no error is raised. Settings that
// cannot work raise FormatError instead, which the next test covers.
TEST(SelectIqRadioTest, ByTheReceiveSource) {
    struct Case {
        const char* name;
        std::optional<DvbDevice> board;
        DvbIqReceive settings;
        std::optional<IqRadio> expected;
    };
    // Model matching ignores case and accepts extra text: "PLUTO+ rev C" counts as a pluto,
    // "Rizeze T1" does not. With boardIq the model no longer matters. The rtl_tcp text is trimmed
    // and split at the colon, so " sdr.example " becomes host sdr.example with port 1234.
    const std::vector<Case> cases = {
        {"automatic without a board", std::nullopt, settings(DvbRxSource::automatic), std::nullopt},
        {"automatic, board with its own receiver", board("PlutoSDR", true), settings(DvbRxSource::automatic),
         std::nullopt},
        {"automatic, receiver-less board of another kind", board("Rizeze T1", false), settings(DvbRxSource::automatic),
         std::nullopt},
        {"automatic, receiver-less pluto in any case", board("PLUTO+ rev C", false),
         settings(DvbRxSource::automatic, "", "", true), IqRadio{PlutoIqRadio{"192.0.2.20", true}}},
        {"board IQ even with a built-in receiver", board("Rizeze T1", true), settings(DvbRxSource::boardIq),
         IqRadio{PlutoIqRadio{"192.0.2.20", false}}},
        {"RTL-SDR by serial, unchecked here", std::nullopt, settings(DvbRxSource::rtlSdr, "00000042"),
         IqRadio{RtlUsbRadio{"00000042"}}},
        {"RTL-SDR first dongle", board("pluto", false), settings(DvbRxSource::rtlSdr), IqRadio{RtlUsbRadio{""}}},
        {"rtl_tcp with port", std::nullopt, settings(DvbRxSource::rtlTcp, "", "10.0.0.5:7373"),
         IqRadio{RtlTcpRadio{"10.0.0.5", 7373}}},
        {"rtl_tcp default port", std::nullopt, settings(DvbRxSource::rtlTcp, "", " sdr.example "),
         IqRadio{RtlTcpRadio{"sdr.example", 1234}}},
    };
    for (const auto& c : cases) EXPECT_EQ(selectIqRadio(c.board, c.settings), c.expected) << c.name;
}

// The message is compared as well as the exception type, which is why this uses try and catch
// instead of EXPECT_THROW. FAIL() is reached when nothing was thrown.
TEST(SelectIqRadioTest, Refusals) {
    try {
        selectIqRadio(std::nullopt, settings(DvbRxSource::boardIq));
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "Connect the DVB board to receive its IQ samples.");
    }
    try {
        // Port 0 is refused, not replaced by the default 1234 that applies when no port is given.
        selectIqRadio(std::nullopt, settings(DvbRxSource::rtlTcp, "", "host:0"));
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "Enter the rtl_tcp server as host or host:port.");
    }
}
