// The 44-byte placement record: layout, the checks that decide whether a stored record is used, and the
// settings value kept byte for byte.
#include "platform/window_placement.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

using namespace telvor;

// Follows a window's placement from a rectangle to a record of eleven 32-bit values and back, then
// into the settings. forWindow builds the record, toBytes writes it, and fromBytes returns an
// empty optional when it does not accept the bytes. The store passes the same bytes through
// QSettings and gives back nothing when the value is absent or of another type.
TEST(WindowPlacement, LaysOutTheRecordLittleEndian) {
    const WindowPlacement p = WindowPlacement::forWindow(QRect(10, 20, 1280, 720), true);
    // The last four values are edges, not a size: 0x050a is 1290, or 10 + 1280, and 0x02e4 is 740,
    // or 20 + 720. The right edge is thus one more than QRect::right() would give. The first
    // value, 0x2c, is the record's own length of 44.
    EXPECT_EQ(p.toBytes().toHex(), QByteArray("2c000000"
                                              "00000000"
                                              "03000000"
                                              "ffffffff"
                                              "ffffffff"
                                              "ffffffff"
                                              "ffffffff"
                                              "0a000000"
                                              "14000000"
                                              "0a050000"
                                              "e4020000"));
    EXPECT_EQ(WindowPlacement::fromBytes(p.toBytes()), p);
    EXPECT_EQ(p.normalRect(), QRect(10, 20, 1280, 720));
}

TEST(WindowPlacement, UsesOnlyWholeRecordsWithAnArea) {
    const QByteArray good = WindowPlacement::forWindow(QRect(-100, -50, 300, 200), false).toBytes();
    // Returns a copy of the good record with one value replaced, lowest byte first. The offset is
    // in bytes: 36 is the right edge and 40 the bottom edge.
    auto with = [&](int at, std::uint32_t v) {
        QByteArray b = good;
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return b;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        bool used;
    };
    // The good record's left edge is -100 and its top is -50. A right edge of -100 therefore
    // leaves a width of 0, and a bottom edge of -60 a height of -10. Negative coordinates by
    // themselves are accepted.
    const Case cases[] = {
        {"whole record, negative origin", good, true},
        {"40 bytes", good.left(40), false},
        {"48 bytes", good + QByteArray(4, '\0'), false},
        {"empty", QByteArray(), false},
        {"length field 40", with(0, 40), false},
        {"zero width", with(36, static_cast<std::uint32_t>(-100)), false},
        {"negative height", with(40, static_cast<std::uint32_t>(-60)), false},
        {"other flags and show command", with(8, 7), true},
    };
    for (const auto& c : cases) EXPECT_EQ(WindowPlacement::fromBytes(c.bytes).has_value(), c.used) << c.name;
}

TEST(WindowPlacementStore, KeepsTheValueByteForByte) {
    QTemporaryDir dir;
    // Sends the settings to the temporary folder. It has to come before the first read, because
    // QSettings objects that already exist keep their old path.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    const WindowPlacementStore store({.organization = "TELVOR", .application = "Dravel"});
    EXPECT_TRUE(store.readBytes().isEmpty());
    EXPECT_FALSE(store.read());
    WindowPlacement p = WindowPlacement::forWindow(QRect(0, 0, 10, 10), false);
    p.minX = 0x0A0D0000;  // bytes that a text format could mangle: line feed, carriage return, zero
    ASSERT_TRUE(store.write(p));
    EXPECT_EQ(store.readBytes(), p.toBytes());
    // Reads through a separate QSettings object, so the names and the key that the store uses are
    // checked too.
    EXPECT_EQ(QSettings("TELVOR", "Dravel").value("MainWindowPlacement").toByteArray().size(), 44);
    // A value of another type is no record.
    QSettings("TELVOR", "Dravel").setValue("MainWindowPlacement", QStringLiteral("text"));
    EXPECT_TRUE(store.readBytes().isEmpty());
}
