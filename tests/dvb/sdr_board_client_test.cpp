// Pure parts of the pairing client: the device name, the status record, the origin and the error kinds.
#include "dvb/sdr_board_client.h"

#include <gtest/gtest.h>

using namespace telvor;

TEST(SdrDeviceName, KeepsPrintableAsciiWithinThirtyNine) {
    // The two UTF-8 bytes of the accented letter and the tab are dropped, not replaced, so the
    // text closes up to nine characters.
    EXPECT_EQ(sdrDeviceName("Caf\xc3\xa9\tTELVOR"), "CafTELVOR");
    EXPECT_EQ(sdrDeviceName("   "), "");
    EXPECT_EQ(sdrDeviceName("  TELVOR on Windows  "), "TELVOR on Windows");
    const std::string longName = "abcdefghij abcdefghij abcdefghij abcdefghij ab";  // 46 characters, a blank at 39
    ASSERT_EQ(longName.size(), 46u);
    // Three groups of 11 characters make 33, and six more letters reach 39, so the cut may fall
    // inside a word.
    EXPECT_EQ(sdrDeviceName(longName), "abcdefghij abcdefghij abcdefghij abcdef");
    // The cut at 39 leaves 38 letters and a blank, so the name has to be trimmed after the cut as
    // well as before.
    EXPECT_EQ(sdrDeviceName(std::string(38, 'x') + " yyyyyy"), std::string(38, 'x'));
}

TEST(SdrPairStatusTest, ReadsForgivingly) {
    EXPECT_EQ(SdrPairStatus::fromJson(Json::object()), SdrPairStatus{});
    EXPECT_EQ(SdrPairStatus::fromJson(Json::array()), SdrPairStatus{});
    const auto s = SdrPairStatus::fromJson(Json{{"pairing", false},
                                                {"paired", true},
                                                {"devices", 2},
                                                {"code_required", true},
                                                {"id", "0a1b2c3d"},
                                                {"name", "Me"}});
    EXPECT_FALSE(s.pairing);
    EXPECT_TRUE(s.paired);
    EXPECT_EQ(s.devices, 2);
    EXPECT_TRUE(s.codeRequired);
    EXPECT_EQ(s.id, "0a1b2c3d");
    EXPECT_EQ(SdrPairStatus::fromJson(s.toJson()), s);
    // A number written as a fraction or exponent is not taken as a count and gives 0, while an
    // integer too large for int is held at the maximum.
    EXPECT_EQ(SdrPairStatus::fromJson(Json{{"devices", 2.0}}).devices, 0);
    EXPECT_EQ(SdrPairStatus::fromJson(Json{{"devices", 1e300}}).devices, 0);
    EXPECT_EQ(SdrPairStatus::fromJson(Json{{"devices", 99999999999LL}}).devices, std::numeric_limits<int>::max());
    // A value of the wrong type falls back to the field's own default, which is true for pairing
    // and false for paired.
    EXPECT_TRUE(SdrPairStatus::fromJson(Json{{"pairing", "no"}}).pairing);
    EXPECT_FALSE(SdrPairStatus::fromJson(Json{{"paired", 1}}).paired);
}

TEST(SdrBoardOriginTest, KeepsSchemeHostAndPortOnly) {
    // Path, query and fragment go; a port is kept when given and not made up when absent.
    EXPECT_EQ(sdrBoardOrigin(QUrl("http://10.0.0.5:8087/api/tx/status?x=1#f")).toString(), "http://10.0.0.5:8087");
    EXPECT_EQ(sdrBoardOrigin(QUrl("http://board.local/api/tx/status")).toString(), "http://board.local");
}

TEST(SdrBoardErrorTest, TextForm) {
    EXPECT_EQ(SdrBoardError(SdrBoardError::tooManyAttempts).toString(), "SdrBoardError.tooManyAttempts");
    // A new error kind changes this count, so it has to be updated together with the list.
    EXPECT_EQ(SdrBoardError::values().size(), 9u);
}
