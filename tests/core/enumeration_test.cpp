/*
 * Checks what Quality, DvbEncoder and Connection have in common: a zero-based index, a text form,
 * lookup by name or index, and an order. Lookups that fail give a default or an empty optional,
 * not an error.
 */
#include "core/connection.h"
#include "core/dvb_encoder.h"
#include "core/quality.h"

#include <gtest/gtest.h>

#include <set>

using namespace telvor;

TEST(Enumerations, IndexNameAndTextForm) {
    EXPECT_EQ(Quality(Quality::high).index(), 2);
    EXPECT_EQ(Quality(Quality::low).toString(), "Quality.low");
    EXPECT_EQ(DvbEncoder(DvbEncoder::nvenc).toString(), "DvbEncoder.nvenc");
    EXPECT_EQ(Connection(Connection::failed).toString(), "Connection.failed");
    EXPECT_EQ(DvbEncoder(DvbEncoder::amf).index(), 4);

    const auto encoders = DvbEncoder::values();
    ASSERT_EQ(encoders.size(), 5u);
    // The list order and the indexes must agree, so reordering the constants fails here.
    for (std::size_t i = 0; i < encoders.size(); ++i) EXPECT_EQ(encoders[i].index(), static_cast<int>(i));
    EXPECT_EQ(encoders[2], DvbEncoder::vaapi);
    EXPECT_EQ(encoders[3], DvbEncoder::qsv);
}

TEST(Enumerations, StoredNamesFallBackToTheReadersDefault) {
    EXPECT_EQ(Quality::fromName("high", Quality::medium), Quality::high);
    EXPECT_EQ(Quality::fromName("HIGH", Quality::medium), Quality::medium);
    EXPECT_EQ(Quality::fromName(std::nullopt, Quality::medium), Quality::medium);
    EXPECT_EQ(Quality::fromName("", Quality::low), Quality::low);
    // Lookup takes the bare name; the prefixed form that toString() writes is refused.
    EXPECT_FALSE(Connection::tryFromName("Connection.idle").has_value());
    EXPECT_EQ(Connection::tryFromName("streaming"), Connection::streaming);
    EXPECT_FALSE(Quality::fromIndex(3).has_value());
    EXPECT_FALSE(Quality::fromIndex(-1).has_value());
    EXPECT_EQ(Quality::fromIndex(1), Quality::medium);
}

TEST(Enumerations, WorkAsSwitchValuesAndSetKeys) {
    std::set<DvbEncoder> offered(repeaterEncoders.begin(), repeaterEncoders.end());
    EXPECT_EQ(offered.count(DvbEncoder::nvenc), 1u);
    EXPECT_EQ(offered.count(DvbEncoder::qsv), 0u);
    // amf has the highest index, 4, so software sorts before it.
    EXPECT_TRUE(DvbEncoder(DvbEncoder::software) < DvbEncoder(DvbEncoder::amf));
}
