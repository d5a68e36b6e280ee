/*
 * Parses and dumps JSON through nlohmann, reads typed values out of it without letting wrong types
 * or sizes through, and checks or repairs UTF-8. The field readers look a key up with jsonMember
 * and hand the value to a type check or a conversion; those that take a fallback use it in place
 * of nullopt. Numbers narrow in steps, double to int64 and int64 to int, and each step clamps to
 * its own range. No state is kept between calls.
 */
#include "core/json.h"

#include <cmath>
#include <limits>

namespace telvor {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes, used to refuse overlong forms. C0 80
    // decodes to 0, below 0x80, so it is invalid; E2 82 AC builds 2, 0x82, then 0x20AC, which is
    // above 0x800, and returns 3.
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Must precede the loop, which reads up to byte i + len - 1.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

// The whole text has to be one value: characters left over after it make the parse throw, which
// gives nullopt too.
std::optional<Json> parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::int64_t> saturateToInt64(double value) {
    if (std::isnan(value)) return std::nullopt;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    // Strict, unlike the upper test, because -2^63 itself fits. Both tests must come before the
    // cast, which is undefined for a double out of range: 1e300 gives the maximum, -2.7 reaches
    // the cast and gives -2.
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> jsonToInt64(const Json& value) {
    // Unsigned is tested first because is_number_integer() is true for it as well, and reading
    // 2^63 as a signed value would turn it negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return saturateToInt64(value.get<double>());
    return std::nullopt;
}

std::optional<int> jsonToInt(const Json& value) {
    auto v = jsonToInt64(value);
    if (!v) return std::nullopt;
    if (*v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (*v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(*v);
}

std::optional<double> jsonToDouble(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    if (std::isnan(d)) return std::nullopt;
    return d;
}

// The pointer leads into `object` itself, so it must not outlive it or be used after members are
// added or removed.
const Json* jsonMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

std::int64_t jsonInt64(const Json& object, std::string_view key, std::int64_t fallback) {
    return jsonOptInt64(object, key).value_or(fallback);
}

// Converts with jsonToInt rather than narrowing a jsonInt64 result, so 3000000000 clamps to
// 2147483647.
int jsonInt(const Json& object, std::string_view key, int fallback) {
    const Json* m = jsonMember(object, key);
    if (!m) return fallback;
    return jsonToInt(*m).value_or(fallback);
}

double jsonDouble(const Json& object, std::string_view key, double fallback) {
    return jsonOptDouble(object, key).value_or(fallback);
}

bool jsonBool(const Json& object, std::string_view key, bool fallback) {
    return jsonOptBool(object, key).value_or(fallback);
}

std::string jsonString(const Json& object, std::string_view key, const std::string& fallback) {
    return jsonOptString(object, key).value_or(fallback);
}

std::optional<std::int64_t> jsonOptInt64(const Json& object, std::string_view key) {
    const Json* m = jsonMember(object, key);
    return m ? jsonToInt64(*m) : std::nullopt;
}

std::optional<double> jsonOptDouble(const Json& object, std::string_view key) {
    const Json* m = jsonMember(object, key);
    return m ? jsonToDouble(*m) : std::nullopt;
}

std::optional<std::string> jsonOptString(const Json& object, std::string_view key) {
    const Json* m = jsonMember(object, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<bool> jsonOptBool(const Json& object, std::string_view key) {
    const Json* m = jsonMember(object, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

bool isStrictUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = validSequenceLength(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string decodeUtf8Lenient(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = validSequenceLength(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Steps one byte, not a whole sequence, so a valid character right after a broken one
            // survives: E2 82 41 becomes U+FFFD, U+FFFD, "A".
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both numbers have the same sign, so the sign of `b` alone tells
    // which end was passed: maximum + 1 stays at the maximum.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace telvor
