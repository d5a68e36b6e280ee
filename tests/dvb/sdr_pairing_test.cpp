/*
 * Checks how a pairing is built, stored as JSON, read back and tied to the host of its board.
 * Reading and constructing hold to the same form, a token of 64 hex digits and an id of 8, but
 * reading answers bad input with no value while constructing throws FormatError. Writing a pairing
 * and reading it again must give an equal one, with or without a host.
 */
#include "dvb/sdr_pairing.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// Mixes both letter cases, since either is accepted: 22 + 22 + 16 + 4 gives 64 digits.
const std::string token64 = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
const std::string id8 = "a1B2c3D4";

}  // namespace

TEST(SdrPairing, FromJsonTakesOnlyValidTokenAndId) {
    struct Case {
        const char* what;
        Json value;
        bool accepted;
        std::string name;
    };
    // Token and id decide whether there is a pairing at all; a name of the wrong type only costs
    // the name. The token with a line break is 64 characters long, so a check of the length alone
    // would let it through.
    const Case cases[] = {
        {"no name", {{"token", token64}, {"id", id8}}, true, ""},
        {"with name", {{"token", token64}, {"id", id8}, {"name", "TELVOR on Windows"}}, true, "TELVOR on Windows"},
        {"name not a text", {{"token", token64}, {"id", id8}, {"name", 7}}, true, ""},
        {"63-digit token", {{"token", token64.substr(1)}, {"id", id8}}, false, ""},
        {"65-digit token", {{"token", token64 + "0"}, {"id", id8}}, false, ""},
        {"token with g", {{"token", "g" + token64.substr(1)}, {"id", id8}}, false, ""},
        {"id with g", {{"token", token64}, {"id", "a1b2c3dg"}}, false, ""},
        {"7-digit id", {{"token", token64}, {"id", "a1b2c3d"}}, false, ""},
        {"token with a line break", {{"token", token64.substr(0, 63) + "\n"}, {"id", id8}}, false, ""},
        {"token a number", {{"token", 12}, {"id", id8}}, false, ""},
        {"id missing", {{"token", token64}}, false, ""},
        {"array", Json::array({token64, id8}), false, ""},
        {"null", Json(), false, ""},
    };
    for (const auto& c : cases) {
        const auto pairing = SdrPairing::fromJson(c.value);
        EXPECT_EQ(pairing.has_value(), c.accepted) << c.what;
        if (pairing) {
            EXPECT_EQ(pairing->name(), c.name) << c.what;
        }
    }
}

TEST(SdrPairing, JsonRoundTripKeepsOrderAndValues) {
    const SdrPairing pairing(token64, id8, "Shack PC");
    // The text is compared as a whole, so the key order counts, and an empty host leaves no key
    // behind.
    EXPECT_EQ(dumpJson(pairing.toJson()), R"({"token":")" + token64 + R"(","id":")" + id8 + R"(","name":"Shack PC"})");
    EXPECT_EQ(SdrPairing::fromJson(pairing.toJson()), pairing);
    EXPECT_NE(SdrPairing(token64, id8, "Other"), pairing);
}

TEST(SdrPairing, ConstructionRefusesWhatCouldNotBeStoredBack) {
    EXPECT_THROW(SdrPairing(token64.substr(1), id8, ""), FormatError);
    EXPECT_THROW(SdrPairing(token64, "xyz", ""), FormatError);
    EXPECT_TRUE(SdrPairing::validToken(token64));
    EXPECT_FALSE(SdrPairing::validToken(""));
    EXPECT_TRUE(SdrPairing::validId("DEADBEEF"));
    // The trailing blank makes nine characters; validId does not trim.
    EXPECT_FALSE(SdrPairing::validId("DEADBEEF "));
}

TEST(SdrPairing, KeepsTheBoardHostItWasMadeWith) {
    const SdrPairing pairing(token64, id8, "Shack PC", "Board.Local");
    // The host is put in lower case on construction, so the stored text and later comparisons use
    // one form.
    EXPECT_EQ(pairing.host(), "board.local");
    EXPECT_EQ(dumpJson(pairing.toJson()),
              R"({"token":")" + token64 + R"(","id":")" + id8 + R"(","name":"Shack PC","host":"board.local"})");
    EXPECT_EQ(SdrPairing::fromJson(pairing.toJson()), pairing);
    EXPECT_EQ(SdrPairing(token64, id8, "Shack PC").withHost("10.0.0.5").host(), "10.0.0.5");

    // A pairing stored before pairings kept their host is read as one without a host.
    const auto before = SdrPairing::fromJson(Json{{"token", token64}, {"id", id8}, {"name", "Shack PC"}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->host(), "");

    struct Case {
        const char* what;
        SdrPairing pairing;
        std::string host;
        bool madeWith;
    };
    // A pairing without a host goes nowhere: one of before is given its host when the store first reads it.
    const Case cases[] = {
        {"its own host", pairing, "board.local", true},
        {"its own host in other letter case", pairing, "BOARD.local", true},
        {"another host", pairing, "10.0.0.9", false},
        {"no host of its own", *before, "10.0.0.5", false},
        {"an empty host", *before, "", false},
    };
    // Letter case does not matter, but an empty host matches nothing, not even another empty one.
    for (const auto& c : cases) EXPECT_EQ(c.pairing.madeWith(c.host), c.madeWith) << c.what;
}
