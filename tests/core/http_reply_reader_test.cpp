// The HTTP reply reader on whole replies and on the same bytes arriving one at a time.
#include "core/http_reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace telvor;

namespace {

using Kind = HttpReplyReader::Event::Kind;

// The case tables fill this by position, so the field order is part of every expected value: {200,
// "hello", Kind::complete, "", true, false, 1} reads status, body, end, problem, keepAlive,
// trailing, heads. The defaulted comparison covers all fields, so a new field joins the check by
// itself.
struct Outcome {
    int status = 0;
    std::string body;
    // needMore doubles as "not ended yet": it keeps the feeding loop in read() going, and it stays
    // as the result when a reply is cut off.
    Kind end = Kind::needMore;
    std::string problem;
    bool keepAlive = false;
    bool trailing = false;
    // Counts head events, not heads in the bytes. A 100 and a 102 before a 201 still give 1, and a
    // reply refused before its head is reported gives 0.
    int heads = 0;
    bool operator==(const Outcome&) const = default;
};

// Feeds `bytes` in pieces of `step` bytes (all at once for 0), reading every event after each piece.
// A reply still open at the end is closed, as a peer that hangs up would.
Outcome read(const std::string& bytes, HttpReplyReader::Options options, std::size_t step) {
    HttpReplyReader reader(std::move(options));
    Outcome out;
    // With empty input and step 0 the size is 0, but the loop below never runs then, so it cannot
    // spin in place.
    const std::size_t size = step == 0 ? bytes.size() : step;
    for (std::size_t at = 0; at < bytes.size() && out.end == Kind::needMore; at += size) {
        // substr clips at the end of the string, so the last piece may be shorter than the step.
        reader.append(QByteArray::fromStdString(bytes.substr(at, size)));
        // One append can make several events ready, such as a head, a body piece and the end, so
        // they are drained until the reader asks for more bytes.
        for (;;) {
            const auto event = reader.next();
            if (event.kind == Kind::needMore) break;
            if (event.kind == Kind::head) {
                ++out.heads;
                out.status = reader.status();
                continue;
            }
            if (event.kind == Kind::body) {
                // Body pieces may be cut differently depending on how the bytes arrive. Joining
                // them makes the two ways of feeding comparable.
                out.body += event.piece.toStdString();
                continue;
            }
            // Any other kind (complete, invalid or tooLarge) ends the reply. Setting it also stops
            // the outer loop, so the remaining pieces are never appended.
            out.end = event.kind;
            out.problem = event.problem;
            // The end repeats, and nothing follows it.
            EXPECT_EQ(reader.next().kind, event.kind);
            break;
        }
    }
    // Closing completes only a reply whose body runs until the close. One that announced 5 bytes
    // and got "hel" stays at needMore.
    if (out.end == Kind::needMore && reader.completesAtClose()) out.end = Kind::complete;
    // Read again because a reply can be refused without a head event and still have a status: the
    // unknown transfer encoding case expects 200 with 0 heads.
    out.status = reader.status();
    out.keepAlive = reader.keepAlive();
    out.trailing = reader.hasTrailing();
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    Outcome expected;
    // Last and defaulted, so rows that need no special request or cap can leave it out.
    HttpReplyReader::Options options{};
};

// Ends the last header line and adds the blank line that closes the head, so callers pass the
// lines without a final line break.
std::string head(const std::string& lines) { return lines + "\r\n\r\n"; }

}  // namespace

TEST(HttpReplyReader, ReadsTheSameWhetherTheBytesComeAtOnceOrOneByOne) {
    const HttpReplyReader::Options headRequest{.method = "HEAD", .maxBodyBytes = std::nullopt};
    // A cap of 5 is tried in two ways. An announced length of 6 is refused before any head event,
    // while chunks of 5 and 1 first deliver "hello" and fail on the second chunk.
    const HttpReplyReader::Options capped{.method = "GET", .maxBodyBytes = 5};
    const std::vector<Case> cases{
        {"length",
         head("HTTP/1.1 200 OK\r\nContent-Length: 5") + "hello",
         {200, "hello", Kind::complete, "", true, false, 1}},
        {"chunked with extension and trailer",
         head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked") + "5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
         {200, "hello!", Kind::complete, "", true, false, 1}},
        {"interim answers before the real one",
         head("HTTP/1.1 100 Continue") + head("HTTP/1.1 102 Processing") +
             head("HTTP/1.1 201 Created\r\nContent-Length: 0"),
         {201, "", Kind::complete, "", true, false, 1}},
        {"no body for HEAD",
         head("HTTP/1.1 200 OK\r\nContent-Length: 99"),
         {200, "", Kind::complete, "", true, false, 1},
         headRequest},
        {"no body for 204", head("HTTP/1.1 204 No Content"), {204, "", Kind::complete, "", true, false, 1}},
        {"body until the close",
         head("HTTP/1.1 200 OK") + "all of it",
         {200, "all of it", Kind::complete, "", false, false, 1}},
        {"HTTP/1.0 is not kept",
         head("HTTP/1.0 200 OK\r\nContent-Length: 2") + "ok",
         {200, "ok", Kind::complete, "", false, false, 1}},
        {"connection close is not kept",
         head("HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0"),
         {200, "", Kind::complete, "", false, false, 1}},
        {"bytes after the end",
         head("HTTP/1.1 200 OK\r\nContent-Length: 2") + "okEXTRA",
         {200, "ok", Kind::complete, "", true, true, 1}},
        {"not HTTP at all", "<html>", {0, "", Kind::invalid, "had no HTTP status.", false, true, 0}},
        {"short status", head("HTTP/1.1 20 OK"), {0, "", Kind::invalid, "had no HTTP status.", false, false, 0}},
        {"HTTP/2 status line", head("HTTP/2 200 OK"), {0, "", Kind::invalid, "had no HTTP status.", false, false, 0}},
        {"header line without a name",
         head("HTTP/1.1 200 OK\r\n: value"),
         {0, "", Kind::invalid, "has a broken head.", false, false, 0}},
        {"header name with a blank",
         head("HTTP/1.1 200 OK\r\nBad Name: x"),
         {0, "", Kind::invalid, "has a broken head.", false, false, 0}},
        {"unknown transfer encoding",
         head("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip"),
         {200, "", Kind::invalid, "has an unknown transfer encoding.", true, false, 0}},
        {"two different lengths",
         head("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3") + "ok",
         {200, "", Kind::invalid, "has a broken content length.", true, true, 0}},
        {"signed length",
         head("HTTP/1.1 200 OK\r\nContent-Length: +2") + "ok",
         {200, "", Kind::invalid, "has a broken content length.", true, true, 0}},
        {"chunk size that is no number",
         head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked") + "zz\r\n",
         {200, "", Kind::invalid, "has a broken chunk.", true, false, 1}},
        {"chunk without its line end",
         head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked") + "2\r\nokXX",
         {200, "ok", Kind::invalid, "has a broken chunk.", true, true, 1}},
        {"announced length above the cap",
         head("HTTP/1.1 200 OK\r\nContent-Length: 6"),
         {200, "", Kind::tooLarge, "", true, false, 0},
         capped},
        {"chunks above the cap",
         head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked") + "5\r\nhello\r\n1\r\nw\r\n",
         {200, "hello", Kind::tooLarge, "", true, true, 1},
         capped},
        {"unended body at the close",
         head("HTTP/1.1 200 OK\r\nContent-Length: 5") + "hel",
         {200, "hel", Kind::needMore, "", true, false, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole feed is checked against the table and the single-byte feed against the whole
        // one, so a failure in the second check alone points at how the reader resumes between
        // pieces.
        const Outcome whole = read(c.bytes, c.options, 0);
        EXPECT_EQ(whole, c.expected) << "body " << whole.body << " problem " << whole.problem << " status "
                                     << whole.status << " keep " << whole.keepAlive << " trailing " << whole.trailing;
        Outcome single = read(c.bytes, c.options, 1);
        // Byte by byte, the reader stops before the rest of the bytes arrive.
        single.trailing = whole.trailing;
        EXPECT_EQ(single, whole);
    }
}

// The limit has to apply while the head is still open, since waiting for the blank line would let
// the buffer grow without end.
TEST(HttpReplyReader, RefusesAHeadThatNeverEnds) {
    HttpReplyReader reader;
    reader.append("HTTP/1.1 200 OK\r\n");
    // A complete status line is not yet a head, so no event is due.
    EXPECT_EQ(reader.next().kind, Kind::needMore);
    // The 17 bytes already appended come on top of these, so the total passes the limit by 17
    // without any blank line.
    reader.append(QByteArray(HttpReplyReader::maxHeadBytes, 'x'));
    const auto event = reader.next();
    EXPECT_EQ(event.kind, Kind::invalid);
    EXPECT_EQ(event.problem, "has a head that is too large.");
}
