// Incremental decoder of the server-sent-events wire format, fed with the body pieces of the board's performance
// stream as they arrive, however the bytes are split (CR, LF or CRLF across pieces, a character split in the
// middle, a leading byte-order mark). Lines and events are capped so a peer cannot grow memory without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

struct SseEvent {
    std::string event = "message";
    std::string data;               // the data lines joined with line feeds
    std::optional<std::string> id;  // the last id seen on the connection so far

    bool operator==(const SseEvent&) const = default;
};

class SseDecoder {
public:
    // Returning false from the event callback stops the decoding (the consumer cancels).
    using EventCallback = std::function<bool(const SseEvent&)>;
    using RetryCallback = std::function<void(std::chrono::milliseconds)>;

    enum class Result { more, stopped, malformed, tooLarge };

    static constexpr std::size_t kDefaultMaxLine = 1 << 20;
    static constexpr std::size_t kDefaultMaxEvent = 1 << 20;

    SseDecoder(EventCallback onEvent, RetryCallback onRetry, std::size_t maxLine = kDefaultMaxLine,
               std::size_t maxEvent = kDefaultMaxEvent);

    // Decodes one piece. After anything but `more` the decoder is finished and takes nothing further.
    Result push(std::string_view bytes);
    Result result() const { return result_; }
    // Why the stream ended as failed, for the developer console.
    std::string errorText() const;

private:
    bool line(std::string_view text);

    EventCallback onEvent_;
    RetryCallback onRetry_;
    std::size_t maxLine_;
    std::size_t maxEvent_;
    Result result_ = Result::more;
    std::string pending_;   // the unfinished line
    bool afterCr_ = false;  // the last piece ended in CR: a leading LF of the next one belongs to it
    bool firstLine_ = true;
    std::string type_;
    std::string data_;
    bool hasData_ = false;
    std::optional<std::string> lastId_;
};

}  // namespace telvor
