/*
 * Pins the four display labels, which need not follow the constant's name: streaming reads "ON
 * AIR", not "STREAMING".
 */
#include "core/connection.h"

#include <gtest/gtest.h>

using namespace telvor;

TEST(Connection, DisplayLabels) {
    EXPECT_EQ(Connection(Connection::idle).label(), "IDLE");
    EXPECT_EQ(Connection(Connection::connecting).label(), "CONNECTING");
    EXPECT_EQ(Connection(Connection::streaming).label(), "ON AIR");
    EXPECT_EQ(Connection(Connection::failed).label(), "FAILED");
}
