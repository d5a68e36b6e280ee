/*
 * Checks the figures a publish request derives for the encoder: video and audio rates, VBV buffer
 * sizes, B frames and the frame rate text. The fixtures supply a complete repeater or DVB request,
 * and a test then changes a field or two and reads the results again. The results follow the
 * fields as they stand at the call, so a switch flipped between two reads shows in the second one.
 */
#include "media/publish_request.h"
#include "request_fixtures.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::dvbRequest;
using testing::repeaterRequest;

TEST(PublishRequest, RepeaterMediumValues) {
    auto request = repeaterRequest(Quality::medium);
    // The repeater buffer holds two seconds of video, 2 x 1,500,000 bits; the low latency switch
    // below cuts it to one second, 1,500,000.
    EXPECT_EQ(request.videoBitrate(), 1'500'000);
    EXPECT_EQ(request.repeaterVbvBits(), 3'000'000);
    EXPECT_EQ(request.audioSampleRate(), 44100);
    EXPECT_EQ(request.audioBitrate(), 64000);
    EXPECT_EQ(request.videoBFrames(), 0);
    EXPECT_EQ(request.videoFps(), 30);
    EXPECT_EQ(request.ffmpegFrameRate(), "30");
    EXPECT_FALSE(request.broadcastDataFits());
    request.repeaterLowLatency = true;
    EXPECT_EQ(request.repeaterVbvBits(), 1'500'000);
    // Only repeater encodes read it; a DVB request gets the doubled value.
    auto dvb = dvbRequest();
    dvb.repeaterLowLatency = true;
    EXPECT_EQ(dvb.repeaterVbvBits(), 2 * dvb.videoBitrate());
}

TEST(PublishRequest, DvbRatesAndBuffers) {
    struct Row {
        const char* what;
        DvbProfile profile;
        const char* endpoint;
        std::int64_t mux;
        bool lowLatency;
        std::int64_t video;
        std::int64_t vbv;
        bool fits;
    };
    // The mux rate is the same throughout, so differences come from endpoint, profile and switch.
    // Software buffers are half the video rate (1,480,000 / 2 = 740,000), NVENC a quarter
    // (1,650,000 / 4 = 412,500). With low latency, half of 1,350,000 would be 675,000, so the
    // 500,000 cap decides.
    const Row rows[] = {
        {"udp lowered for data", DvbProfile::software720, "udp://10.0.0.5:5000", 2'010'695, false, 1'480'000, 740'000,
         true},
        {"rtmp keeps the rate", DvbProfile::software720, "rtmp://10.0.0.5/live/obs", 2'010'695, false, 1'650'000,
         825'000, false},
        {"low latency caps", DvbProfile::software720, "rtmp://10.0.0.5/live/obs", 2'010'695, true, 1'350'000, 500'000,
         false},
        {"nvenc quarter", DvbProfile::nvidia720, "rtmp://10.0.0.5/live/obs", 2'010'695, false, 1'650'000, 412'500,
         false},
    };
    for (const auto& row : rows) {
        auto request = dvbRequest(row.profile, row.endpoint, row.mux);
        request.dvbLowLatency = row.lowLatency;
        EXPECT_EQ(request.videoBitrate(), row.video) << row.what;
        EXPECT_EQ(request.dvbVbvBits(), row.vbv) << row.what;
        EXPECT_EQ(request.broadcastDataFits(), row.fits) << row.what;
        EXPECT_EQ(request.audioSampleRate(), 48000);
        EXPECT_EQ(request.audioBitrate(), 96000);
        EXPECT_EQ(request.ffmpegFrameRate(), "30000/1001");
    }
}

TEST(PublishRequest, AutomaticProfilesAreCappedByTheMuxRateNotTheLowLatencyRule) {
    auto request = dvbRequest(DvbProfile::softwareAuto720, "rtmp://10.0.0.5/live/obs", 2'010'695);
    EXPECT_EQ(request.dvbVbvBits(), 372'000);
    request.dvbLowLatency = true;
    // The expected rate comes from the profile and the mux rate alone, which shows that the low
    // latency switch leaves it unchanged.
    const auto automatic = DvbProfile(DvbProfile::softwareAuto720).videoBitrateFor(2'010'695);
    EXPECT_EQ(request.videoBitrate(), automatic);
    EXPECT_LE(request.dvbVbvBits(), 372'000);
}

TEST(PublishRequest, BFrames) {
    auto request = dvbRequest(DvbProfile::nvidiaObs, "rtmp://10.0.0.5/live/obs");
    EXPECT_EQ(request.videoBFrames(), 1);
    request.dvbLowLatency = true;
    EXPECT_EQ(request.videoBFrames(), 0);
    EXPECT_EQ(dvbRequest(DvbProfile::software720).videoBFrames(), 0);
}

}  // namespace
}  // namespace telvor
