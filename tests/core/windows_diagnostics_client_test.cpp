// The diagnostics client: its texts from the host's answers, and the channel answered in-process as
// the host would (late, never, with errors, or with bytes that do not decode).
#include "core/app_log.h"
#include "core/windows_diagnostics_client.h"
#include "hostabi/method_channel.h"
#include "hostabi/method_codec.h"
#include "support/qt_test_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// ---- platform name --------------------------------------------------------------------------------

struct VersionCase {
    const char* name;
    // No value means that no answer came at all, while a JSON null is an answer without content.
    // Both have a case in the table.
    std::optional<Json> reply;
    std::string expected;
};
// Lets GoogleTest print a failing parameter as its case name. It must stay in the namespace of
// VersionCase to be found by argument-dependent lookup.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class PlatformName : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PlatformName, FromTheVersionAnswer) {
    EXPECT_EQ(platformNameFromVersion(GetParam().reply), GetParam().expected);
}

// With major 10 and workstation true, build 22000 reads as Windows 11 and 19045 as Windows 10.
// Workstation false gives Windows Server, and a missing key gives plain Windows. A bad revision
// only loses its suffix, but a missing minor or a build of 22000.0, which is a real and not an
// integer, loses the whole build text. A usable system or kernel text replaces the Windows
// wording; a system text with a quote or control character is ignored, and the Windows fields
// decide again. Case names become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformName,
    ::testing::Values(
        VersionCase{"windows11", Json{{"major", 10}, {"minor", 0}, {"build", 22000}, {"workstation", true}},
                    "Windows 11 (OS build 22000; NT 10.0)"},
        VersionCase{"windows10_revision",
                    Json{{"major", 10}, {"minor", 0}, {"build", 19045}, {"workstation", true}, {"revision", 5247}},
                    "Windows 10 (OS build 19045.5247; NT 10.0)"},
        VersionCase{"server",
                    Json{{"major", 10}, {"minor", 0}, {"build", 19045}, {"workstation", false}, {"revision", 5247}},
                    "Windows Server (OS build 19045.5247; NT 10.0)"},
        VersionCase{"older_nt", Json{{"major", 6}, {"minor", 3}, {"build", 9600}, {"workstation", true}},
                    "Windows (OS build 9600; NT 6.3)"},
        VersionCase{"no_workstation_key", Json{{"major", 10}, {"minor", 0}, {"build", 22631}},
                    "Windows (OS build 22631; NT 10.0)"},
        VersionCase{"revision_not_integer",
                    Json{{"major", 10}, {"minor", 0}, {"build", 22631}, {"workstation", true}, {"revision", "x"}},
                    "Windows 11 (OS build 22631; NT 10.0)"},
        VersionCase{"build_real", Json{{"major", 10}, {"minor", 0}, {"build", 22000.0}, {"workstation", true}},
                    "Windows (build unavailable)"},
        VersionCase{"missing_minor", Json{{"major", 10}, {"build", 22000}}, "Windows (build unavailable)"},
        VersionCase{"null_answer", Json(nullptr), "Windows (build unavailable)"},
        VersionCase{"no_answer", std::nullopt, "Windows (build unavailable)"},
        VersionCase{"linux_system_and_kernel",
                    Json{{"major", 6},
                         {"minor", 1},
                         {"build", 0},
                         {"system", "Debian GNU/Linux 12 (bookworm)"},
                         {"kernel", "Linux 6.1.0-18-amd64"}},
                    "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)"},
        VersionCase{"linux_kernel_only", Json{{"major", 6}, {"kernel", "Linux 6.1.0"}}, "Linux 6.1.0"},
        VersionCase{"linux_system_blanks_collapsed", Json{{"system", "  Debian   12 "}}, "Debian 12"},
        VersionCase{"linux_system_with_quote_ignored",
                    Json{{"system", "Evil\" os=\"x"}, {"major", 10}, {"minor", 0}, {"build", 1}},
                    "Windows (OS build 1; NT 10.0)"},
        VersionCase{"linux_system_with_control_ignored", Json{{"system", "a\nb"}}, "Windows (build unavailable)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- hardware lines -------------------------------------------------------------------------------

TEST(HardwareLines, NoAnswer) {
    EXPECT_EQ(hardwareLinesFrom(std::nullopt), std::vector<std::string>{"Hardware details unavailable"});
}

TEST(HardwareLines, FullAnswer) {
    // The answer mixes good and bad parts to show that one bad part does not spoil the rest. The
    // graphics list holds a full entry, one whose model has a slash, and a bare number. The active
    // inputs hold one complete endpoint and one empty object.
    const Json reply = {
        {"cpuModel", "  Intel(R) Core(TM)   i7-8700 CPU @ 3.20GHz "},
        {"cpuLogical", 12},
        {"graphics", Json::array({Json{{"model", "NVIDIA GeForce GTX 1060 6GB"}, {"dedicatedMiB", 6052}},
                                  Json{{"model", "Bad/Name"}}, 5})},
        {"audioInputs",
         {{"active", Json::array({Json{{"type", 4}, {"channels", 2}, {"sampleRate", 48000}}, Json::object()})},
          {"console", {{"type", 4}, {"channels", 2}, {"sampleRate", 48000}}},
          {"multimedia", nullptr},
          {"communications", {{"type", 11}, {"channels", 0}, {"sampleRate", 44100}}}}},
        {"audioOutputs", nullptr},
    };
    // The number 5 in the graphics list gives no line, while the refused model still gives one.
    // The empty endpoint counts towards the 2 active and reads as an unknown type. A null default
    // reads as "none", but a null audio section reads as "unavailable".
    EXPECT_EQ(hardwareLinesFrom(reply),
              (std::vector<std::string>{"CPU: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz (12 logical processors)",
                                        "Graphics: NVIDIA GeForce GTX 1060 6GB (6052 MiB dedicated)",
                                        "Graphics: model unavailable",
                                        "Audio inputs (2 active): Microphone (2 ch, 48000 Hz); Unknown type",
                                        "  Console default: Microphone (2 ch, 48000 Hz)", "  Multimedia default: none",
                                        "  Communications default: Unknown type", "Audio outputs: unavailable"}));
}

TEST(HardwareLines, MissingPartsReadAsUnavailable) {
    // A logical count of 0 next to a refused model leaves no processor count in the CPU line. An
    // empty graphics list means that none were found, unlike the null below, which means that the
    // list could not be had.
    EXPECT_EQ(hardwareLinesFrom(Json{{"cpuModel", "A/B"}, {"cpuLogical", 0}, {"graphics", Json::array()}}),
              (std::vector<std::string>{"CPU: model unavailable", "Graphics: no hardware adapters found",
                                        "Audio inputs: unavailable", "Audio outputs: unavailable"}));
    // Index 1 is the graphics line, because the CPU line comes first even when the answer says
    // nothing about the CPU.
    EXPECT_EQ(hardwareLinesFrom(Json{{"graphics", nullptr}})[1], "Graphics: unavailable");
}

TEST(HardwareLines, AudioSummaryWithoutActiveEndpoints) {
    // The communications key is left out on purpose: a missing default reads as "unavailable",
    // while the null console default reads as "none".
    const Json summary = {{"active", Json::array()},
                          {"console", nullptr},
                          {"multimedia", {{"type", 1}, {"channels", 2}, {"sampleRate", 44100}}}};
    EXPECT_EQ(diagnosticsAudioLines("Audio outputs", &summary),
              (std::vector<std::string>{"Audio outputs (0 active): none", "  Console default: none",
                                        "  Multimedia default: Speakers (2 ch, 44100 Hz)",
                                        "  Communications default: unavailable"}));
}

TEST(HardwareLines, ModelCleaning) {
    EXPECT_EQ(diagnosticsModel(Json("  AMD   Ryzen 7  ")), std::optional<std::string>("AMD Ryzen 7"));
    // Runs of spaces are collapsed, but a tab or another control character refuses the whole text,
    // as do slashes, backslashes, blank text and values that are not strings.
    for (const Json& bad : {Json("a/b"), Json("a\\b"), Json("a\x7f"), Json("a\tb"), Json("   "),
                            Json(std::string(256, 'x')), Json(5), Json(nullptr)}) {
        EXPECT_EQ(diagnosticsModel(bad), std::nullopt) << bad.dump();
    }
    // 255 characters is the longest model accepted; the list above holds the same text with 256,
    // which is refused.
    EXPECT_EQ(diagnosticsModel(Json(std::string(255, 'x'))), std::optional<std::string>(std::string(255, 'x')));
}

// ---- over the channel -----------------------------------------------------------------------------

class DiagnosticsChannel : public ::testing::Test {
protected:
    // Must be declared before the channel, which is built on its host end and is destroyed first.
    InProcessMessenger link;
    MethodChannel host{link.host(), kWindowsDiagnosticsChannel};

    // The client finds its messenger through a process-wide slot, so the tests call it without
    // passing the link.
    void SetUp() override { setDiagnosticsMessenger(&link.app()); }
    // Clears the slot before the link is destroyed, so that no later test finds a dangling pointer
    // there.
    void TearDown() override { setDiagnosticsMessenger(nullptr); }
};

TEST_F(DiagnosticsChannel, TheHostsAnswersBecomeTexts) {
    // Answers by method name, as one channel carries both questions. Integers come as 64-bit in
    // one answer and 32-bit in the other, and both must be read as numbers.
    host.setMethodCallHandler([](const MethodCall& call, MethodReply reply) {
        if (call.method == "version") {
            reply(MethodResult::success(MethodValue::map({{"major", std::int64_t{10}},
                                                          {"minor", std::int64_t{0}},
                                                          {"build", std::int64_t{22631}},
                                                          {"workstation", true},
                                                          {"revision", std::int64_t{4602}}})));
        } else if (call.method == "hardware") {
            reply(MethodResult::success(
                MethodValue::map({{"cpuModel", std::string("Test CPU")}, {"cpuLogical", std::int32_t{4}}})));
        } else {
            reply(MethodResult::notImplemented());
        }
    });
    EXPECT_EQ(runTask(diagnosticsPlatformName()), "Windows 11 (OS build 22631.4602; NT 10.0)");
    const auto lines = runTask(readWindowsHardware());
    // Stops the test here if there are no lines, since the next check indexes the first one.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "CPU: Test CPU (4 logical processors)");
}

TEST_F(DiagnosticsChannel, NoHandlerAnErrorALateAnswerOrBadBytesReadAsUnavailable) {
    struct Case {
        const char* name;
        std::function<void()> install;
    };
    // Holds the replies of the case that never answers, so they can still be called after both
    // reads have given up. It is declared before the table because that case's lambda refers to
    // it.
    std::vector<MethodReply> late;
    const std::vector<Case> cases = {
        {"no handler", [&] { host.setMethodCallHandler({}); }},
        {"not implemented",
         [&] {
             host.setMethodCallHandler([](const MethodCall&, MethodReply r) { r(MethodResult::notImplemented()); });
         }},
        {"host error",
         [&] {
             host.setMethodCallHandler(
                 [](const MethodCall&, MethodReply r) { r(MethodResult::error("failed", "no")); });
         }},
        {"never answers",
         [&] { host.setMethodCallHandler([&](const MethodCall&, MethodReply r) { late.push_back(r); }); }},
        {"bytes that do not decode",
         [&] {
             // Sets a raw handler on the messenger in place of the method channel's own, so the
             // two bytes reach the client without passing through the codec's encoder. The
             // explicit length fixes the size at two bytes.
             link.host().setMessageHandler(
                 kWindowsDiagnosticsChannel,
                 [](const QByteArray&, BinaryMessenger::BinaryReply r) { r(QByteArray("\xff\xfe", 2)); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each install replaces the handler of the case before, so the cases can share one
        // fixture.
        c.install();
        // The short limit matters for the case that never answers: each read there ends only when
        // its time is up.
        EXPECT_EQ(runTask(readWindowsVersion(100ms)), "Windows (build unavailable)");
        EXPECT_EQ(runTask(readWindowsHardware(100ms)), std::vector<std::string>{"Hardware details unavailable"});
    }
    // An answer after the limit is dropped without harm.
    for (auto& reply : late) reply(MethodResult::success(MethodValue::map({{"major", std::int64_t{10}}})));
    // Runs the event loop for a moment while the link still exists, so that anything the late
    // replies queued is delivered inside this test.
    spinFor(20ms);
}

TEST(DiagnosticsWithoutHost, EverythingIsUnavailable) {
    // This test does not use the fixture, so it empties the slot itself. With no messenger there
    // is nobody to ask, and the texts must match those for a host that fails to answer.
    setDiagnosticsMessenger(nullptr);
    EXPECT_EQ(runTask(diagnosticsPlatformName()), "Windows (build unavailable)");
    EXPECT_EQ(runTask(readWindowsHardware()), std::vector<std::string>{"Hardware details unavailable"});
}

// The log's start line names what the host says it runs, here a Linux host's answer.
TEST_F(DiagnosticsChannel, StartLineOfTheLogCarriesThePlatformName) {
    // Gives the same answer whatever the method, as only the platform name matters here.
    host.setMethodCallHandler([](const MethodCall&, MethodReply reply) {
        reply(MethodResult::success(MethodValue::map({{"system", std::string("Debian GNU/Linux 12 (bookworm)")},
                                                      {"kernel", std::string("Linux 6.1.0-18-amd64")}})));
    });
    QTemporaryDir dir;
    AppLogOptions options;
    options.folder = dir.path();
    AppLogFile log(options);
    // Opening must finish before the file is read, because the start line is checked on disk and
    // needs the host's answer first.
    runTask(log.open());
    QFile file(dir.path() + "/app.log");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The text is the system followed by the kernel in brackets. The leading space and the
    // following cpus field pin it as one whole quoted field; a quote inside the name would end
    // that field early.
    EXPECT_TRUE(file.readAll().contains(" os=\"Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)\" cpus="));
}

}  // namespace
