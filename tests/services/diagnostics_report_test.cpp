/*
 * Checks the text of the diagnostics report, built from plain values and a fixed time, without
 * boards or files. One test compares a whole report, others look for its sections and their order,
 * and the last covers how long logs are shortened. Redaction runs through several of them: secrets
 * are removed by their name or by matching the stream key, and this has to happen before a log is
 * cut.
 */
#include "services/diagnostics_report.h"

#include "dvb/dvbt_number_text.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

// Milliseconds since the Unix epoch: 1735732800 seconds is 12:00:00 UTC on 1 January 2025, and the
// remaining 123 show up as ".123Z".
const auto noon = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735732800123));

TEST(DiagnosticsReport, RepeaterModeLayout) {
    StationSettings s;
    s.callsign = "DL1ABC";
    const std::string report = buildDiagnosticsReport({}, {}, {}, "Debian GNU/Linux 12", s, "0.1.0+1", {}, noon);
    // Compares the complete text, so changing a default in StationSettings, a label or the order
    // of lines breaks it. Of the empty lists only the errors keep their heading, with "(none)";
    // boards, hardware and logs vanish.
    EXPECT_EQ(report,
              "TELVOR diagnostics\n"
              "Generated: 2025-01-01T12:00:00.123Z\n"
              "Version: 0.1.0+1\n"
              "OS: Debian GNU/Linux 12\n"
              "\n"
              "Settings\n"
              "  Callsign: DL1ABC\n"
              "  Radio source: TELVOR repeater (HLS)\n"
              "  Stream key set: false\n"
              "  Quality: medium\n"
              "  Repeater encoder: software\n"
              "  Verbose diagnostics: false\n"
              "  Low latency: transmit false, playback true\n"
              "\n"
              "Recent errors\n"
              "  (none)\n");
}

TEST(DiagnosticsReport, DvbModeWithBoardHardwareErrorsAndLogs) {
    StationSettings s;
    s.callsign = "DL1ABC";
    s.dvbtMode = true;
    s.dvbtHost = "192.168.1.50";
    s.streamKey = "secretkey123";
    const std::string report = buildDiagnosticsReport(
        {{"device.json", "HTTP 200\n{\"token\": \"abc\"}"}, {"RX status", "unavailable: refused"}},
        {"2025-01-01T00:00:00.000Z boom"}, {{"app.log", "line secretkey123\n"}}, "Linux", s, "0.1.0+1",
        {"CPU: x", "GPU: y"}, noon);
    const DvbTxConfig& tx = s.dvbtTx;
    // Put together from the configuration's own values, so new transmit defaults do not break the
    // test, while a change in the layout of the line does.
    const std::string expectedTx = "  TX: " + shortestDecimal(tx.frequencyMhz(), true) + " MHz, " +
                                   shortestDecimal(tx.bandwidthMhz(), true) + " MHz BW, " + tx.modulation() + " FEC " +
                                   tx.fecRate() + " GI " + tx.guardInterval() + " port " + std::to_string(tx.rfPort()) +
                                   "\n";
    EXPECT_NE(report.find("OS: Linux\n\nHardware\n  CPU: x\n  GPU: y\n\nSettings\n"), std::string::npos);
    EXPECT_NE(report.find("  Radio source: DVB-T board\n  Stream key set: true\n"), std::string::npos);
    EXPECT_NE(report.find("  Board: 192.168.1.50\n  RX: "), std::string::npos);
    EXPECT_NE(report.find(expectedTx), std::string::npos) << report;
    EXPECT_NE(report.find("  UDP: false, low latency: false\n\nRecent errors\n  2025-01-01T00:00:00.000Z boom\n"),
              std::string::npos);
    // Two kinds of redaction meet here: "abc" goes because its field is named token, although it
    // is not the stream key, and the log loses its text because it equals the stream key.
    EXPECT_NE(report.find("\nBoard device.json\nHTTP 200\n{\"token\": \"[redacted]\"}\n\nBoard RX status\n"
                          "unavailable: refused\n\nLog app.log\nline [redacted]\n\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("secretkey123"), std::string::npos);
}

TEST(DiagnosticsReport, TheHardwareBlockIsNamedAfterThePlatform) {
    // The heading depends on the platform text; both rows list the same CPU line under it.
    const struct {
        const char* platform;
        const char* heading;
    } cases[] = {{"Windows 11 (OS build 22631; NT 10.0)", "\nWindows hardware\n  CPU: x\n"},
                 {"Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)", "\nHardware\n  CPU: x\n"}};
    for (const auto& c : cases) {
        const std::string report =
            buildDiagnosticsReport({}, {}, {}, c.platform, StationSettings{}, "v", {"CPU: x"}, noon);
        EXPECT_NE(report.find(c.heading), std::string::npos) << report;
    }
}

TEST(DiagnosticsReport, CutsTailsAfterRedacting) {
    EXPECT_EQ(reportTail(std::string(8000, 'a'), 8000), std::string(8000, 'a'));
    // One character over the limit drops the "b" and puts "...\n" in front, so the result has 8004
    // characters: the limit counts the kept text, not the marker.
    EXPECT_EQ(reportTail("b" + std::string(8000, 'a'), 8000), "...\n" + std::string(8000, 'a'));
    // A secret whose name the cut would separate from its value is gone before the cut.
    StationSettings s;
    // The text is 19 + 7990 = 8009 characters long. Cutting it to its last 8000 first would remove
    // exactly the 9 characters of "password=" and leave the value without the name that gives it
    // away.
    const std::string log = "password=hunter2xyz" + std::string(7990, 'z');
    const std::string report = buildDiagnosticsReport({}, {}, {{"app.log", log}}, "Linux", s, "v", {}, noon);
    EXPECT_EQ(report.find("hunter2"), std::string::npos);
    // Three characters of stream key are not replaced as a whole.
    s.streamKey = "abc";
    EXPECT_NE(buildDiagnosticsReport({}, {}, {{"app.log", "xabcx"}}, "L", s, "v", {}, noon).find("xabcx"),
              std::string::npos);
}

}  // namespace
}  // namespace telvor
