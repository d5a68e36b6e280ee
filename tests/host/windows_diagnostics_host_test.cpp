// The diagnostics channel's answers: keys, integer kinds (64-bit where the application expects them),
// null and absent parts, and the handler on an in-process messenger.
#include "host/windows_diagnostics_host.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QThread>

using namespace telvor;
using namespace telvor::testing;

TEST(WindowsDiagnostics, VersionAnswer) {
    const MethodValue v =
        versionAnswer(parseKernelRelease("Linux", "6.1.0-18-amd64"), std::string("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(v, MethodValue::map({{"major", std::int64_t{6}},
                                   {"minor", std::int64_t{1}},
                                   {"build", std::int64_t{0}},
                                   {"system", "Debian GNU/Linux 12 (bookworm)"},
                                   {"kernel", "Linux 6.1.0-18-amd64"}}));
    EXPECT_TRUE(versionAnswer(std::nullopt, std::nullopt).isNull());
    const MethodValue bare = versionAnswer(parseKernelRelease("Linux", "odd"), std::nullopt);
    EXPECT_FALSE(bare.contains("major"));
    EXPECT_FALSE(bare.contains("system"));
    EXPECT_EQ(*bare.find("kernel")->asString(), "Linux odd");
}

TEST(WindowsDiagnostics, HardwareAnswerKindsAndMissingParts) {
    AudioEndpoints audio;
    audio.outputs.active.push_back(AudioEndpoint{"sink", 1u, 2, 48000});
    audio.outputs.active.push_back(AudioEndpoint{"hdmi", std::nullopt, std::nullopt, std::nullopt});
    audio.outputs.defaultIndex = 0;
    const MethodValue h = hardwareAnswer(std::string("CPU"), 8,
                                         std::vector<GraphicsAdapter>{{"GPU", 512}, {"Other", std::nullopt}}, audio);
    EXPECT_EQ(*h.find("cpuLogical")->asInt64(), 8);
    const MethodList& graphics = *h.find("graphics")->asList();
    ASSERT_EQ(graphics.size(), 2u);
    EXPECT_EQ(*graphics[0].find("dedicatedMiB")->asInt64(), 512);
    EXPECT_FALSE(graphics[1].contains("dedicatedMiB"));

    const MethodValue& outputs = *h.find("audioOutputs");
    const MethodValue& sink = outputs.find("active")->asList()->at(0);
    EXPECT_EQ(*sink.find("type")->asInt64(), 1);
    EXPECT_EQ(*sink.find("channels")->asInt32(), 2) << "channels is the one 32-bit value";
    EXPECT_EQ(*sink.find("sampleRate")->asInt64(), 48000);
    EXPECT_EQ(outputs.find("active")->asList()->at(1), MethodValue(MethodMap{}));
    for (const char* role : {"console", "multimedia", "communications"}) EXPECT_EQ(*outputs.find(role), sink) << role;
    // No microphone: an empty list and null for every role.
    const MethodValue& inputs = *h.find("audioInputs");
    EXPECT_TRUE(inputs.find("active")->asList()->empty());
    EXPECT_TRUE(inputs.find("console")->isNull());

    const MethodValue bare = hardwareAnswer(std::nullopt, 1, std::nullopt, std::nullopt);
    EXPECT_FALSE(bare.contains("cpuModel"));
    EXPECT_TRUE(bare.find("graphics")->isNull());
    EXPECT_FALSE(bare.contains("audioInputs"));
    EXPECT_FALSE(bare.contains("audioOutputs"));
}

TEST(WindowsDiagnostics, AnswersOnTheChannelWithHardwareReadOffTheMainThread) {
    InProcessMessenger link;
    DiagnosticsSources sources;
    Qt::HANDLE audioThread = nullptr;
    sources.readAudio = [&](std::chrono::milliseconds limit) -> std::optional<AudioEndpoints> {
        audioThread = QThread::currentThreadId();
        EXPECT_EQ(limit, std::chrono::milliseconds(1500));
        return std::nullopt;
    };
    installWindowsDiagnostics(link.host(), sources);
    MethodChannel client(link.app(), windowsDiagnosticsChannel);
    const MethodResult version = runTask(client.call("version"));
    ASSERT_TRUE(version.isSuccess());
    EXPECT_NE(version.value().find("kernel"), nullptr);
    const MethodResult hardware = runTask(client.call("hardware", "ignored arguments"));
    ASSERT_TRUE(hardware.isSuccess());
    EXPECT_NE(hardware.value().find("cpuLogical")->asInt64(), nullptr);
    EXPECT_FALSE(hardware.value().contains("audioOutputs"));
    EXPECT_NE(audioThread, nullptr);
    EXPECT_NE(audioThread, QThread::currentThreadId());
    EXPECT_TRUE(runTask(client.call("update")).isNotImplemented());
}
