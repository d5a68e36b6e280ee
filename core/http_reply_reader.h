// Reads one HTTP/1.x reply from the bytes a peer sends: the status line and headers (interim 1xx answers
// skipped), the body's framing (none, a content length, chunks, or until the connection closes), the body
// pieces and the end. A pure reader: it holds no socket and no timer, so the bytes of boards and online
// services reach it from the HTTP client and from a fuzz target alike. Everything it refuses is named by
// the end of a sentence that begins "The reply from <host> ".
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <optional>
#include <string>

namespace telvor {

struct HttpHeader {
    QByteArray name;
    QByteArray value;
};

// Nothing but the token characters of HTTP (method and header names).
bool isHttpToken(QByteArrayView text);

struct HttpReplyReaderOptions {
    // The request's method: a reply to HEAD has no body, whatever its head says.
    QByteArray method = "GET";
    // Largest accepted body; one byte more (or a larger content length) is refused as too large.
    std::optional<std::int64_t> maxBodyBytes;
};

class HttpReplyReader {
public:
    using Options = HttpReplyReaderOptions;

    // A reply head larger than this is not an HTTP answer the station expects from anyone.
    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    // Longest chunk-size line (with extensions) and trailer line of a chunked body.
    static constexpr qsizetype maxChunkLineBytes = 4096;

    enum class Framing { none, length, chunked, untilClose };

    struct Event {
        enum class Kind {
            needMore,  // nothing more can be read until more bytes arrive
            head,      // status(), headers() and framing() are known
            body,      // `piece` is the next part of the body
            complete,  // the reply has ended; bytes after it are trailing()
            invalid,   // not a usable reply; `problem` says why
            tooLarge,  // the body passes the cap
        };
        Kind kind = Kind::needMore;
        QByteArray piece;
        std::string problem;
    };

    explicit HttpReplyReader(Options options = {});

    // More bytes from the peer.
    void append(const QByteArray& data);
    // The next event from what has arrived. After complete, invalid or tooLarge the same event repeats.
    Event next();
    // The connection ended: a body that runs until the close is complete then; anything else unfinished is not.
    bool completesAtClose() const { return headSeen_ && framing_ == Framing::untilClose && !ended(); }

    bool headSeen() const { return headSeen_; }
    int status() const { return status_; }
    bool http10() const { return http10_; }
    const QList<HttpHeader>& headers() const { return headers_; }
    QList<HttpHeader> takeHeaders() { return std::move(headers_); }
    Framing framing() const { return framing_; }
    // The peer may keep the connection for another request: HTTP/1.1, no "Connection: close", and a body
    // whose end is known from the reply itself.
    bool keepAlive() const;
    // Bytes received after the end of the reply: such a connection belongs to nothing asked for.
    bool hasTrailing() const { return !buffer_.isEmpty(); }
    std::int64_t bodyBytes() const { return received_; }

private:
    enum class ChunkStep { size, data, dataEnd, trailer };
    Event readHead();
    Event decideFraming();
    Event readChunks();
    Event piece(QByteArray data);
    Event end(Event event);
    bool ended() const { return final_.has_value(); }

    Options options_;
    QByteArray buffer_;
    bool headSeen_ = false;
    bool headTold_ = false;
    int status_ = 0;
    bool http10_ = false;
    bool connectionClose_ = false;
    QList<HttpHeader> headers_;
    Framing framing_ = Framing::none;
    ChunkStep chunkStep_ = ChunkStep::size;
    std::int64_t remaining_ = 0;
    std::int64_t received_ = 0;
    std::optional<Event> final_;
};

}  // namespace telvor
