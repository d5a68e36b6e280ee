/*
 * Turns method values, calls and results into tagged bytes and back. Writer and Reader mirror each
 * other: one tag byte, then the payload, with lists and maps recursing into their elements. A call
 * is two values back to back; a result is a kind byte followed by its values, or no bytes at all
 * for not implemented. Reader checks lengths, counts, nesting and text before it relies on them,
 * and reports failures as MethodCodecError with a byte offset. The decode functions also refuse
 * leftover bytes, so a message must be consumed exactly.
 */
#include "hostabi/method_codec.h"

#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace telvor {

namespace {

// These numbers are the wire format, so both sides must agree on them. The gaps are unused: a tag
// such as 5 ends in the default case of Reader::value().
enum Tag : std::uint8_t {
    tagNull = 0,
    tagTrue = 1,
    tagFalse = 2,
    tagInt32 = 3,
    tagInt64 = 4,
    tagDouble = 6,
    tagString = 7,
    tagBytes = 8,
    tagList = 12,
    tagMap = 13,
};

// Limits the recursion, and so the stack use, of both directions. The outermost value has depth 0,
// so a value at depth 64 still passes and one at 65 is refused.
constexpr int maxDepth = 64;

static_assert(std::endian::native == std::endian::little, "the codec writes the host's byte order as little-endian");

class Writer {
public:
    void byte(std::uint8_t b) { out_.append(static_cast<char>(b)); }
    void raw(const void* data, std::size_t size) {
        out_.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
    }
    // Writes seven bits per byte, lowest first, with the top bit set while more follow. 300 gives
    // AC 02: the low bits 2C with the top bit set, then 300 >> 7 = 2. Zero still takes one byte,
    // hence the do-while.
    void size(std::size_t n) {
        // Matches the 32-bit limit in Reader::size(), so a size written here can be read back.
        if (n > 0xFFFFFFFFu) throw MethodCodecError("value too large to encode");
        std::uint32_t v = static_cast<std::uint32_t>(n);
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            if (v) b |= 0x80;
            byte(b);
        } while (v);
    }
    // Each accessor returns a pointer that is dereferenced unchecked, relying on type() having
    // named the alternative held.
    void value(const MethodValue& v, int depth) {
        if (depth > maxDepth) throw MethodCodecError("value nested too deeply to encode");
        switch (v.type()) {
            case MethodValue::Type::null: byte(tagNull); break;
            case MethodValue::Type::boolean: byte(*v.asBool() ? tagTrue : tagFalse); break;
            case MethodValue::Type::int32:
                byte(tagInt32);
                raw(v.asInt32(), 4);
                break;
            case MethodValue::Type::int64:
                byte(tagInt64);
                raw(v.asInt64(), 8);
                break;
            case MethodValue::Type::real:
                byte(tagDouble);
                raw(v.asDouble(), 8);
                break;
            case MethodValue::Type::string: {
                const std::string& s = *v.asString();
                byte(tagString);
                // The count is in bytes, not characters.
                size(s.size());
                raw(s.data(), s.size());
                break;
            }
            case MethodValue::Type::bytes: {
                const QByteArray& b = *v.asBytes();
                byte(tagBytes);
                size(static_cast<std::size_t>(b.size()));
                raw(b.constData(), static_cast<std::size_t>(b.size()));
                break;
            }
            case MethodValue::Type::list:
                byte(tagList);
                size(v.asList()->size());
                for (const MethodValue& item : *v.asList()) value(item, depth + 1);
                break;
            case MethodValue::Type::map:
                byte(tagMap);
                // Counts entries, not values: two values follow per entry, key first, in the order
                // of the map.
                size(v.asMap()->size());
                for (const auto& [key, item] : *v.asMap()) {
                    value(key, depth + 1);
                    value(item, depth + 1);
                }
                break;
        }
    }
    QByteArray take() { return std::move(out_); }

private:
    QByteArray out_;
};

// Qt's decoder refuses overlong forms, surrogates and code points above U+10FFFF by replacing them, so
// strict UTF-8 is exactly what survives a round trip unchanged. The decoder keeps a leading byte-order
// mark as a character (QString::fromUtf8 would drop it and refuse a string that begins with U+FEFF).
bool strictUtf8(const char* data, std::size_t size) {
    const QByteArrayView bytes(data, static_cast<qsizetype>(size));
    // Stateless makes a sequence cut off at the end an error instead of something kept for a next
    // call.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder(bytes);
    // The comparison catches replaced input: the overlong pair C0 80 cannot come back as the same
    // bytes. A genuine U+FFFD in the text does, and passes.
    return !decoder.hasError() && text.toUtf8() == bytes;
}

// Reads from the array's own memory without copying it, so the array must outlive the Reader and
// stay unchanged. pos_ does not pass size_, because need() comes before each advance; remaining()
// therefore cannot wrap.
class Reader {
public:
    explicit Reader(const QByteArray& in) : data_(in.constData()), size_(static_cast<std::size_t>(in.size())) {}

    bool atEnd() const { return pos_ == size_; }
    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }

    std::uint8_t byte(const char* what) {
        need(1, what);
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    void raw(void* out, std::size_t n, const char* what) {
        need(n, what);
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
    }
    // Reverses Writer::size(): AC 02 gives 2C + (2 << 7) = 44 + 256 = 300. Five bytes carry 35
    // bits, so the value is gathered in 64 bits and checked against the 32-bit limit afterwards.
    std::size_t size(const char* what) {
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i) {
            const std::uint8_t b = byte(what);
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                // A last byte of zero adds nothing: 80 00 would be a second spelling of 0.
                // Refusing it leaves one encoding per size.
                if (i > 0 && b == 0) fail(std::string("overlong size of ") + what);
                if (v > 0xFFFFFFFFu) fail(std::string("size of ") + what + " out of range");
                return static_cast<std::size_t>(v);
            }
        }
        fail(std::string("size of ") + what + " longer than 5 bytes");
    }
    MethodValue value(int depth) {
        if (depth > maxDepth) fail("values nested deeper than 64 levels");
        // Lets an error point at the value's tag rather than at wherever reading had got to.
        const std::size_t start = pos_;
        const std::uint8_t tag = byte("a value");
        switch (tag) {
            case tagNull: return {};
            case tagTrue: return true;
            case tagFalse: return false;
            case tagInt32: {
                std::int32_t v;
                raw(&v, 4, "an int32");
                return v;
            }
            case tagInt64: {
                std::int64_t v;
                raw(&v, 8, "an int64");
                return v;
            }
            case tagDouble: {
                double v;
                raw(&v, 8, "a double");
                return v;
            }
            case tagString: {
                const std::size_t n = size("a string");
                // Checked before anything is read or allocated, so a huge length in a short
                // message fails here.
                need(n, "a string");
                if (!strictUtf8(data_ + pos_, n)) fail("string is not valid UTF-8", start);
                std::string s(data_ + pos_, n);
                pos_ += n;
                return s;
            }
            case tagBytes: {
                const std::size_t n = size("a byte string");
                need(n, "a byte string");
                QByteArray b(data_ + pos_, static_cast<qsizetype>(n));
                pos_ += n;
                return b;
            }
            case tagList: {
                const std::size_t n = size("a list");
                promise(n, "list count exceeds the message", start);
                MethodList items;
                // An element may take one byte in the message but sizeof(MethodValue) in memory.
                // The reservation is therefore held to about the bytes left, and the list grows if
                // more elements really arrive.
                items.reserve(std::min(n, remaining() / sizeof(MethodValue)));
                for (std::size_t i = 0; i < n; ++i) items.push_back(element(depth));
                return items;
            }
            case tagMap: {
                const std::size_t n = size("a map");
                // Tested before doubling, since 2 * n could wrap where size_t has 32 bits.
                if (n > remaining() / 2) fail("map count exceeds the message", start);
                promise(2 * n, "map count exceeds the message", start);
                MethodMap entries;
                entries.reserve(std::min(n, remaining() / sizeof(MethodMap::value_type)));
                for (std::size_t i = 0; i < n; ++i) {
                    // Key and item are read in separate statements because the order in which
                    // function arguments are evaluated is not fixed.
                    MethodValue key = element(depth);
                    MethodValue item = element(depth);
                    entries.emplace_back(std::move(key), std::move(item));
                }
                return entries;
            }
            default: fail("unknown value type " + std::to_string(tag), start);
        }
    }
    void expectEnd(const char* what) {
        if (!atEnd()) fail(std::to_string(remaining()) + " bytes left over after " + what);
    }

    // Being noreturn lets size(), value() and decodeMethodResult() end in a call to it without a
    // return value.
    [[noreturn]] void fail(const std::string& message) const { fail(message, pos_); }
    [[noreturn]] void fail(const std::string& message, std::size_t at) const {
        throw MethodCodecError("malformed message at byte " + std::to_string(at) + ": " + message);
    }

private:
    void need(std::size_t n, const char* what) const {
        // Compares with the bytes left instead of adding n to pos_, a sum that could wrap.
        if (n > remaining()) fail(std::string("truncated ") + what);
    }
    // Every element takes at least one byte, so the elements that the open lists and maps still owe,
    // together, cannot outnumber the bytes left. One budget for the whole message: checked per list, a
    // count at each nesting level could claim the whole rest again.
    void promise(std::size_t elements, const char* message, std::size_t at) {
        // With 10 bytes left and 6 elements owed, a new count of 4 passes and 5 fails. The first
        // test keeps the subtraction from wrapping: a long string inside a list can leave fewer
        // bytes than elements owed.
        if (owed_ > remaining() || elements > remaining() - owed_) fail(message, at);
        owed_ += elements;
    }
    MethodValue element(int depth) {
        // Taken off before the element is read, as it is no longer outstanding. For a list holding
        // one empty list (0C 01 0C 00) nothing is left after the inner count; still owing 1 there
        // would refuse a valid message.
        --owed_;
        return value(depth + 1);
    }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t owed_ = 0;  // elements announced by open lists and maps and not begun yet
};

// Text for people, not for parsing: quotes inside strings are not escaped, and byte strings show
// just their length. The L suffix tells an int64 from an int32 of the same value.
void appendDebug(std::string& out, const MethodValue& v) {
    switch (v.type()) {
        case MethodValue::Type::null: out += "null"; break;
        case MethodValue::Type::boolean: out += *v.asBool() ? "true" : "false"; break;
        case MethodValue::Type::int32: out += std::to_string(*v.asInt32()); break;
        case MethodValue::Type::int64: out += std::to_string(*v.asInt64()) + "L"; break;
        case MethodValue::Type::real: {
            // Shortest round-trip form, with a point whatever the locale.
            char buffer[64];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, *v.asDouble());
            // to_chars writes no terminating zero, so the end comes from the pointer it returns.
            out.append(buffer, written.ptr);
            break;
        }
        case MethodValue::Type::string: out += '"' + *v.asString() + '"'; break;
        case MethodValue::Type::bytes: out += "bytes(" + std::to_string(v.asBytes()->size()) + ")"; break;
        case MethodValue::Type::list: {
            out += '[';
            bool first = true;
            for (const auto& item : *v.asList()) {
                if (!first) out += ", ";
                first = false;
                appendDebug(out, item);
            }
            out += ']';
            break;
        }
        case MethodValue::Type::map: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : *v.asMap()) {
                if (!first) out += ", ";
                first = false;
                appendDebug(out, key);
                out += ": ";
                appendDebug(out, item);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

// Keeps the given order and does not merge duplicate keys; find() then returns the first of them.
MethodValue MethodValue::map(std::initializer_list<std::pair<std::string, MethodValue>> entries) {
    MethodMap m;
    m.reserve(entries.size());
    for (const auto& [key, value] : entries) m.emplace_back(MethodValue(key), value);
    return m;
}

// Widens an int32, so callers need not care which width the other side sent. Other types, booleans
// and doubles included, give nullopt.
std::optional<std::int64_t> MethodValue::asInteger() const {
    if (const auto* v = asInt32()) return *v;
    if (const auto* v = asInt64()) return *v;
    return std::nullopt;
}

// Scans linearly and skips keys that are not strings. Null means no map or no such key, whereas a
// key stored with a null value gives a valid pointer. That pointer leads into this map, so a set()
// that appends may invalidate it.
const MethodValue* MethodValue::find(std::string_view key) const {
    const MethodMap* m = asMap();
    if (!m) return nullptr;
    for (const auto& [k, v] : *m) {
        if (const std::string* s = k.asString(); s && *s == key) return &v;
    }
    return nullptr;
}

// Replaces the first match in place, so the entry keeps its position; a new key goes to the end. A
// null value is not turned into a map but throws like other non-maps.
void MethodValue::set(std::string key, MethodValue value) {
    MethodMap* m = asMap();
    if (!m) throw std::logic_error("MethodValue::set on a value that is no map");
    for (auto& [k, v] : *m) {
        if (const std::string* s = k.asString(); s && *s == key) {
            v = std::move(value);
            return;
        }
    }
    m->emplace_back(MethodValue(std::move(key)), std::move(value));
}

std::string MethodValue::debugString() const {
    std::string out;
    appendDebug(out, *this);
    return out;
}

bool operator==(const MethodValue& a, const MethodValue& b) { return a.storage_ == b.storage_; }

MethodResult MethodResult::success(MethodValue value) {
    MethodResult r;
    r.kind_ = Kind::success;
    r.value_ = std::move(value);
    return r;
}

MethodResult MethodResult::error(std::string code, std::optional<std::string> message, MethodValue details) {
    MethodResult r;
    r.kind_ = Kind::error;
    r.error_ = MethodError{std::move(code), std::move(message), std::move(details)};
    return r;
}

// A default-constructed result already has this kind; success() and error() start from it and
// overwrite their own fields.
MethodResult MethodResult::notImplemented() { return MethodResult(); }

QByteArray encodeMethodValue(const MethodValue& value) {
    Writer w;
    w.value(value, 0);
    return w.take();
}

MethodValue decodeMethodValue(const QByteArray& bytes) {
    Reader r(bytes);
    MethodValue v = r.value(0);
    r.expectEnd("the value");
    return v;
}

QByteArray encodeMethodCall(const MethodCall& call) {
    Writer w;
    // Name and arguments have no common wrapper. "version" with null arguments takes ten bytes:
    // tag 07, size 07, seven letters and 00.
    w.value(MethodValue(call.method), 0);
    w.value(call.arguments, 0);
    return w.take();
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
    Reader r(bytes);
    MethodValue name = r.value(0);
    if (!name.asString()) r.fail("method name is not a string", 0);
    // The arguments must be present even when null: a message that ends after the name fails as
    // truncated.
    MethodValue arguments = r.value(0);
    r.expectEnd("the method call");
    return MethodCall{std::move(*name.asString()), std::move(arguments)};
}

QByteArray encodeMethodResult(const MethodResult& result) {
    Writer w;
    switch (result.kind()) {
        // Writes nothing, so the answer is the empty reply that an endpoint without a handler also
        // gives.
        case MethodResult::Kind::notImplemented: break;
        case MethodResult::Kind::success:
            w.byte(0);
            w.value(result.value(), 0);
            break;
        case MethodResult::Kind::error:
            w.byte(1);
            w.value(MethodValue(result.error().code), 0);
            // A missing message is written as null, so the details stay the third value.
            w.value(result.error().message ? MethodValue(*result.error().message) : MethodValue(), 0);
            w.value(result.error().details, 0);
            break;
    }
    return w.take();
}

MethodResult decodeMethodResult(const QByteArray& bytes) {
    // Must come before the Reader, which would report an empty message as truncated.
    if (bytes.isEmpty()) return MethodResult::notImplemented();
    Reader r(bytes);
    const std::uint8_t kind = r.byte("the answer kind");
    if (kind == 0) {
        MethodValue value = r.value(0);
        r.expectEnd("the success answer");
        return MethodResult::success(std::move(value));
    }
    if (kind == 1) {
        MethodValue code = r.value(0);
        if (!code.asString()) r.fail("error code is not a string", 1);
        // The message's offset depends on the length of the code, so it is noted before reading;
        // the code itself starts at byte 1, right after the kind.
        const std::size_t messageAt = r.position();
        MethodValue message = r.value(0);
        if (!message.isNull() && !message.asString()) r.fail("error message is neither a string nor null", messageAt);
        MethodValue details = r.value(0);
        r.expectEnd("the error answer");
        std::optional<std::string> text;
        // Null leaves the optional unset, while an empty string stays a message that is present
        // but empty.
        if (const std::string* s = message.asString()) text = *s;
        return MethodResult::error(*code.asString(), std::move(text), std::move(details));
    }
    r.fail("unknown answer kind " + std::to_string(kind), 0);
}

}  // namespace telvor
