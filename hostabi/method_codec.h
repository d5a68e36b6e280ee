// The standard method-call codec spoken on every channel between host and application: typed values, a
// method call (name and arguments) and its answer (success with a value, error, or not implemented).
//
// Wire format, little-endian throughout. A value is one type byte and its payload:
//   0 null | 1 true | 2 false | 3 int32 (4 bytes) | 4 int64 (8 bytes) | 6 double (8 bytes, IEEE 754)
//   7 string (size, UTF-8 bytes) | 8 bytes (size, raw bytes) | 12 list (size, values)
//   13 map (size, key value pairs; keys are values of any type, order kept)
// A size is unsigned LEB128 of at most 5 bytes, not above 2^32 - 1. int32 and int64 are distinct types:
// a value encoded as int64 decodes as int64 even when it would fit 32 bits.
// A method call is the method name (a string value) followed by the arguments (one value).
// An answer is empty (not implemented, or no handler on the channel), or byte 0 followed by the result
// value (success), or byte 1 followed by the error code (string), the message (string or null) and the
// details (one value).
// Decoding refuses, with a MethodCodecError naming what is wrong: truncated input, unknown type bytes,
// oversize or overlong sizes, strings that are not strict UTF-8, nesting deeper than 64, and bytes left
// over after the message.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace telvor {

// Malformed codec input (from the other side of a channel).
class MethodCodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MethodValue;
using MethodList = std::vector<MethodValue>;
// Maps keep their order and allow keys of any type; look-ups by text key use MethodValue::find.
using MethodMap = std::vector<std::pair<MethodValue, MethodValue>>;

// One typed value of the codec.
class MethodValue {
public:
    enum class Type { null, boolean, int32, int64, real, string, bytes, list, map };

    MethodValue() = default;
    MethodValue(std::nullptr_t) {}
    MethodValue(bool value) : storage_(value) {}
    MethodValue(std::int32_t value) : storage_(value) {}
    MethodValue(std::int64_t value) : storage_(value) {}
    MethodValue(double value) : storage_(value) {}
    MethodValue(std::string value) : storage_(std::move(value)) {}
    MethodValue(const char* value) : storage_(std::string(value)) {}
    MethodValue(std::string_view value) : storage_(std::string(value)) {}
    MethodValue(QByteArray value) : storage_(std::move(value)) {}
    MethodValue(MethodList value) : storage_(std::move(value)) {}
    MethodValue(MethodMap value) : storage_(std::move(value)) {}

    // A map from text keys, in the given order: MethodValue::map({{"major", std::int64_t{6}}, ...}).
    static MethodValue map(std::initializer_list<std::pair<std::string, MethodValue>> entries);

    Type type() const { return static_cast<Type>(storage_.index()); }
    bool isNull() const { return type() == Type::null; }

    // The value when it has exactly that type, else nullptr (an int64 is no int32 and vice versa).
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int32_t* asInt32() const { return std::get_if<std::int32_t>(&storage_); }
    const std::int64_t* asInt64() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asDouble() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const QByteArray* asBytes() const { return std::get_if<QByteArray>(&storage_); }
    const MethodList* asList() const { return std::get_if<MethodList>(&storage_); }
    const MethodMap* asMap() const { return std::get_if<MethodMap>(&storage_); }
    MethodList* asList() { return std::get_if<MethodList>(&storage_); }
    MethodMap* asMap() { return std::get_if<MethodMap>(&storage_); }

    // Either integer kind widened to 64 bits, for readers that accept both.
    std::optional<std::int64_t> asInteger() const;

    // The value under a text key of a map; nullptr when this is no map or the key is missing.
    const MethodValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Sets a text key of a map (appended when new). This must be a map.
    void set(std::string key, MethodValue value);

    // A short readable form for test output and developer logs.
    std::string debugString() const;

    friend bool operator==(const MethodValue& a, const MethodValue& b);

private:
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, QByteArray, MethodList,
                 MethodMap>
        storage_;
};

struct MethodCall {
    std::string method;
    MethodValue arguments;
    friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

struct MethodError {
    std::string code;
    std::optional<std::string> message;
    MethodValue details;
    friend bool operator==(const MethodError&, const MethodError&) = default;
};

// The answer to one method call.
class MethodResult {
public:
    enum class Kind { success, error, notImplemented };

    static MethodResult success(MethodValue value = {});
    static MethodResult error(std::string code, std::optional<std::string> message = std::nullopt,
                              MethodValue details = {});
    static MethodResult notImplemented();

    Kind kind() const { return kind_; }
    bool isSuccess() const { return kind_ == Kind::success; }
    bool isError() const { return kind_ == Kind::error; }
    bool isNotImplemented() const { return kind_ == Kind::notImplemented; }
    // The value of a success (null for the other kinds).
    const MethodValue& value() const { return value_; }
    // The error of an error answer (empty for the other kinds).
    const MethodError& error() const { return error_; }

    friend bool operator==(const MethodResult&, const MethodResult&) = default;

private:
    Kind kind_ = Kind::notImplemented;
    MethodValue value_;
    MethodError error_;
};

QByteArray encodeMethodValue(const MethodValue& value);
MethodValue decodeMethodValue(const QByteArray& bytes);

QByteArray encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const QByteArray& bytes);

QByteArray encodeMethodResult(const MethodResult& result);
MethodResult decodeMethodResult(const QByteArray& bytes);

}  // namespace telvor
