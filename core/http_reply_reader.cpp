/*
 * Turns the bytes of one HTTP/1.x reply into a sequence of events. Bytes are only gathered on
 * append; the parsing happens in next, which reports the head once, then body pieces as they come,
 * then completion. The head fixes the framing (no body, a known length, chunks, or until the
 * connection closes), and that choice steers each later call. An empty event means that more bytes
 * are needed, so a caller appends and then calls next until it gets one. Completion and refusals
 * are final and repeat on further calls.
 */
#include "core/http_reply_reader.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstring>
#include <utility>

namespace telvor {
namespace {

// Header values of one name, in order.
QList<QByteArray> valuesOf(const QList<HttpHeader>& headers, QByteArrayView name) {
    QList<QByteArray> out;
    for (const auto& h : headers) {
        if (QByteArrayView(h.name).compare(name, Qt::CaseInsensitive) == 0) out.append(h.value);
    }
    return out;
}

// Whether a comma-separated header list holds `token` (ignoring letter case).
bool listHas(const QList<QByteArray>& values, QByteArrayView token) {
    for (const auto& value : values) {
        // A repeated header and one comma-separated header count alike: in "keep-alive, Close" the
        // token "close" is found once the space is trimmed.
        for (const auto& part : value.split(',')) {
            if (QByteArrayView(part.trimmed()).compare(token, Qt::CaseInsensitive) == 0) return true;
        }
    }
    return false;
}

using Kind = HttpReplyReader::Event::Kind;

// A chunk-size or trailer line ending at `endAt` (or not ended yet) is no longer than the limit.
bool lineFits(const QByteArray& buffer, qsizetype endAt) {
    if (endAt >= 0) return endAt <= HttpReplyReader::maxChunkLineBytes;
    // The extra byte is a '\r' that may already be here while its '\n' is not: a line of exactly
    // the limit is then limit + 1 bytes long and still valid.
    return buffer.size() <= HttpReplyReader::maxChunkLineBytes + 1;
}

HttpReplyReader::Event refusal(std::string problem) { return {Kind::invalid, {}, std::move(problem)}; }

}  // namespace

// The bytes are compared as unsigned, so values from 128 up are refused even where char is signed.
// Space, control characters and the listed separators are refused too, as is empty text.
bool isHttpToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

HttpReplyReader::HttpReplyReader(Options options) : options_(std::move(options)) {}

void HttpReplyReader::append(const QByteArray& data) { buffer_ += data; }

// False until the head has been read. An HTTP/1.0 reply is never reusable here, whatever its
// Connection header says, and a body that ends with the connection leaves nothing to reuse. It
// does not tell whether the body has been read to its end.
bool HttpReplyReader::keepAlive() const {
    return headSeen_ && !http10_ && !connectionClose_ && framing_ != Framing::untilClose;
}

// Keeps the event so that next returns it again from then on; bytes appended later are no longer
// parsed.
HttpReplyReader::Event HttpReplyReader::end(Event event) {
    final_ = event;
    return event;
}

HttpReplyReader::Event HttpReplyReader::next() {
    if (final_) return *final_;
    if (!headSeen_) {
        Event head = readHead();
        // Also leaves here when the head was readable but its framing was refused, so such a reply
        // never yields a head event.
        if (head.kind != Kind::head) return head;
    }
    if (!headTold_) {
        headTold_ = true;
        return {Kind::head, {}, {}};
    }
    switch (framing_) {
        case Framing::none: return end({Kind::complete, {}, {}});
        case Framing::length: {
            // Tested before the empty buffer, so a length of 0, or a body just used up, completes
            // without waiting for more bytes.
            if (remaining_ == 0) return end({Kind::complete, {}, {}});
            if (buffer_.isEmpty()) return {};
            const qsizetype take = qsizetype(std::min<std::int64_t>(remaining_, buffer_.size()));
            QByteArray data = buffer_.left(take);
            buffer_.remove(0, take);
            remaining_ -= take;
            return piece(std::move(data));
        }
        // The end of this body cannot be seen in the bytes, so no completion is reported here;
        // only the size cap ends it.
        case Framing::untilClose: {
            if (buffer_.isEmpty()) return {};
            QByteArray data = std::exchange(buffer_, {});
            return piece(std::move(data));
        }
        case Framing::chunked: return readChunks();
    }
    return {};
}

// Counts body bytes over the whole reply, not per piece. With a cap of 10, pieces of 6 and 4 pass,
// and one more byte makes 11: that piece is dropped and the reply ends as too large.
HttpReplyReader::Event HttpReplyReader::piece(QByteArray data) {
    received_ += data.size();
    if (options_.maxBodyBytes && received_ > *options_.maxBodyBytes) return end({Kind::tooLarge, {}, {}});
    return {Kind::body, std::move(data), {}};
}

HttpReplyReader::Event HttpReplyReader::readHead() {
    for (;;) {
        const qsizetype endAt = buffer_.indexOf("\r\n\r\n");
        // Without its end yet, a head is refused once the end could no longer begin within the limit, so the
        // verdict does not depend on how the bytes were split.
        if (endAt > maxHeadBytes || (endAt < 0 && buffer_.size() > maxHeadBytes + 3)) {
            return end(refusal("has a head that is too large."));
        }
        if (endAt < 0) {
            // Anything that cannot begin a status line is not HTTP; say so without waiting for more.
            const QByteArrayView start(buffer_.constData(), std::min<qsizetype>(buffer_.size(), 5));
            if (!QByteArrayView("HTTP/").startsWith(start)) return end(refusal("had no HTTP status."));
            return {};
        }
        const QByteArray head = buffer_.left(endAt);
        buffer_.remove(0, endAt + 4);
        QList<QByteArray> lines = head.split('\n');
        for (auto& line : lines) {
            if (line.endsWith('\r')) line.chop(1);
        }
        const QByteArray statusLine = lines.takeFirst();
        // "HTTP/1.x NNN reason"
        if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || statusLine[8] != ' ' ||
            (statusLine.size() > 12 && statusLine[12] != ' ')) {
            return end(refusal("had no HTTP status."));
        }
        bool ok = false;
        const int status = statusLine.mid(9, 3).toInt(&ok);
        if (!ok || status < 100 || status > 999) return end(refusal("had no HTTP status."));
        QList<HttpHeader> headers;
        for (const auto& line : lines) {
            const qsizetype colon = line.indexOf(':');
            // Refuses a line without a colon, an empty name, a space before the colon, and a
            // folded line that begins with a space.
            if (colon <= 0 || !isHttpToken(QByteArrayView(line.constData(), colon))) {
                return end(refusal("has a broken head."));
            }
            headers.append(HttpHeader{line.left(colon), line.mid(colon + 1).trimmed()});
        }
        // Interim answers (100 Continue and kin) come before the real one.
        if (status >= 100 && status <= 199 && status != 101) continue;
        status_ = status;
        http10_ = statusLine[7] == '0';
        headers_ = std::move(headers);
        return decideFraming();
    }
}

HttpReplyReader::Event HttpReplyReader::decideFraming() {
    headSeen_ = true;
    connectionClose_ = listHas(valuesOf(headers_, "connection"), "close");
    const QList<QByteArray> encodings = valuesOf(headers_, "transfer-encoding");
    const QList<QByteArray> lengths = valuesOf(headers_, "content-length");
    // The order matters: these replies have no body even if their headers announce one, and a
    // transfer encoding takes precedence over a content length.
    if (options_.method == "HEAD" || status_ == 204 || status_ == 304 || status_ == 101) {
        framing_ = Framing::none;
    } else if (!encodings.isEmpty()) {
        if (!listHas(encodings, "chunked")) return end(refusal("has an unknown transfer encoding."));
        framing_ = Framing::chunked;
    } else if (!lengths.isEmpty()) {
        bool ok = false;
        const QByteArray first = lengths.first().trimmed();
        const qint64 length = first.toLongLong(&ok);
        // Repeated lengths must agree as text: "5" and "5" give 5, while "5" and "6" are refused.
        for (const auto& other : lengths) {
            if (other.trimmed() != first) ok = false;
        }
        if (!ok || length < 0 || first.startsWith('+')) return end(refusal("has a broken content length."));
        // An announced length over the cap is refused before any body byte is handed out; a length
        // equal to the cap passes.
        if (options_.maxBodyBytes && length > *options_.maxBodyBytes) return end({Kind::tooLarge, {}, {}});
        framing_ = Framing::length;
        remaining_ = length;
    } else {
        framing_ = Framing::untilClose;
    }
    return {Kind::head, {}, {}};
}

// Runs through size line, data and closing line break for each chunk, then the trailer. The step
// and remaining_ survive between calls, so a chunk may arrive in any split.
HttpReplyReader::Event HttpReplyReader::readChunks() {
    for (;;) {
        switch (chunkStep_) {
            case ChunkStep::size: {
                const qsizetype endAt = buffer_.indexOf("\r\n");
                if (!lineFits(buffer_, endAt)) return end(refusal("has a broken chunk."));
                if (endAt < 0) return {};
                QByteArray line = buffer_.left(endAt);
                buffer_.remove(0, endAt + 2);
                const qsizetype semi = line.indexOf(';');
                // Chunk extensions are ignored: "1a;x=y" becomes "1a", a chunk of 26 bytes.
                if (semi >= 0) line.truncate(semi);
                line = line.trimmed();
                bool ok = false;
                // Fifteen hex digits stay below 2^60, so the size cannot overflow; longer text is
                // refused, even with leading zeros.
                const qint64 size = line.size() <= 15 ? line.toLongLong(&ok, 16) : -1;
                if (!ok || size < 0 || line.startsWith('-') || line.startsWith('+')) {
                    return end(refusal("has a broken chunk."));
                }
                if (size == 0) {
                    chunkStep_ = ChunkStep::trailer;
                } else {
                    remaining_ = size;
                    chunkStep_ = ChunkStep::data;
                }
                break;
            }
            case ChunkStep::data: {
                if (buffer_.isEmpty()) return {};
                const qsizetype take = qsizetype(std::min<std::int64_t>(remaining_, buffer_.size()));
                QByteArray data = buffer_.left(take);
                buffer_.remove(0, take);
                remaining_ -= take;
                if (remaining_ == 0) chunkStep_ = ChunkStep::dataEnd;
                // Hands out what is here without waiting for the whole chunk: with 10 of 26 bytes
                // buffered, the piece has 10 and 16 remain.
                return piece(std::move(data));
            }
            case ChunkStep::dataEnd: {
                if (buffer_.size() < 2) return {};
                if (!buffer_.startsWith("\r\n")) return end(refusal("has a broken chunk."));
                buffer_.remove(0, 2);
                chunkStep_ = ChunkStep::size;
                break;
            }
            case ChunkStep::trailer: {
                const qsizetype endAt = buffer_.indexOf("\r\n");
                if (!lineFits(buffer_, endAt)) return end(refusal("has a broken chunk."));
                if (endAt < 0) return {};
                buffer_.remove(0, endAt + 2);
                // Trailer lines are dropped unread, and the empty one ends the reply. After
                // "0\r\n" a bare "\r\n" is enough.
                if (endAt == 0) return end({Kind::complete, {}, {}});
                break;
            }
        }
    }
}

}  // namespace telvor
