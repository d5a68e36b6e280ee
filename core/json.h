// JSON for everything stored or exchanged: nlohmann::ordered_json keeps key order, tells 2 from 2.0 and
// writes 18.0 as 18.0. Values from outside pass through the readers below, which never throw and never
// cast a number that does not fit (NaN, 1e300, negative counts).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

using Json = nlohmann::ordered_json;

// Parses text; nullopt when it is not JSON (never throws). Invalid UTF-8 inside strings is refused.
std::optional<Json> parseJson(std::string_view text);

// Compact text form; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dumpJson(const Json& value);

// Saturating conversions of a JSON number: nullopt when the value is not a number or is NaN;
// finite values outside the target range clamp to its ends, infinities clamp too. Fractions are dropped
// toward zero. Booleans are not numbers.
std::optional<std::int64_t> jsonToInt64(const Json& value);
std::optional<int> jsonToInt(const Json& value);
// Any JSON number as a finite double (NaN refused, +-inf and huge unsigned values as they are in range).
std::optional<double> jsonToDouble(const Json& value);

// Field readers of an object: the fallback when the object lacks the key or the value has the wrong type.
// A non-object `object` gives the fallback too.
std::int64_t jsonInt64(const Json& object, std::string_view key, std::int64_t fallback);
int jsonInt(const Json& object, std::string_view key, int fallback);
double jsonDouble(const Json& object, std::string_view key, double fallback);
bool jsonBool(const Json& object, std::string_view key, bool fallback);
std::string jsonString(const Json& object, std::string_view key, const std::string& fallback);
// The member, or nullptr when the object lacks it (or is not an object).
const Json* jsonMember(const Json& object, std::string_view key);
// Optional readers: nullopt when absent, null or of the wrong type.
std::optional<std::int64_t> jsonOptInt64(const Json& object, std::string_view key);
std::optional<double> jsonOptDouble(const Json& object, std::string_view key);
std::optional<std::string> jsonOptString(const Json& object, std::string_view key);
std::optional<bool> jsonOptBool(const Json& object, std::string_view key);

// Saturating conversion of a double to an integer type range; NaN gives nullopt.
std::optional<std::int64_t> saturateToInt64(double value);
// a + b, held to the int64 range instead of overflowing (counts summed from a peer's numbers).
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
bool isStrictUtf8(std::string_view bytes);
// Lenient decoding for text we must not refuse (an old log cut by a power loss): every invalid
// sequence becomes U+FFFD.
std::string decodeUtf8Lenient(std::string_view bytes);

}  // namespace telvor
