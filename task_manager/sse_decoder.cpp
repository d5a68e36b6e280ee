#include "task_manager/sse_decoder.h"

#include "core/json.h"

#include <climits>
#include <cstring>

namespace telvor {
namespace {

// Digits only, as the event-stream format asks; saturated at what a timer holds.
std::optional<std::chrono::milliseconds> retryOf(std::string_view value) {
    if (value.empty()) return std::nullopt;
    long long ms = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (ms < INT_MAX) ms = ms * 10 + (c - '0');
    }
    if (ms > INT_MAX) ms = INT_MAX;
    return std::chrono::milliseconds(ms);
}

}  // namespace

SseDecoder::SseDecoder(EventCallback onEvent, RetryCallback onRetry, std::size_t maxLine, std::size_t maxEvent)
    : onEvent_(std::move(onEvent)), onRetry_(std::move(onRetry)), maxLine_(maxLine), maxEvent_(maxEvent) {}

std::string SseDecoder::errorText() const {
    switch (result_) {
        case Result::malformed: return "the event stream is not valid UTF-8";
        case Result::tooLarge: return "a line or event of the event stream is too large";
        default: return {};
    }
}

SseDecoder::Result SseDecoder::push(std::string_view bytes) {
    if (result_ != Result::more) return result_;
    std::size_t i = 0;
    if (afterCr_ && !bytes.empty()) {
        afterCr_ = false;
        if (bytes[0] == '\n') i = 1;
    }
    while (i < bytes.size()) {
        // Scan for the next line end without copying byte by byte.
        const char* start = bytes.data() + i;
        const std::size_t left = bytes.size() - i;
        const void* lf = std::memchr(start, '\n', left);
        const void* cr = std::memchr(start, '\r', lf ? static_cast<const char*>(lf) - start : left);
        const char* end = static_cast<const char*>(cr ? cr : lf);
        if (!end) {
            if (pending_.size() + left > maxLine_) return result_ = Result::tooLarge;
            pending_.append(start, left);
            return result_;
        }
        const std::size_t length = static_cast<std::size_t>(end - start);
        if (pending_.size() + length > maxLine_) return result_ = Result::tooLarge;
        bool go;
        if (pending_.empty()) {
            go = line(std::string_view(start, length));
        } else {
            pending_.append(start, length);
            go = line(pending_);
            pending_.clear();
        }
        i += length + 1;
        if (*end == '\r') {
            if (i < bytes.size()) {
                if (bytes[i] == '\n') ++i;
            } else {
                afterCr_ = true;
            }
        }
        if (!go) return result_;
    }
    return result_;
}

bool SseDecoder::line(std::string_view text) {
    // Line ends are ASCII and never inside a multi-byte character, so each whole line can be checked alone.
    if (!isStrictUtf8(text)) {
        result_ = Result::malformed;
        return false;
    }
    if (firstLine_) {
        firstLine_ = false;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    }
    if (text.empty()) {
        if (hasData_) {
            SseEvent event;
            event.event = type_.empty() ? "message" : type_;
            event.data = std::move(data_);
            event.id = lastId_;
            data_.clear();
            hasData_ = false;
            type_.clear();
            if (!onEvent_(event)) {
                result_ = Result::stopped;
                return false;
            }
        }
        data_.clear();
        hasData_ = false;
        type_.clear();
        return true;
    }
    if (text[0] == ':') return true;
    const auto colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    if (name == "event") {
        type_.assign(value);
    } else if (name == "data") {
        const std::size_t grown = data_.size() + (hasData_ ? 1 : 0) + value.size();
        if (grown > maxEvent_) {
            result_ = Result::tooLarge;
            return false;
        }
        if (hasData_) data_ += '\n';
        data_.append(value);
        hasData_ = true;
    } else if (name == "id") {
        // An id holding U+0000 is ignored: it could never go out again as a header.
        if (value.find('\0') == std::string_view::npos) lastId_ = std::string(value);
    } else if (name == "retry") {
        if (const auto ms = retryOf(value); ms && onRetry_) onRetry_(*ms);
    }
    return true;
}

}  // namespace telvor
