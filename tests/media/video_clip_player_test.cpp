// The insert's pure pieces: what FFmpeg's diagnostics say about a file, the argument lists of a file insert
// and a window capture, the sample carry of the clip sound, and window source paths.
#include "core/environment.h"
#include "media/screen_capture.h"
#include "media/video_clip_player.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// Packs the values as FFmpeg's f32le does, four bytes each with the lowest first, whatever the
// byte order of the machine. The uninitialised bytes are all overwritten: three values fill
// offsets 0 to 11.
QByteArray floats(const std::vector<float>& values) {
    QByteArray bytes(qsizetype(values.size() * 4), Qt::Uninitialized);
    for (size_t i = 0; i < values.size(); ++i) qToLittleEndian(values[i], bytes.data() + 4 * i);
    return bytes;
}

}  // namespace

TEST(VideoClipInfoTest, StreamsOfTheDiagnosticsDecide) {
    struct Case {
        const char* name;
        const char* text;
        // First whether there is a picture to play, then whether there is sound.
        VideoClipInfo expected;
    };
    // A stream line counts when it starts with the stream words after blanks, whatever language
    // tag or id stands between number and type. A cover picture is not a film, so the song has
    // sound alone. The last two cases keep the match strict about letter case and about text in
    // front.
    const Case cases[] = {
        {"film with sound",
         "Input #0, matroska,webm, from 'a.mkv':\n"
         "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 320x240, 30 fps\n"
         "  Stream #0:1(eng): Audio: aac (LC), 48000 Hz, mono, fltp (default)\n"
         "At least one output file must be specified\n",
         {true, true}},
        {"cover picture of a song",
         "Input #0, mp3, from 'song.mp3':\n"
         "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n"
         "  Stream #0:1: Video: mjpeg (Baseline), yuvj444p(pc), 64x64, 90k tbr (attached pic)\n",
         {false, true}},
        {"silent film with an id", "    Stream #0:0[0x1e0]: Video: mpeg2video (Main), yuv420p\n", {true, false}},
        {"missing file", "missing.mkv: No such file or directory\n", {false, false}},
        {"type word in lower case", "  Stream #0:0: video: h264\n", {false, false}},
        {"stream words inside a line", "note: Stream #0:0: Video: h264\n", {false, false}},
    };
    for (const Case& c : cases) {
        // The case name in the message tells which text failed, since the loop goes on after a
        // mismatch.
        EXPECT_EQ(parseVideoClipInfo(QString::fromUtf8(c.text)), c.expected) << c.name;
    }
}

TEST(VideoClipArgumentsTest, AFileInsertWithAndWithoutSound) {
    // Options in front of -i belong to the input, so looping and real-time reading must come
    // before the path. The path is one list item and needs no quotes for its space. The capital V
    // skips attached pictures. Scaling fits the picture inside the frame and padding centres it:
    // 320x240 becomes 960x720 with bars of 160 on each side.
    const QStringList picture{"-hide_banner",
                              "-loglevel",
                              "error",
                              "-stream_loop",
                              "-1",
                              "-re",
                              "-i",
                              "/clips/a b.mkv",
                              "-map",
                              "0:V:0",
                              "-an",
                              "-sn",
                              "-vf",
                              "fps=30:start_time=0,scale=1280:720:force_original_aspect_ratio=decrease,"
                              "pad=1280:720:(ow-iw)/2:(oh-ih)/2"};
    const QStringList jpeg{"-c:v", "mjpeg", "-q:v", "3", "-threads", "2", "-f", "image2pipe", "pipe:1"};
    EXPECT_EQ(videoClipArguments("/clips/a b.mkv", std::nullopt, std::nullopt), picture + jpeg);
    // A second output of the same FFmpeg run, so it repeats its own mapping and exclusions. Mono
    // f32le means four bytes a sample, the unit in which PcmSampleCarry cuts the stream. Switching
    // chunked posting off keeps HTTP chunk headers out of the samples.
    const QStringList sound{"-map",
                            "0:a:0",
                            "-vn",
                            "-sn",
                            "-af",
                            "aresample=44100:async=1:first_pts=0:min_hard_comp=0.001",
                            "-ac",
                            "1",
                            "-ar",
                            "44100",
                            "-c:a",
                            "pcm_f32le",
                            "-f",
                            "f32le",
                            "-chunked_post",
                            "0",
                            "http://127.0.0.1:4000/s3cr3t/sound"};
    // The pixel format has to stand before pipe:1, because FFmpeg applies output options to the
    // next output named.
    const QStringList withSound = picture + QStringList{"-pix_fmt", "yuvj420p"} + jpeg + sound;
    EXPECT_EQ(videoClipArguments("/clips/a b.mkv", QString("http://127.0.0.1:4000/s3cr3t/sound"), QString("yuvj420p")),
              withSound);
}

TEST(VideoClipArgumentsTest, WindowCapturesOfTheInsertAndThePreview) {
    // The display name ends up as the grab's input, so it is fixed here to make the expected list
    // independent of the machine.
    const ScopedEnvironment display("DISPLAY", ":57");
    const QStringList grab{"-hide_banner", "-loglevel", "error",      "-f",      "x11grab", "-framerate", "30",
                           "-draw_mouse",  "1",         "-window_id", "4194311", "-i",      ":57"};
    // Everything but the pixel format is left at its default, so the expected list also pins the
    // insert's defaults: 30 pictures a second, 1280x720, quality 3.
    WindowCaptureSettings insert;
    insert.pixelFormat = "yuvj422p";
    // Unlike a file insert, a live window has no loop, no real-time reading and no fps filter.
    const QStringList expected =
        grab +
        QStringList{"-map",     "0:V:0",
                    "-an",      "-sn",
                    "-vf",      "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2",
                    "-pix_fmt", "yuvj422p",
                    "-c:v",     "mjpeg",
                    "-q:v",     "3",
                    "-threads", "2",
                    "-f",       "image2pipe",
                    "pipe:1"};
    // The flag picks the grabber: false gives x11grab with the window id as an option, true gives
    // gfxcapture with the handle inside the filter text.
    EXPECT_EQ(windowCaptureArguments(4194311, false, insert), expected);
    // Rate, width, height and quality. Without a pixel format the argument is left out altogether.
    const WindowCaptureSettings preview{10, 640, 360, 5, std::nullopt};
    const QStringList previewArguments = windowCaptureArguments(77, true, preview);
    // Skips the first three arguments and compares the next four; the check below takes over at
    // index 7, the sum of both.
    EXPECT_EQ(previewArguments.mid(3, 4),
              (QStringList{"-f", "lavfi", "-i",
                           "gfxcapture=hwnd=77:max_framerate=10:resize_mode=scale_aspect,hwdownload,format=bgra"}));
    EXPECT_EQ(previewArguments.mid(7),
              (QStringList{"-map", "0:V:0", "-an", "-sn", "-vf",
                           "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2", "-c:v",
                           "mjpeg", "-q:v", "5", "-threads", "2", "-f", "image2pipe", "pipe:1"}));
}

TEST(PcmSampleCarryTest, KeepsTheBytesOfAnUnfinishedSample) {
    PcmSampleCarry carry;
    // Twelve bytes in all, cut below at 7, 8 and 10 so that samples break at different places.
    const QByteArray bytes = floats({0.5f, -0.25f, 1.0f});
    // 4n + 3 bytes: n samples now, the 3 bytes wait for the next chunk.
    EXPECT_EQ(carry.add(bytes.left(7)), std::vector<float>{0.5f});
    EXPECT_EQ(carry.pending(), 3);
    // A single byte completes the second sample, bytes 4 to 7. Losing or repeating one byte would
    // shift every later sample.
    EXPECT_EQ(carry.add(bytes.mid(7, 1)), std::vector<float>{-0.25f});
    EXPECT_EQ(carry.pending(), 0);
    // Half a sample gives nothing yet; bytes 10 and 11 complete it in the next call.
    EXPECT_TRUE(carry.add(bytes.mid(8, 2)).empty());
    EXPECT_EQ(carry.add(bytes.mid(10)), std::vector<float>{1.0f});
    // An empty chunk with nothing pending is accepted and yields no samples.
    EXPECT_TRUE(carry.add({}).empty());
}

TEST(CaptureWindowTest, SourcePathsRoundTripAndOnlyWellFormedOnesParse) {
    const CaptureWindow notes{123, "Notes", "gedit"};
    // The path carries the handle and the title. The process name, the third field, is not
    // written.
    EXPECT_EQ(notes.path(), "telvor-capture:window:123:Notes");
    struct Case {
        const char* text;
        std::optional<CaptureWindow> expected;
    };
    // The handle ends at the first colon after it, so a title may hold colons itself, and a
    // missing title reads as an empty one. The handle must be plain digits and not zero: signs and
    // blanks, which a lenient number parser accepts, are refused. Twenty nines exceed 64 bits and
    // must fail, not wrap round to some other window.
    const Case cases[] = {
        {"telvor-capture:window:123:Log: week 3", CaptureWindow{123, "Log: week 3", ""}},
        {"telvor-capture:window:123", CaptureWindow{123, "", ""}},
        {"telvor-capture:window:123:", CaptureWindow{123, "", ""}},
        {"telvor-capture:window:0:Zero", std::nullopt},
        {"telvor-capture:window:abc:Letters", std::nullopt},
        {"telvor-capture:window:-5:Negative", std::nullopt},
        {"telvor-capture:window:+5:Signed", std::nullopt},
        {"telvor-capture:window: 5:Blank", std::nullopt},
        {"telvor-capture:window:99999999999999999999:Huge", std::nullopt},
        {"telvor-capture:window:", std::nullopt},
        {"/home/op/Videos/clip.mkv", std::nullopt},
        {"TELVOR-CAPTURE:window:5:Case", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptureWindow::parse(QString::fromUtf8(c.text)), c.expected) << c.text;
    // A parsed window has no process name, so it never equals the listed one of the same handle.
    EXPECT_NE(CaptureWindow::parse(notes.path()), notes);
    EXPECT_EQ(CaptureWindow::parse(notes.path())->hwnd, notes.hwnd);
    // Equal windows must hash alike, or a hash container would not find one that is in it.
    EXPECT_EQ(qHash(notes), qHash(CaptureWindow{123, "Notes", "gedit"}));
}
