// Native lines in app.log: the exact format, the cut at 767 bytes, and silence where nothing may be written.
#include "platform/native_log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace telvor;

// Pins the text of a native log line byte for byte, then checks how such lines reach the file. The
// first two tests format into a 768-byte buffer and take the returned number as the length. The
// last one sets the data folder and writes through it. That folder is one setting for the whole
// process, so a write goes to the folder set last.
TEST(NativeLog, FormatsUtcTimeWithMilliseconds) {
    struct Case {
        std::int64_t seconds;
        unsigned ms;
        const char* line;
    };
    // 951868799 is the last second of the leap day in 2000, a century year that has one. The 7
    // checks that milliseconds are padded to three digits.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z m\n"},
        {951868799, 7, "2000-02-29T23:59:59.007Z m\n"},
        {1709251199, 999, "2024-02-29T23:59:59.999Z m\n"},
        {4102444800, 42, "2100-01-01T00:00:00.042Z m\n"},
    };
    for (const auto& c : cases) {
        char out[768];
        const std::size_t n = formatNativeLine(out, c.seconds, c.ms, "m");
        EXPECT_EQ(std::string(out, n), c.line);
    }
}

TEST(NativeLog, CutsLongLinesAt767BytesWithoutLineFeed) {
    char out[768];
    const std::string fits(767 - 26, 'x');  // 25 bytes of time and "Z ", plus the line feed
    EXPECT_EQ(formatNativeLine(out, 0, 0, fits.c_str()), 767u);
    EXPECT_EQ(out[766], '\n');
    const std::string longer(2000, 'y');
    // After the 25 bytes of time, 742 of the 2000 letters fit. The last place, index 766, goes to
    // text instead of a line feed.
    EXPECT_EQ(formatNativeLine(out, 0, 0, longer.c_str()), 767u);
    EXPECT_EQ(out[766], 'y');
}

TEST(NativeLog, AppendsOneLinePerCallAndStaysSilentWithoutAFolder) {
    QTemporaryDir dir;
    setNativeDataFolder("");
    writeNativeLine("[native] native: nowhere");
    setNativeDataFolder(QFile::encodeName(dir.path()).constData());
    QFile log(dir.filePath("app.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("2024-01-01T00:00:00.000Z [app] the application's own line\n");
    log.close();
    writeNativeLine("[native] native: process exiting normally");
    writeNativeLine("[native] native: second");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    // Three line feeds split the file into four parts, the last one empty.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[1].endsWith("Z [native] native: process exiting normally"));
    EXPECT_TRUE(lines[2].endsWith("Z [native] native: second"));
    log.close();

    // A deleted data folder is not created again.
    const std::string gone = dir.filePath("deleted").toStdString();
    setNativeDataFolder(gone.c_str());
    writeNativeLine("[native] native: lost");
    EXPECT_FALSE(QDir(dir.filePath("deleted")).exists());
    // A name this long is not kept even in part: the folder becomes empty, which turns writing
    // off.
    setNativeDataFolder(std::string(5000, 'a').c_str());
    EXPECT_STREQ(nativeDataFolder(), "");
}
