// The pieces of the camera feed that need no FFmpeg: cutting MJPEG into pictures, the video latency
// setting and the statistics file.
#include "core/environment.h"
#include "media/camera_feed.h"

#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {
// The marker literals carry an explicit length, and picture('a', 10) is 14 bytes: FF D8, ten
// letters, FF D9.
QByteArray picture(char fill, int size) {
    return QByteArray("\xFF\xD8", 2) + QByteArray(size, fill) + QByteArray("\xFF\xD9", 2);
}
}  // namespace

TEST(JpegStreamSplitterTest, CutsAtEachEndMarkerAlsoAcrossChunks) {
    JpegStreamSplitter splitter;
    const QByteArray a = picture('a', 10), b = picture('b', 20), c = picture('c', 5);
    // c is 9 bytes long. Its first three, FF D8 and one letter, stay in the splitter while a and b
    // are returned in stream order.
    EXPECT_EQ(splitter.add(a + b + c.left(3)), (std::vector<QByteArray>{a, b}));
    EXPECT_TRUE(splitter.producedFrame());
    // The end marker split between two chunks: FF ends one, D9 starts the next.
    EXPECT_TRUE(splitter.add(c.mid(3, c.size() - 4)).empty());
    // producedFrame() speaks for the latest add(): true after the call that returned a and b,
    // false after one that completed nothing.
    EXPECT_FALSE(splitter.producedFrame());
    EXPECT_EQ(splitter.add(c.right(1)), (std::vector<QByteArray>{c}));
    EXPECT_EQ(splitter.pending(), 0);
    // Garbage before a marker stays part of the picture: no start-of-image check is made.
    EXPECT_EQ(splitter.add(QByteArray("xyz\xFF\xD9", 5)), (std::vector<QByteArray>{QByteArray("xyz\xFF\xD9", 5)}));
    // A 0xD9 without 0xFF before it (at a chunk's start too) ends nothing.
    const QByteArray lone("\xFF\xD8\xD9\x00\xD9\xFF\x00\xD9\xD9\xFF\xD9", 11);
    // The pieces are FF D8 D9, then 00 D9 FF 00 D9, then D9 FF D9. The last one opens with a D9
    // that follows another D9, so only the final FF D9 cuts.
    EXPECT_TRUE(splitter.add(lone.left(3)).empty());
    EXPECT_TRUE(splitter.add(lone.mid(3, 5)).empty());
    EXPECT_EQ(splitter.add(lone.mid(8)), (std::vector<QByteArray>{lone}));
    EXPECT_EQ(splitter.pending(), 0);
}

TEST(JpegStreamSplitterTest, CapacityDoublesAndClearKeepsIt) {
    JpegStreamSplitter splitter;
    EXPECT_EQ(splitter.capacity(), 1024 * 1024);
    EXPECT_TRUE(splitter.add(QByteArray(3 * 1024 * 1024, 'x')).empty());
    // One doubling of 1 MiB gives 2 MiB, too little for 3 MiB of data, so a second one makes it 4
    // MiB.
    EXPECT_EQ(splitter.capacity(), 4 * 1024 * 1024);
    EXPECT_EQ(splitter.pending(), 3 * 1024 * 1024);
    splitter.clear();
    EXPECT_EQ(splitter.pending(), 0);
    EXPECT_EQ(splitter.capacity(), 4 * 1024 * 1024);
    const QByteArray p = picture('p', 100);
    EXPECT_EQ(splitter.add(p), (std::vector<QByteArray>{p}));
}

TEST(CameraFeedTest, VideoLatencyFromTheEnvironment) {
    struct Case {
        const char* value;
        int expected;
    };
    // Spaces around the number are ignored, values are held within 0 to 1000, and text that is no
    // number gives 100. The setting has to be read again on each call for these cases to differ.
    for (const Case& c : {Case{" 250 ", 250}, Case{"-5", 0}, Case{"5000", 1000}, Case{"abc", 100}, Case{"", 100}}) {
        const ScopedEnvironment latency("TELVOR_VIDEO_LATENCY_MS", c.value);
        EXPECT_EQ(CameraFeed::videoLatencyMs(), c.expected) << c.value;
    }
    EXPECT_EQ(CameraFeed::videoLatencyMs(), 100);
}

TEST(CameraStatsTest, WrittenOnlyWithBothVariablesAndTheOldFileKept) {
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath("camera-stats.log");
    {
        const ScopedEnvironment folder("TELVOR_DIAGNOSTIC_DIR", dir.path().toStdString());
        EXPECT_EQ(CameraStats::fromEnvironment("x"), nullptr);
        const ScopedEnvironment verbose("TELVOR_VERBOSE_DIAGNOSTICS", "1");
        {
            // The inner block destroys the statistics before the file is read, because the stop
            // line is expected as the last one.
            auto stats = CameraStats::fromEnvironment("1280x720 @ 30 fps mjpeg");
            ASSERT_NE(stats, nullptr);
            // Twenty frames 110 ms apart take about 2.2 s, enough for a measurement line between
            // start and stop. Their 4096 bytes give the avg_kb=4 in the pattern below.
            for (int i = 0; i < 20; ++i) {
                stats->frame(4096);
                spinFor(110ms);
            }
        }
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = written.readAll().trimmed().split('\n');
        ASSERT_GE(lines.size(), 3);
        EXPECT_TRUE(lines.front().endsWith("Z preview start; mode=1280x720 @ 30 fps mjpeg"))
            << lines.front().constData();
        EXPECT_TRUE(
            QRegularExpression(
                R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z preview fps=\d+\.\d max_gap_ms=\d+ avg_kb=4 ui_max_stall_ms=-?\d+$)re")
                .match(QString::fromUtf8(lines[1]))
                .hasMatch())
            << lines[1].constData();
        EXPECT_TRUE(lines.back().endsWith("Z preview stop"));
        auto again = CameraStats::fromEnvironment("second");
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath("camera-stats.previous.log")));
        const ScopedEnvironment off("TELVOR_VERBOSE_DIAGNOSTICS", "0");
        EXPECT_EQ(CameraStats::fromEnvironment("x"), nullptr);
    }
    const ScopedEnvironment verbose("TELVOR_VERBOSE_DIAGNOSTICS", "1");
    // The overrides of the block above have ended, so both variables are set anew. A folder name
    // of nothing but spaces counts as no folder.
    const ScopedEnvironment missing("TELVOR_DIAGNOSTIC_DIR", "  ");
    EXPECT_EQ(CameraStats::fromEnvironment("x"), nullptr);
}
