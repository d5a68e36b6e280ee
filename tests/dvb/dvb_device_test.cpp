// Reading board descriptions, and the receiver-configuration helpers of the control client.
#include "core/app_log.h"
#include "core/errors.h"
#include "dvb/dvb_client.h"
#include "dvb/dvb_device.h"

#include <gtest/gtest.h>

#include <functional>

using namespace telvor;

namespace {

// Builds a board description that passes, so a test can alter one part and see whether
// DvbDevice::fromJson accepts it or which message it gives. Its address and URLs come from one
// host, which must also be the contacted host given to fromJson. The later tests check functions
// that need no board: comparing a receiver status with a wanted tuning, building receiver and
// start bodies, and redacting secrets. Bodies are compared as dumped text, so key order and number
// format count as well as values.
Json description(const std::string& host = "10.0.0.5") {
    const std::string base = "http://" + host + ":8087";
    return Json{{"uuid", "1F0E2D3C-4b5a-6978-8796-a5b4c3d2e1f0"},
                {"friendly_name", "Board"},
                {"ip", host},
                {"model", "PlutoSDR"},
                {"services",
                 {{"rx", {{"present", true}, {"status", base + "/rx/api/status"}, {"stream", base + "/rx/stream.ts"}}},
                  {"tx", {{"present", true}, {"status", base + "/api/tx/status"}, {"api_base", base + "/api/tx/"}}},
                  {"ingest", {{"rtmp", "rtmp://" + host + ":1935/live"}}}}}};
}

// Turns the outcome into text, so a description that is wrongly accepted shows up as "accepted" in
// the comparison. Only FormatError is caught; another exception leaves the function and fails the
// test.
std::string failureOf(const Json& doc, const std::string& host = "10.0.0.5") {
    try {
        DvbDevice::fromJson(doc, host);
    } catch (const FormatError& e) {
        return e.message();
    }
    return "accepted";
}

}  // namespace

TEST(DvbDeviceTest, ReadsAValidDescription) {
    const DvbDevice d = DvbDevice::fromJson(description(), "10.0.0.5");
    EXPECT_EQ(d.uuid(), "1F0E2D3C-4b5a-6978-8796-a5b4c3d2e1f0");  // letter case kept
    EXPECT_EQ(d.friendlyName(), "Board");
    EXPECT_EQ(d.host(), "10.0.0.5");
    EXPECT_TRUE(d.rxPresent());
    EXPECT_TRUE(d.txPresent());
    EXPECT_EQ(d.txApiBase().toString(), "http://10.0.0.5:8087/api/tx/");
    // The description holds no UDP address: this one is made from the host and port 5000. The RTMP
    // endpoint is the ingest URL with "obs" added as a last path part.
    EXPECT_EQ(d.udpEndpoint().toString(), "udp://10.0.0.5:5000");
    EXPECT_EQ(d.rtmpEndpoint().toString(), "rtmp://10.0.0.5:1935/live/obs");
    // What toJson writes must itself pass the rules for the same host and give an equal device.
    EXPECT_EQ(DvbDevice::fromJson(d.toJson(), "10.0.0.5"), d);
}

TEST(DvbDeviceTest, RefusesWhatBreaksTheRules) {
    using Edit = std::function<void(Json&)>;
    const std::string unsupported = "The address did not return a supported DVB-T device.";
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no uuid", [](Json& d) { d.erase("uuid"); }, unsupported},
        {"name not text", [](Json& d) { d["friendly_name"] = 5; }, unsupported},
        {"no services", [](Json& d) { d.erase("services"); }, unsupported},
        {"services not object", [](Json& d) { d["services"] = Json::array(); }, unsupported},
        {"rx not object", [](Json& d) { d["services"]["rx"] = "x"; }, unsupported},
        {"no ingest", [](Json& d) { d["services"].erase("ingest"); }, unsupported},
        {"stream not text", [](Json& d) { d["services"]["rx"]["stream"] = nullptr; }, unsupported},
        {"api base missing", [](Json& d) { d["services"]["tx"].erase("api_base"); }, unsupported},
        {"uuid short", [](Json& d) { d["uuid"] = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f"; },
         "The DVB board returned an invalid UUID."},
        {"uuid not hex", [](Json& d) { d["uuid"] = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1fg"; },
         "The DVB board returned an invalid UUID."},
        {"ip with port", [](Json& d) { d["ip"] = "10.0.0.5:80"; }, "Enter a board IP address or hostname."},
        {"ip with slash", [](Json& d) { d["ip"] = "10.0.0.5/x"; }, "Enter a board IP address or hostname."},
        {"ip with blank inside", [](Json& d) { d["ip"] = "10.0 .0.5"; }, "Enter a board IP address or hostname."},
        {"ip blank", [](Json& d) { d["ip"] = "  "; }, "Enter a board IP address or hostname."},
        {"ip elsewhere", [](Json& d) { d["ip"] = "10.0.0.6"; },
         "The DVB board address does not match the discovered device."},
        {"rtmp scheme", [](Json& d) { d["services"]["ingest"]["rtmp"] = "http://10.0.0.5/live"; },
         "The DVB board returned an invalid RTMP ingest URL."},
        {"rtmp host", [](Json& d) { d["services"]["ingest"]["rtmp"] = "rtmp://10.0.0.6/live"; },
         "The DVB board returned an invalid RTMP ingest URL."},
        {"rtmp user", [](Json& d) { d["services"]["ingest"]["rtmp"] = "rtmp://u:p@10.0.0.5/live"; },
         "The DVB board returned an invalid RTMP ingest URL."},
        {"rtmp query", [](Json& d) { d["services"]["ingest"]["rtmp"] = "rtmp://10.0.0.5/live?k=1"; },
         "The DVB board returned an invalid RTMP ingest URL."},
        {"rtmp fragment", [](Json& d) { d["services"]["ingest"]["rtmp"] = "rtmp://10.0.0.5/live#x"; },
         "The DVB board returned an invalid RTMP ingest URL."},
        {"rx status host", [](Json& d) { d["services"]["rx"]["status"] = "http://evil.example/rx"; },
         "The DVB board returned an invalid receiver status URL."},
        {"rx stream https", [](Json& d) { d["services"]["rx"]["stream"] = "https://10.0.0.5/s.ts"; },
         "The DVB board returned an invalid receiver stream URL."},
        {"tx status query", [](Json& d) { d["services"]["tx"]["status"] = "http://10.0.0.5/s?x=1"; },
         "The DVB board returned an invalid transmitter status URL."},
        {"tx api user", [](Json& d) { d["services"]["tx"]["api_base"] = "http://a@10.0.0.5/api/"; },
         "The DVB board returned an invalid transmitter API URL."},
        {"tx api host suffix", [](Json& d) { d["services"]["tx"]["api_base"] = "http://10.0.0.5.evil.example/api/"; },
         "The DVB board returned an invalid transmitter API URL."},
        {"tx api not a URL", [](Json& d) { d["services"]["tx"]["api_base"] = "http://10.0.0.5 /api/"; },
         "The DVB board returned an invalid transmitter API URL."},
    };
    for (const auto& c : cases) {
        // A fresh copy per case, so one edit cannot cause the refusal of the next.
        Json doc = description();
        c.edit(doc);
        EXPECT_EQ(failureOf(doc), c.message) << c.name;
    }
    // The contacted host itself must be a host.
    EXPECT_EQ(failureOf(description(), "10.0.0.5:8087"), "Enter a board IP address or hostname.");
}

TEST(DvbDeviceTest, LenientWhereTheDescriptionAllows) {
    Json doc = description("board.local");
    // Without a reported address the contacted host is used, with the blanks around it removed.
    doc.erase("ip");
    doc.erase("model");
    // Presence needs the boolean true. The text "true" and a missing value both count as absent,
    // without refusing the description.
    doc["services"]["rx"]["present"] = "true";
    doc["services"]["tx"].erase("present");
    doc["services"]["tx"]["status"] = "http://BOARD.local:9000/any/path";  // port, path and letter case free
    const DvbDevice d = DvbDevice::fromJson(doc, " board.local ");
    EXPECT_EQ(d.host(), "board.local");
    EXPECT_EQ(d.model(), "");
    EXPECT_FALSE(d.rxPresent());
    EXPECT_FALSE(d.txPresent());
    EXPECT_FALSE(d.isPluto());
}

TEST(DvbDeviceTest, PlutoModelsAndRtmpEndpoints) {
    // The model is matched by how it starts, whatever its letter case: "PLUTO+" counts,
    // "SDR-Pluto" does not.
    auto withModel = [](const std::string& model) {
        Json doc = description();
        doc["model"] = model;
        return DvbDevice::fromJson(doc, "10.0.0.5");
    };
    EXPECT_TRUE(withModel("PlutoSDR").isPluto());
    EXPECT_TRUE(withModel("PLUTO+").isPluto());
    EXPECT_FALSE(withModel("SDR-Pluto").isPluto());

    Json slash = description();
    // An ingest URL that already ends in a slash must not give a double one; the endpoint is the
    // same as without it.
    slash["services"]["ingest"]["rtmp"] = "rtmp://10.0.0.5/live/";
    EXPECT_EQ(DvbDevice::fromJson(slash, "10.0.0.5").rtmpEndpoint().toString(), "rtmp://10.0.0.5/live/obs");
}

TEST(DvbRxHelpers, TunedToChecksFrequencyAndSampleRate) {
    struct Case {
        Json status;
        double bw, freq;
        bool tuned;
    };
    // 1255.0 MHz is 1255000000 Hz; being 100 Hz off still counts as tuned, 600 Hz does not. The
    // rate must fit the bandwidth: 6857143 * 7 / 8 is about 6 MHz, so it fits 6 but not 7. A
    // frequency sent as text or a missing rate means not tuned and raises no error.
    const std::vector<Case> cases = {
        {{{"freq_hz", 1255000100}, {"fs_hz", 2285714}}, 2.0, 1255.0, true},
        {{{"freq_hz", 1255000600}, {"fs_hz", 2285714}}, 2.0, 1255.0, false},
        {{{"freq_hz", 437000000}, {"fs_hz", 6857143}}, 6.0, 437.0, true},
        {{{"freq_hz", 437000000}, {"fs_hz", 6857143}}, 7.0, 437.0, false},
        {{{"freq_hz", "437000000"}, {"fs_hz", 6857143}}, 6.0, 437.0, false},
        {{{"freq_hz", 437000000}}, 6.0, 437.0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(dvbRxTunedTo(c.status, c.bw, c.freq), c.tuned) << c.status.dump();
}

TEST(DvbRxHelpers, ConfigBodyFromAStatus) {
    // The fractions show how numbers are made whole: gi_sel 2.9 is cut to 2, while gain_db 40.5 is
    // rounded to 41. The frequency turns from Hz into MHz, 437000000 to 437.0.
    const Json status{{"freq_hz", 437000000},  {"fs_hz", 6857143}, {"fec_rate", "2/3"}, {"gi_sel", 2.9},
                      {"gain_mode", "manual"}, {"gain_db", 40.5},  {"rf_port", 2}};
    EXPECT_EQ(
        dvbRxConfig(status, std::nullopt).dump(),
        R"({"freq_mhz":437.0,"bw_mhz":6,"fec_rate":"2/3","gi_sel":2,"rf_port":2,"gain_mode":"manual","gain_db":41})");
    // Values passed in replace those from the status, and the rest is carried over. A fractional
    // bandwidth stays as it is, while a whole one is written without decimals, as the next check
    // shows with 2.0.
    EXPECT_EQ(
        dvbRxConfig(status, 1, 1.7, 1255.0).dump(),
        R"({"freq_mhz":1255.0,"bw_mhz":1.7,"fec_rate":"2/3","gi_sel":2,"rf_port":1,"gain_mode":"manual","gain_db":41})");
    EXPECT_EQ(dvbRxConfig(status, std::nullopt, 2.0).at("bw_mhz").dump(), "2");

    Json noPort = status;
    // An unknown port in the status is left out of the body, but the same number passed as an
    // argument is the caller's mistake and throws.
    noPort["rf_port"] = 3;
    EXPECT_FALSE(dvbRxConfig(noPort, std::nullopt).contains("rf_port"));

    EXPECT_THROW(dvbRxConfig(status, 3), ArgumentError);
    // The port is not in this list because the body can do without it; losing one of these six is
    // an error.
    for (const char* key : {"freq_hz", "fs_hz", "fec_rate", "gi_sel", "gain_mode", "gain_db"}) {
        Json partial = status;
        partial.erase(key);
        EXPECT_THROW(dvbRxConfig(partial, 1), FormatError) << key;
    }
    Json zero = status;
    // A rate of zero gives no bandwidth, so it is treated like a missing setting.
    zero["fs_hz"] = 0;
    EXPECT_THROW(dvbRxConfig(zero, 1), FormatError);
}

TEST(DvbClientBodies, StartBodyClampsPowerSettings) {
    const DvbTxConfig config;
    // Both settings are limited, not refused: attenuation -95 becomes -89 and gain 25 becomes 20.
    // The call below reaches the other ends, 3 becoming 0 and -20 becoming -12. The flag before
    // them selects the source, "udp" when true and "rtmp" when false.
    EXPECT_EQ(DvbClient::startBody("PA3XYZ", config, true, -95, 25).dump(),
              R"({"freq_mhz":435.25,"bw_mhz":2.0,"fec_rate":"2/3","gi_str":"1/32","modulation":"QPSK","rf_port":1,)"
              R"("atten_db":-89.0,"iq_gain_db":20.0,"source":"udp","auto_key":true,"callsign":"PA3XYZ"})");
    const Json rtmp = DvbClient::startBody("X", config, false, 3, -20);
    EXPECT_EQ(rtmp["atten_db"].get<double>(), 0.0);
    EXPECT_EQ(rtmp["iq_gain_db"].get<double>(), -12.0);
    EXPECT_EQ(rtmp["source"], "rtmp");
}

TEST(Redaction, SecretsBecomeMarkers) {
    // A secret is replaced wherever it occurs, not just the first time.
    EXPECT_EQ(redactSecrets("token abc and abc again", {"abc", ""}), "token [redacted] and [redacted] again");
    // A listed secret that isn't in the text changes nothing and doesn't stop the next one from
    // being found.
    EXPECT_EQ(redactSecrets("code 123456", {"999", "123456"}), "code [redacted]");
}
