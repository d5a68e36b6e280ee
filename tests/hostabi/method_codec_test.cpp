// The method-call codec: exact bytes of the wire format, round trips, int32 and int64 kept apart, and
// clear refusals of malformed input.
#include "hostabi/method_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace telvor;

namespace {

// Checks the codec against hex text written out by hand, in both directions, so that a mistake
// made alike in encoder and decoder still shows. Valid values go through encoding, decoding and
// comparison; malformed ones must throw MethodCodecError, and the tables also check the reason in
// its text. Later tests add the limits on depth and on claimed element counts, then whole calls
// and answers, which are built from the same value encoding. The tests share helpers but no state,
// so their order does not matter.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Gathers the awkward container cases in one value: a map inside a list, an empty map, null both
// as value and as key, bytes with a zero among them and text outside ASCII. Two calls give equal
// but separate values, which the truncation test relies on.
MethodValue nested() {
    MethodValue inner = MethodValue::map({{"channels", std::int32_t{2}}, {"sampleRate", std::int64_t{48000}}});
    MethodMap mixedKeys;
    mixedKeys.emplace_back(MethodValue(std::int32_t{7}), MethodValue("seven"));
    mixedKeys.emplace_back(MethodValue(), MethodValue(true));
    return MethodValue::map({
        {"active", MethodList{inner, MethodValue::map({})}},
        {"console", MethodValue()},
        {"keys", MethodValue(std::move(mixedKeys))},
        {"blob", MethodValue(QByteArray("\x00\x01\xff", 3))},
        {"text", "Grüße aus 📡"},
    });
}

}  // namespace

// The first byte is the type. Numbers follow in little-endian order with a fixed width, so int32
// -2 is 03 and then feffffff; strings, bytes, lists and maps carry a size or count first. In the
// list row, 0c 02 announces two elements, 0301000000 is the int32 1 and 00 is null.
TEST(MethodCodec, WritesTheDocumentedBytes) {
    struct Case {
        const char* name;
        MethodValue value;
        const char* bytes;
    };
    const Case cases[] = {
        {"null", MethodValue(), "00"},
        {"true", true, "01"},
        {"false", false, "02"},
        {"int32", std::int32_t{1}, "0301000000"},
        {"negative int32", std::int32_t{-2}, "03feffffff"},
        {"int64", std::int64_t{1}, "040100000000000000"},
        {"double", 1.5, "06000000000000f83f"},
        {"string", "ab", "07026162"},
        {"empty string", "", "0700"},
        {"string that begins with a byte-order mark",
         "\xEF\xBB\xBF"
         "a",
         "0704efbbbf61"},
        {"bytes", QByteArray("\x00\x7f", 2), "0802007f"},
        {"list", MethodList{std::int32_t{1}, MethodValue()}, "0c02030100000000"},
        {"map", MethodValue::map({{"k", false}}), "0d0107016b02"},
    };
    for (const auto& c : cases) {
        // toHex writes lower-case digits, so the bytes in the table have to be lower case too.
        EXPECT_EQ(encodeMethodValue(c.value).toHex(), QByteArray(c.bytes)) << c.name;
        EXPECT_EQ(decodeMethodValue(hex(c.bytes)), c.value) << c.name;
    }
    // Sizes from 128 on take a second LEB128 byte.
    const std::string long200(200, 'x');
    // 200 is 128 + 72: the low seven bits, 0x48, with the continuation bit set give c8, and the
    // remaining 1 gives 01. The first byte, 07, is the type.
    EXPECT_EQ(encodeMethodValue(long200).left(3).toHex(), QByteArray("07c801"));
}

TEST(MethodCodec, RoundTripsEveryType) {
    const MethodValue values[] = {
        MethodValue(),
        true,
        false,
        std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        -0.0,
        std::numeric_limits<double>::infinity(),
        1e300,
        std::string(100000, 'z'),
        QByteArray(70000, '\0'),
        MethodList{},
        MethodValue(MethodMap{}),
        nested(),
    };
    for (const auto& v : values) {
        EXPECT_EQ(decodeMethodValue(encodeMethodValue(v)), v) << v.debugString().substr(0, 80);
    }
    // NaN differs from itself under ordinary comparison, so it cannot go through the equality
    // loop. The pointer from asDouble is checked before it is read.
    const MethodValue nan = decodeMethodValue(encodeMethodValue(std::numeric_limits<double>::quiet_NaN()));
    ASSERT_NE(nan.asDouble(), nullptr);
    EXPECT_TRUE(std::isnan(*nan.asDouble()));
    // Ordinary comparison takes -0.0 and 0.0 as equal, so only the sign bit shows whether the sign
    // survived.
    EXPECT_TRUE(std::signbit(*decodeMethodValue(encodeMethodValue(-0.0)).asDouble()));
}

// The width is part of the value: 5 as int64 and 5 as int32 differ in their bytes and in equality.
// asInt32 and asInt64 give null for the other width, while asInteger accepts both.
TEST(MethodCodec, KeepsInt32AndInt64Apart) {
    const MethodValue small64 = std::int64_t{5};
    const MethodValue small32 = std::int32_t{5};
    EXPECT_NE(encodeMethodValue(small64), encodeMethodValue(small32));
    EXPECT_NE(small64, small32);

    const MethodValue back64 = decodeMethodValue(encodeMethodValue(small64));
    EXPECT_EQ(back64.type(), MethodValue::Type::int64);
    EXPECT_EQ(back64.asInt32(), nullptr);
    EXPECT_EQ(back64.asInteger(), 5);

    const MethodValue back32 = decodeMethodValue(encodeMethodValue(small32));
    EXPECT_EQ(back32.type(), MethodValue::Type::int32);
    EXPECT_EQ(back32.asInt64(), nullptr);
    EXPECT_EQ(back32.asInteger(), 5);

    // Inside containers too.
    const MethodValue map = MethodValue::map({{"a", std::int64_t{1}}, {"b", std::int32_t{1}}});
    const MethodValue back = decodeMethodValue(encodeMethodValue(map));
    EXPECT_NE(back.find("a")->asInt64(), nullptr);
    EXPECT_NE(back.find("b")->asInt32(), nullptr);
    // asInteger does not convert a double, even one that holds a whole number.
    EXPECT_EQ(MethodValue(1.0).asInteger(), std::nullopt);
}

// Setting a key that exists replaces its value in place, and a new key goes to the end: z, a
// becomes z, a, m. That is why z is still at index 0 after its replacement and m is at index 2.
TEST(MethodCodec, MapsKeepOrderAndFindByTextKey) {
    MethodValue map = MethodValue::map({{"z", std::int32_t{1}}, {"a", std::int32_t{2}}});
    map.set("m", "new");
    map.set("z", "replaced");
    const MethodValue back = decodeMethodValue(encodeMethodValue(map));
    ASSERT_NE(back.asMap(), nullptr);
    ASSERT_EQ(back.asMap()->size(), 3u);
    EXPECT_EQ(*back.asMap()->at(0).first.asString(), "z");
    EXPECT_EQ(*back.asMap()->at(2).first.asString(), "m");
    EXPECT_EQ(*back.find("z")->asString(), "replaced");
    EXPECT_EQ(back.find("missing"), nullptr);
    // A value that is not a map gives the same null as a missing key, so the result alone does not
    // tell the two apart.
    EXPECT_EQ(MethodValue("x").find("x"), nullptr);
}

TEST(MethodCodec, RefusesMalformedValues) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* expected;
    };
    // The size rows fail for different reasons: 8000 spells zero in two bytes where one is enough,
    // ffffffffff01 still has the continuation bit set in its fifth byte, and ffffffff7f ends in
    // time but carries 35 bits. The count rows are refused for the claim itself, before missing
    // elements could be reported.
    const Case cases[] = {
        {"empty input", "", "truncated a value"},
        {"unknown type", "05", "unknown value type 5"},
        {"truncated int32", "03010000", "truncated an int32"},
        {"truncated int64", "0401000000000000", "truncated an int64"},
        {"truncated double", "060000", "truncated a double"},
        {"string longer than the message", "0705616263", "truncated a string"},
        {"missing size", "07", "truncated a string"},
        {"overlong size", "078000", "overlong size"},
        {"size longer than 5 bytes", "07ffffffffff01", "longer than 5 bytes"},
        {"size above 32 bits", "07ffffffff7f", "out of range"},
        {"invalid UTF-8", "0702c328", "not valid UTF-8"},
        {"encoded surrogate", "0703eda080", "not valid UTF-8"},
        {"list count beyond the message", "0cffffffff0f00", "list count exceeds"},
        {"map count beyond the message", "0d0500", "map count exceeds"},
        {"truncated list", "0c020700", "truncated a value"},
        {"overlong UTF-8", "0702c080", "not valid UTF-8"},
        {"truncated UTF-8 sequence", "070261e2", "not valid UTF-8"},
        {"map without value", "0d01070161", "truncated a value"},
        {"trailing bytes", "0000", "1 bytes left over"},
    };
    for (const auto& c : cases) {
        try {
            decodeMethodValue(hex(c.bytes));
            // Reached only if the decoder accepted the row. The failure is recorded without
            // leaving the loop, so the rows after it are still checked.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const MethodCodecError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("malformed message at byte"), std::string::npos) << c.name;
        }
    }
}

TEST(MethodCodec, RefusesEveryTruncationOfAValidMessage) {
    const QByteArray whole = encodeMethodCall(MethodCall{"hardware", nested()});
    // The loop stops one short of the full size, since the uncut message must decode; n = 0 covers
    // empty input.
    for (qsizetype n = 0; n < whole.size(); ++n) {
        EXPECT_THROW(decodeMethodCall(whole.left(n)), MethodCodecError) << "cut at " << n;
    }
    EXPECT_EQ(decodeMethodCall(whole), (MethodCall{"hardware", nested()}));
}

TEST(MethodCodec, LimitsNesting) {
    MethodValue deep;
    for (int i = 0; i < 64; ++i) deep = MethodList{deep};
    // Null wrapped 64 times is the deepest value accepted.
    EXPECT_EQ(decodeMethodValue(encodeMethodValue(deep)), deep);
    // One level more is refused on both sides; a hostile message cannot exhaust the stack.
    EXPECT_THROW(encodeMethodValue(MethodList{deep}), MethodCodecError);
    QByteArray hostile(100000, '\x0c');
    hostile.replace(0, 0, QByteArray());
    // Makes the buffer 0c 01 over and over: 50000 lists of one element, each inside the one
    // before. Such small counts fit the bytes that are left, so the depth limit has to stop this
    // message.
    for (qsizetype i = 1; i < hostile.size(); i += 2) hostile[i] = '\x01';
    EXPECT_THROW(decodeMethodValue(hostile), MethodCodecError);
}

TEST(MethodCodec, NestedCountsShareOneBudgetOfTheMessageBytes) {
    // Lists inside lists, each claiming nearly the whole message: the second claim is already more than
    // the bytes left can hold beside the first one's.
    QByteArray hostile;
    for (int level = 0; level < 64; ++level) {
        hostile += '\x0c';
        hostile += QByteArray::fromHex("f0ff3f");  // 0x0ffff0 elements, LEB128
    }
    // Zero bytes are nulls, so the padding makes the claims look plausible. Of 1048576 bytes,
    // 1048572 follow the first header and 1048568 the second, and each list claims 1048560.
    // Checked on its own, the second claim would pass; it fails only because the first list has
    // already used up the budget.
    hostile += QByteArray(1024 * 1024 - hostile.size(), '\0');
    try {
        decodeMethodValue(hostile);
        FAIL() << "accepted";
    } catch (const MethodCodecError& e) {
        // Each header takes four bytes, so byte 4 is the start of the second list: the refusal
        // comes there and not deeper down.
        EXPECT_STREQ(e.what(), "malformed message at byte 4: list count exceeds the message");
    }
    // A map's keys and values count too, against the same budget as a list around it.
    const QByteArray mapInList = QByteArray::fromHex(
        "0c02"
        "0d02"
        "0000"
        "0000");
    // The two pairs need at least four bytes and exactly four are left, but the outer list still
    // waits for its second element, which makes five.
    EXPECT_THROW(decodeMethodValue(mapInList), MethodCodecError);
    // Counts that just fit are honest and decode.
    const MethodValue tight = MethodList{MethodList{MethodValue(), MethodValue()}, MethodValue::map({{"k", true}})};
    EXPECT_EQ(decodeMethodValue(encodeMethodValue(tight)), tight);
}

TEST(MethodCodec, MethodCallsAndAnswers) {
    const MethodCall call{"version", MethodValue()};
    // A call is its name as an ordinary string value, 07 07 and seven letters, followed by the
    // arguments as one value, here 00 for null.
    EXPECT_EQ(encodeMethodCall(call).toHex(), QByteArray("070776657273696f6e00"));
    EXPECT_EQ(decodeMethodCall(encodeMethodCall(call)), call);

    const MethodResult answers[] = {
        MethodResult::success(),
        MethodResult::success(nested()),
        MethodResult::error("unavailable"),
        MethodResult::error("failed", "it broke", MethodValue::map({{"errno", std::int32_t{5}}})),
        MethodResult::notImplemented(),
    };
    for (const auto& a : answers) EXPECT_EQ(decodeMethodResult(encodeMethodResult(a)), a);

    // An empty message is a valid answer, so the answer decoder must not refuse empty input as the
    // value decoder does.
    EXPECT_TRUE(encodeMethodResult(MethodResult::notImplemented()).isEmpty());
    EXPECT_EQ(encodeMethodResult(MethodResult::success()).toHex(), QByteArray("0000"));
    // Kind 01 is followed by code, message and details; an absent message or absent details are
    // written as null. With code e that gives 01, 070165, 00, 00.
    EXPECT_EQ(encodeMethodResult(MethodResult::error("e")).toHex(), QByteArray("01070165"
                                                                               "00"
                                                                               "00"));
    EXPECT_FALSE(decodeMethodResult(hex("0107016500"
                                        "00"))
                     .error()
                     .message.has_value());
}

TEST(MethodCodec, RefusesMalformedCallsAndAnswers) {
    struct Case {
        const char* name;
        bool call;
        const char* bytes;
        const char* expected;
    };
    // The call flag picks the decoder, because the same bytes can mean different things: 02 is
    // false as a value but an unknown kind as an answer. In the row about the error message, the
    // 01 after the code is the value true.
    const Case cases[] = {
        {"call name not a string", true, "030100000000", "method name is not a string"},
        {"call without arguments", true, "070161", "truncated a value"},
        {"call with trailing bytes", true, "0701610000", "left over"},
        {"answer of unknown kind", false, "02", "unknown answer kind 2"},
        {"success without value", false, "00", "truncated a value"},
        {"success with trailing bytes", false, "000000", "left over"},
        {"error code not a string", false, "01000000", "error code is not a string"},
        {"error message neither text nor null", false,
         "0107016501"
         "00",
         "neither a string nor null"},
        {"error without details", false, "0107016500", "truncated a value"},
    };
    for (const auto& c : cases) {
        try {
            if (c.call)
                decodeMethodCall(hex(c.bytes));
            else
                decodeMethodResult(hex(c.bytes));
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const MethodCodecError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
        }
    }
}
