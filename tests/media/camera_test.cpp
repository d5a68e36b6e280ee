// Device and mode listings, the mode choice, the v4l2 and PulseAudio mappings and the JPEG chroma reader.
#include "media/camera.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// A mode carries either a codec name or a pixel format. This helper fills the first and leaves the
// second empty, and raw() does the reverse. lo and hi are the lowest and highest frame rate.
DshowMode mjpeg(int w, int h, double lo, double hi) { return {QStringLiteral("mjpeg"), std::nullopt, w, h, lo, hi}; }
DshowMode raw(int w, int h, double lo, double hi, const char* format = "yuyv422") {
    return {std::nullopt, QString::fromLatin1(format), w, h, lo, hi};
}

}  // namespace

// The lookup is asked three times, before, during and after the program's presence, and has to
// follow the disk each time. An answer remembered from the first call would fail the second check.
TEST(FfmpegLocatorTest, UsesTheBundledProgramOnlyWhenItIsThere) {
    const QString tools = QDir(QCoreApplication::applicationDirPath()).filePath("tools");
    const QString bundled = QDir(tools).filePath("ffmpeg");
    ASSERT_FALSE(QFile::exists(bundled)) << "left over from an earlier run: " << bundled.toStdString();
    EXPECT_EQ(ffmpegExecutable(), "ffmpeg");
    ASSERT_TRUE(QDir().mkpath(tools));
    QFile file(bundled);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    // A newly created file normally has no execute permission, so it is granted before the lookup,
    // which then sees a file that could be run.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(ffmpegExecutable(), bundled);
    // This removes the whole tools folder beside the test program, not just the script, so the
    // next run finds the clean start that the first assertion demands.
    QDir(tools).removeRecursively();
    EXPECT_EQ(ffmpegExecutable(), "ffmpeg");
}

TEST(DshowDeviceListingTest, ParsesKindsAlternativeNamesAndSharedNames) {
    // Line ends are mixed on purpose: CR LF, LF and one lone CR after the second camera's
    // alternative name. Each has to end a line, or the entry behind it would be lost or joined to
    // the one before.
    const QString listing = QStringLiteral(
        "[dshow @ 0x1] \"Stray before any header\"\r\n"
        "[dshow @ 0x1] Alternative name \"@device_orphan\"\n"
        "[dshow @ 0x1] DirectShow video devices (some may be both video and audio devices)\n"
        "[dshow @ 0x1]  \"USB Camera\"\n"
        "[dshow @ 0x1]     Alternative name \"@device_pnp_cam1\"\n"
        "[dshow @ 0x1]     Alternative name \"@device_second_alt_ignored\"\n"
        "[dshow @ 0x1]  \"USB Camera\"\n"
        "[dshow @ 0x1]     Alternative name \"@device_pnp_cam2\"\r"
        "[dshow @ 0x1]  \"Screen grabber\" (none)\n"
        "[dshow @ 0x1]  \"Capture card\"  \n"
        "[dshow @ 0x1] DirectShow audio devices\n"
        "[dshow @ 0x1]  \"Microphone\"\n"
        "[dshow @ 0x1]  \"Microphone\"\n"
        "[dshow @ 0x1]  \"Line in\" (audio)\n"
        "[dshow @ 0x1]  \"Cam with kind\" (video)\n"
        "dummy: Immediate exit requested\n");
    // A header sets the kind for the devices under it, and names before the first header are
    // dropped. An alternative name belongs to the device above it and the first one wins. A kind
    // in brackets overrides the header: "Cam with kind" stands under audio but lands in video, and
    // "(none)" drops the screen grabber. The two USB cameras have different ids, so both stay and
    // get numbers.
    const DshowDevices devices = parseDshowDevices(listing);
    EXPECT_EQ(devices.video, (std::vector<CaptureDevice>{{"@device_pnp_cam1", "USB Camera (1)"},
                                                         {"@device_pnp_cam2", "USB Camera (2)"},
                                                         {"Capture card", "Capture card"},
                                                         {"Cam with kind", "Cam with kind"}}));
    // Two microphones of one name and no alternative names collapse into one.
    EXPECT_EQ(devices.audio, (std::vector<CaptureDevice>{{"Microphone", "Microphone"}, {"Line in", "Line in"}}));
    // Text without any header gives two empty lists and no error.
    EXPECT_EQ(parseDshowDevices("nothing here\n"), DshowDevices{});
}

TEST(DshowModeListingTest, ParsesModesAndDropsRepeats) {
    const QString listing = QStringLiteral(
        "[dshow @ 0x1]   vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30\n"
        "[dshow @ 0x1]   pixel_format=yuyv422  min s=640x480 fps=7.5 max s=640x480 fps=29.97\n"
        "[dshow @ 0x1]   vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30\n"
        "[dshow @ 0x1]   pixel_format=nv12  min s=320x240 fps=15 max s=1920x1080 fps=60\n");
    // The third line repeats the first and is dropped, and the order of first appearance is kept.
    // The nv12 line spans a range of sizes: the larger one, 1920x1080, becomes the mode's size,
    // while the rates come from both ends, 15 and 60.
    EXPECT_EQ(parseDshowModes(listing), (std::vector<DshowMode>{mjpeg(1280, 720, 5, 30), raw(640, 480, 7.5, 29.97),
                                                                raw(1920, 1080, 15, 60, "nv12")}));
    EXPECT_TRUE(parseDshowModes("no modes").empty());
    // A line that has the shape of a mode but holds an unreadable number throws, unlike text with
    // no mode in it, which gives an empty list.
    EXPECT_THROW(parseDshowModes("vcodec=mjpeg  min s=1x1 fps=1.2.3 max s=1x1 fps=30"), FormatError);
}

TEST(DshowModeTest, FrameRateLabelAndInputOptions) {
    struct Case {
        double lo, hi;
        const char* fps;
    };
    // The expected rate is 30 brought into the mode's range: 5 to 60 gives 30, 7.5 to 15 is capped
    // at 15, and 60 to 60 is raised to 60. Fractions are kept and whole numbers are written
    // without a decimal point.
    for (const Case& c : {Case{5, 60, "30"}, Case{7.5, 15, "15"}, Case{60, 60, "60"}, Case{29.97, 29.97, "29.97"},
                          Case{5, 7.5, "7.5"}}) {
        EXPECT_EQ(mjpeg(640, 480, c.lo, c.hi).fps(), c.fps) << c.lo << ".." << c.hi;
    }
    EXPECT_EQ(mjpeg(1280, 720, 5, 30).label(), "1280x720 @ 30 fps mjpeg");
    EXPECT_EQ(raw(640, 480, 5, 15).label(), "640x480 @ 15 fps yuyv422");
    // v4l2 takes codec names and pixel formats through the same -input_format option, so a raw
    // mode and an mjpeg mode differ only in its value.
    EXPECT_EQ(raw(640, 480, 5, 15).inputOptions(),
              (QStringList{"-input_format", "yuyv422", "-video_size", "640x480", "-framerate", "15"}));
    // FFmpeg applies options to the input that follows them, so the mode's options have to stand
    // before -i.
    EXPECT_EQ(dshowCameraInput("/dev/v4l/by-id/usb-cam", mjpeg(1280, 720, 5, 30)),
              (QStringList{"-f", "v4l2", "-input_format", "mjpeg", "-video_size", "1280x720", "-framerate", "30", "-i",
                           "/dev/v4l/by-id/usb-cam"}));
    // Without a mode, no format, size or rate is passed on.
    EXPECT_EQ(dshowCameraInput("/dev/video0", std::nullopt), (QStringList{"-f", "v4l2", "-i", "/dev/video0"}));
    EXPECT_EQ(microphoneInput("telvor_null_source"), (QStringList{"-f", "pulse", "-i", "telvor_null_source"}));
}

TEST(DshowModeChoiceTest, RanksSizesAndTheMakerRule) {
    struct Case {
        const char* name;
        std::vector<DshowMode> modes;
        QString id;
        QString label;
        std::optional<DshowMode> expected;
    };
    // In the pairs that set raw against mjpeg, or one size against another, the winner is often
    // listed last, so taking the first entry would not pass. Rate matters too: raw at 10 fps loses
    // to mjpeg at 24, but when no mode is fast, 1280x720 at 10 still beats 640x480 at 15. The
    // maker is recognised in the id, whatever its letter case, in the label, or by the vendor
    // number in the device path.
    const std::vector<Case> cases{
        {"raw wins below 1080p", {mjpeg(1280, 720, 5, 30), raw(1280, 720, 5, 30)}, "cam", "", raw(1280, 720, 5, 30)},
        {"mjpeg wins at 1080p",
         {raw(1920, 1080, 30, 30), mjpeg(1920, 1080, 30, 30)},
         "Logi cam",
         "",
         mjpeg(1920, 1080, 30, 30)},
        {"10 fps raw passed over",
         {raw(1280, 720, 5, 10), mjpeg(1280, 720, 24, 24)},
         "cam",
         "",
         mjpeg(1280, 720, 24, 24)},
        {"maker takes 1080p",
         {mjpeg(1280, 720, 5, 30), mjpeg(1920, 1080, 5, 30)},
         "LOGITECH thing",
         "",
         mjpeg(1920, 1080, 5, 30)},
        {"maker by label",
         {mjpeg(1280, 720, 5, 30), mjpeg(1920, 1080, 5, 30)},
         "/dev/video0",
         "Logi C270",
         mjpeg(1920, 1080, 5, 30)},
        {"maker by vendor id",
         {mjpeg(1280, 720, 5, 30), mjpeg(1920, 1080, 5, 30)},
         "/dev/v4l/by-id/usb-046d_HD_Pro_Webcam_C920_1234-video-index0",
         "HD Pro Webcam C920",
         mjpeg(1920, 1080, 5, 30)},
        {"others take 720p", {mjpeg(1920, 1080, 5, 30), mjpeg(1280, 720, 5, 30)}, "cam", "", mjpeg(1280, 720, 5, 30)},
        {"largest at 24",
         {mjpeg(640, 480, 5, 30), mjpeg(800, 600, 5, 30), mjpeg(3840, 2160, 5, 30)},
         "cam",
         "",
         mjpeg(800, 600, 5, 30)},
        {"only 2160p", {raw(3840, 2160, 5, 30), mjpeg(3840, 2160, 5, 30)}, "cam", "", mjpeg(3840, 2160, 5, 30)},
        {"slow 720p", {raw(1280, 720, 5, 10), raw(640, 480, 5, 15)}, "cam", "", raw(1280, 720, 5, 10)},
        {"empty", {}, "cam", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(selectDshowMode(c.modes, c.id, c.label), c.expected) << c.name;
}

TEST(DshowModeChoiceTest, SmallestModeForSnapshots) {
    // 160x120 is passed over although it is the smallest. Of the two modes at 320x240, mjpeg is
    // preferred to raw.
    EXPECT_EQ(
        smallestDshowMode({raw(160, 120, 5, 30), raw(640, 480, 5, 30), raw(320, 240, 5, 30), mjpeg(320, 240, 5, 30)}),
        mjpeg(320, 240, 5, 30));
    EXPECT_EQ(smallestDshowMode({raw(320, 240, 5, 30), raw(320, 240, 5, 15, "nv12")}), raw(320, 240, 5, 30));
    // When nothing but a too small mode is offered the result is empty, so a caller has to be
    // ready for no mode.
    EXPECT_EQ(smallestDshowMode({raw(160, 120, 5, 30)}), std::nullopt);
}

TEST(V4l2MappingTest, CamerasFromCaptureNodes) {
    const std::vector<V4l2Node> nodes{
        {"/dev/video0", "/dev/v4l/by-id/usb-046d_C920_A-video-index0", "HD Pro Webcam C920", true},
        {"/dev/video1", "/dev/v4l/by-id/usb-046d_C920_A-video-index1", "HD Pro Webcam C920", false},  // metadata
        {"/dev/video2", "", "HD Pro Webcam C920", true},
        {"/dev/video3", "", "Integrated Camera", true},
    };
    // The by-id path serves as the id where there is one, otherwise the plain device path. Nodes
    // that cannot capture are removed before names are numbered, so the C920 entries count 1 and
    // 2, not 1 to 3.
    EXPECT_EQ(v4l2Cameras(nodes),
              (std::vector<CaptureDevice>{{"/dev/v4l/by-id/usb-046d_C920_A-video-index0", "HD Pro Webcam C920 (1)"},
                                          {"/dev/video2", "HD Pro Webcam C920 (2)"},
                                          {"/dev/video3", "Integrated Camera"}}));
}

TEST(V4l2MappingTest, ModesFromARecordedEnumeration) {
    // As a common USB camera reports itself: MJPEG and YUYV at several sizes, discrete intervals.
    const std::vector<V4l2Format> formats{
        {v4l2Fourcc('M', 'J', 'P', 'G'), true, {{1280, 720, {30, 24, 15, 10, 5}}, {1920, 1080, {30, 15}}}},
        {v4l2Fourcc('Y', 'U', 'Y', 'V'), false, {{640, 480, {30, 15}}, {1280, 720, {10, 5}}, {800, 600, {}}}},
        {v4l2Fourcc('S', '9', '1', '0'), true, {{640, 480, {30}}}},  // no FFmpeg name: left out
        {v4l2Fourcc('H', '2', '6', '4'), true, {{1920, 1080, {30}}}},
    };
    const auto modes = v4l2Modes(formats);
    // The separate rates of a size shrink to their lowest and highest: 30, 24, 15, 10, 5 becomes 5
    // to 30. 800x600 lists no rates and gives no mode. The compressed flag decides whether the
    // name is stored as codec or as pixel format.
    EXPECT_EQ(modes,
              (std::vector<DshowMode>{mjpeg(1280, 720, 5, 30), mjpeg(1920, 1080, 15, 30), raw(640, 480, 15, 30),
                                      raw(1280, 720, 5, 10), DshowMode{"h264", std::nullopt, 1920, 1080, 30, 30}}));
    EXPECT_EQ(selectDshowMode(modes, "/dev/v4l/by-id/usb-046d_C920_A-video-index0", "HD Pro Webcam C920"),
              mjpeg(1920, 1080, 15, 30));
    // The same modes give another answer for another camera. At 1280x720 raw would normally win,
    // but here it reaches only 10 fps, so mjpeg is taken.
    EXPECT_EQ(selectDshowMode(modes, "/dev/video3", "Integrated Camera"), mjpeg(1280, 720, 5, 30));
}

TEST(PulseSourceListingTest, DropsMonitorsAndNumbersSharedDescriptions) {
    const QByteArray listing =
        "Auto-detected sources for pulse:\n"
        "  telvor_null.monitor [Monitor of Null Output] (none)\n"
        "* telvor_null_source [Null Input] (none)\n"
        "  usb_mic_a [USB Microphone] (none)\r\n"
        "  usb_mic_b [USB Microphone] (none)\n"
        "  bare []\n"
        "garbage line\n";
    // The leading star does not affect the listing. A source with empty brackets is labelled with
    // its own name, and lines without brackets are skipped. The CR after the first USB microphone
    // must not end up in its label, or the two would no longer share a name and be numbered.
    EXPECT_EQ(parsePulseSources(listing), (std::vector<CaptureDevice>{{"telvor_null_source", "Null Input"},
                                                                      {"usb_mic_a", "USB Microphone (1)"},
                                                                      {"usb_mic_b", "USB Microphone (2)"},
                                                                      {"bare", "bare"}}));
    EXPECT_TRUE(parsePulseSources("").empty());
}

TEST(PulseSourceListingTest, TheServersDefaultIsAMicrophoneOnlyWhenItIsNoMonitor) {
    struct Case {
        const char* listing;
        const char* expected;
    };
    // The star marks the server's default. In the second case it stands on a monitor, and the
    // answer is empty; the real microphone below is not taken in its place. No star, or an error
    // text, also gives an empty answer.
    for (const Case& c : {
             Case{"  telvor_null.monitor [Monitor of Null Output] (none)\n* telvor_null_source [Null Input] (none)\n",
                  "telvor_null_source"},
             Case{"* telvor_null.monitor [Monitor of Null Output] (none)\n  usb_mic [USB Microphone] (none)\n", ""},
             Case{"  usb_mic [USB Microphone] (none)\n", ""},
             Case{"Auto-detected sources for pulse:\nCannot list sources: Generic error in an external library\n", ""},
         }) {
        EXPECT_EQ(defaultPulseSource(c.listing), QString(c.expected)) << c.listing;
    }
}

TEST(JpegPixelFormatTest, ReadsTheStartOfFrameOnly) {
    // SOI, an APP0 of 4 bytes, then an SOF0 for 3 components with the given sampling bytes.
    auto jpeg = [](unsigned char marker, int components, unsigned char first, unsigned char second) {
        // The length is given because the bytes contain zeros, at which a plain C string would
        // end. The segment length of 4 counts its own two bytes, so two bytes of content follow.
        QByteArray b("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8);
        b += QByteArray("\xFF\xFF", 2);  // fill byte before the next marker
        b += char(marker);
        // The frame header's length is 17, which is 8 plus 3 for each of three components. It is
        // followed by 8 bits per sample, height 720 and width 1280.
        b += QByteArray("\x00\x11\x08\x02\xD0\x05\x00", 7);
        b += char(components);
        b += char(1);
        // A sampling byte holds the horizontal factor in its high half and the vertical one in its
        // low half, so 0x21 means 2 across and 1 down.
        b += char(first);
        b += char(0);
        b += char(2);
        b += char(second);
        // This ends the second component, adds a third one sampled 1 by 1, and begins the scan
        // marker.
        b += QByteArray("\x01\x03\x11\x01\xFF\xDA", 6);
        return b;
    };
    struct Case {
        unsigned char marker;
        int components;
        unsigned char first, second;
        std::optional<QString> expected;
    };
    // The format follows from the first component's factors against the second's: 2x2 over 1x1 is
    // 4:2:0, 2x1 is 4:2:2, and equal factors are 4:4:4. A single component is gray. Ratios without
    // a listed format, a factor of zero as in 0x10, and the frame type 0xC3 give no answer.
    for (const Case& c : {Case{0xC0, 3, 0x22, 0x11, "yuvj420p"}, Case{0xC0, 3, 0x21, 0x11, "yuvj422p"},
                          Case{0xC2, 3, 0x11, 0x11, "yuvj444p"}, Case{0xC1, 1, 0x11, 0x11, "gray"},
                          Case{0xC0, 3, 0x41, 0x11, std::nullopt}, Case{0xC0, 3, 0x32, 0x21, std::nullopt},
                          Case{0xC0, 3, 0x22, 0x10, std::nullopt}, Case{0xC3, 3, 0x22, 0x11, std::nullopt}}) {
        EXPECT_EQ(jpegPixelFormat(jpeg(c.marker, c.components, c.first, c.second)), c.expected)
            << std::hex << int(c.marker) << " " << int(c.first) << "/" << int(c.second);
    }
    const QByteArray full = jpeg(0xC0, 3, 0x22, 0x11);
    // Cut short before the second component's sampling byte: nothing is read past the end.
    for (qsizetype cut = 0; cut <= 24; ++cut) EXPECT_EQ(jpegPixelFormat(full.left(cut)), std::nullopt) << cut;
    // After the start of image a byte other than 0xFF stands where a marker is due, and the result
    // is empty.
    EXPECT_EQ(jpegPixelFormat(QByteArray("\xFF\xD8\x12\x34\x56\x78\x9A", 7)), std::nullopt);
}
