// The performance feed against the fake board's performance interface over real loopback sockets, with the
// board's timeline scripted and the feed's time limits scaled down (one test keeps the real 15 s idle limit).
#include "task_manager/board_perf_feed.h"

#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using fake::FakeBoard;
using fake::Reply;
using fake::StreamPiece;

namespace {

// Drives the feed from its first request to its stop and checks the status it shows, the samples
// it keeps and the requests the board received. A test first sets the board's behaviour, through
// board.perf or scripted replies, and then calls makeFeed(), which starts the feed at once. Each
// change the feed signals is stored in `snapshots`, while status() and samples() read its present
// state. Tests wait for a condition to come true, and use spinFor() where they must show that
// nothing more happens. The spans given to spinFor() are chosen against the limits set here, so a
// change to these limits can empty such a check of meaning.
BoardPerfFeed::Options quick() {
    BoardPerfFeed::Options t;
    t.connect = 1000ms;
    t.head = 1000ms;
    t.idle = 400ms;
    t.reconnect = 100ms;
    t.warmingUpRetry = 50ms;
    t.pollGap = 50ms;
    t.body = 1000ms;
    return t;
}

// Builds one server-sent event, ended by its blank line. An empty type leaves the event line out,
// so the event has the default type: event(2000, "", "a1") is an id line and a data line.
QByteArray event(std::int64_t tMs, const QByteArray& type = "perf", std::optional<QByteArray> id = std::nullopt) {
    QByteArray e;
    if (!type.isEmpty()) e += "event: " + type + "\n";
    if (id) e += "id: " + *id + "\n";
    return e + "data: {\"t_ms\":" + QByteArray::number(static_cast<qlonglong>(tMs)) + "}\n\n";
}

// A stream reply that sends these pieces (each followed by `gap`) and then stays silent.
Reply streamOf(std::vector<QByteArray> pieces, std::chrono::milliseconds gap = 0ms, bool end = false) {
    Reply r;
    r.headers.append(fake::Header{"Content-Type", "text/event-stream"});
    r.chunked = true;
    // Shared, so that the queue outlives this function and copies of the source continue from the
    // same position.
    auto queue = std::make_shared<std::deque<QByteArray>>(pieces.begin(), pieces.end());
    r.source = [queue, gap, end]() -> std::optional<StreamPiece> {
        if (queue->empty()) {
            // With `end` set the reply finishes after its last piece and the feed has to
            // reconnect. Without it the connection hangs open until the feed gives up or is
            // closed.
            if (end) return std::nullopt;
            return StreamPiece{QByteArray(), 3600s};  // silent, connection open
        }
        StreamPiece p{queue->front(), gap};
        queue->pop_front();
        return p;
    };
    return r;
}

// TearDown disposes the feed while all members still exist. This matters because `snapshots` is
// declared last and so destroyed first, and the handler of `changed` writes to it.
class FeedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.listen(fake::loopbackForTest())); }
    void TearDown() override {
        if (feed) feed->dispose();
    }

    // The handler is connected before start(), so the first change is recorded as well. The
    // fixture owns the feed; tests that need a second one dispose and reset the first before
    // calling this again.
    BoardPerfFeed& makeFeed(BoardPerfFeed::Options timings = quick(), QString token = "secret-token") {
        feed = std::make_unique<BoardPerfFeed>(board.url("/api/tx/"), timings);
        feed->setToken(token);
        QObject::connect(feed.get(), &BoardPerfFeed::changed, [this] { snapshots.push_back(feed->value()); });
        feed->start();
        return *feed;
    }

    BoardPerfStatus status() const { return feed->value().status; }
    std::size_t samples() const { return feed->value().samples->size(); }
    // Looks at the status of the moment, so a state that comes and goes between two checks can be
    // missed. Tests that need the whole sequence read `snapshots`.
    bool waitStatus(BoardPerfStatus s, std::chrono::milliseconds limit = 10s) {
        return waitUntil([&] { return status() == s; }, limit);
    }

    FakeBoard board;
    std::unique_ptr<BoardPerfFeed> feed;
    // Tests look back at the sample lists in here, so a list must not change once the feed has
    // published it.
    std::vector<BoardPerfState> snapshots;
};

}  // namespace

TEST_F(FeedTest, StreamsSamplesLiveWithTheRequestTheBoardExpects) {
    board.perf.period = 20ms;
    // Cuts fall inside field names and numbers, so the feed has to join lines across reads.
    board.perf.splitBytes = 7;  // every event arrives in pieces of 7 bytes
    makeFeed();
    EXPECT_EQ(status(), BoardPerfStatus::connecting);
    EXPECT_EQ(feed->value().message(), "Connecting to the board\u2026");
    ASSERT_TRUE(waitUntil([&] { return samples() >= 3; }));
    EXPECT_EQ(status(), BoardPerfStatus::live);
    EXPECT_FALSE(feed->value().message());
    const auto requests = board.requests("/api/perf/stream");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // makeFeed() passes an address with the path /api/tx/, which the stream request does not carry
    // over. The bare question mark is an empty query and part of the exact text expected.
    EXPECT_EQ(r.target, "/api/perf/stream?");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("authorization"), "Bearer secret-token");
    EXPECT_FALSE(r.header("last-event-id"));
    const auto& list = *feed->value().samples;
    // The board sends every 20 ms but its samples are stamped 1000 ms apart, so an exact step
    // shows that none was lost or taken twice.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i]->tMs, list[i - 1]->tMs + 1000);
    EXPECT_EQ(list[0]->cpu.ncores, 2);
    EXPECT_EQ(list[0]->net.size(), 2u);
    EXPECT_TRUE(list[0]->tx->onAir);
    EXPECT_EQ(board.requestCount("/api/perf"), 0);
}

TEST_F(FeedTest, ABoardWithoutThePerformanceInterfaceIsUnsupportedAtOnce) {
    board.perf.present = false;
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::unsupported));
    EXPECT_EQ(feed->value().message(), "This board firmware has no performance API (update the board software)");
    // Three times the reconnect delay and six times the poll gap, so a retry of either kind would
    // show in the counts.
    spinFor(300ms);
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 1);
    EXPECT_EQ(board.requestCount("/api/perf"), 0);
}

TEST_F(FeedTest, AnEmptyTokenSendsNoAuthorizationAndTheRefusalStopsTheFeed) {
    board.requireToken = true;
    board.tokens.insert("secret-token");
    makeFeed(quick(), "");
    ASSERT_TRUE(waitStatus(BoardPerfStatus::unauthorized));
    EXPECT_EQ(feed->value().message(), "Log in to the board to see performance");
    // With no token the header is left out altogether, not sent with an empty value.
    EXPECT_FALSE(board.requests("/api/perf/stream").at(0).header("authorization"));
    spinFor(300ms);
    EXPECT_EQ(board.requests().size(), 1u);
}

TEST_F(FeedTest, ForbiddenIsUnauthorizedToo) {
    board.perf.refuseStatus = 403;
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::unauthorized));
}

TEST_F(FeedTest, ASilentStreamFailsTwiceAndTheFeedPollsForGood) {
    // Each stream connection runs into the 400 ms idle limit. After the first the feed waits and
    // tries again; after the second in a row without a sample it turns to polling.
    board.perf.period = 3600s;  // accepted, never a sample
    board.perf.retryMs = 150;
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::offline));
    EXPECT_EQ(feed->value().message(), "The board is not answering; reconnecting\u2026");
    // The board's 150 ms has replaced the 100 ms set in quick().
    EXPECT_EQ(feed->reconnectDelay(), 150ms);
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf") >= 3; }));
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 2);
    const auto polls = board.requests("/api/perf");
    // Only the first poll asks for the history. The next one asks for no history, as the feed
    // already holds it.
    EXPECT_EQ(polls[0].target, "/api/perf?history=120");
    EXPECT_EQ(polls[1].target, "/api/perf?");
    EXPECT_EQ(polls[1].header("accept"), "application/json");
    EXPECT_EQ(polls[1].header("authorization"), "Bearer secret-token");
    // Every request has a connection of its own.
    std::set<int> connections;
    for (const auto& r : board.requests()) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), board.requests().size());
    ASSERT_TRUE(waitUntil([&] { return samples() >= 2 && status() == BoardPerfStatus::polling; }));
    // Twice the reconnect delay, enough for a further stream attempt to show.
    spinFor(300ms);
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 2);  // never back to the stream
}

TEST_F(FeedTest, PollingMergesTheHistoryAndTracksWhatEachPollAnswers) {
    // This reply has to serve both stream attempts, since it takes two empty connections to start
    // polling; hence script() and not scriptOnce().
    board.script("/api/perf/stream", Reply::text(200, "", "text/event-stream"));  // ends without a sample
    Json history = Json::array();
    for (int i = 0; i < 5; ++i) history.push_back(Json{{"t_ms", 1000 * i}});
    history.push_back(Json{{"t_ms", 2500}});  // not newer than the one before: dropped
    history.push_back("junk");
    board.scriptOnce("/api/perf", Reply::json(200, Json{{"ok", true}, {"samples", history}}));
    board.scriptOnce("/api/perf", Reply::json(200, Json{{"ok", false}, {"error", "warming up"}}));
    board.scriptOnce("/api/perf", Reply::text(200, "not json"));
    board.scriptOnce("/api/perf", Reply::json(200, Json{{"t_ms", 9000}}));
    board.scriptOnce("/api/perf", Reply::json(200, Json{{"ok", false}, {"error", "busy"}}));
    // 9 << 20 is 9 MiB, or 9437184 bytes.
    board.scriptOnce("/api/perf", Reply::sized(9 << 20));  // past the poll body cap
    board.scriptOnce("/api/perf", Reply::json(200, Json{{"no_time", 1}}));
    board.scriptOnce("/api/perf", Reply::json(401, Json{{"ok", false}}));
    makeFeed();
    ASSERT_TRUE(
        waitUntil([&] { return !snapshots.empty() && snapshots.back().status == BoardPerfStatus::unauthorized; }));
    // Repeats are folded together, because the feed may publish several times in the same status.
    std::vector<BoardPerfStatus> seen;
    for (const auto& s : snapshots) {
        if (seen.empty() || seen.back() != s.status) seen.push_back(s.status);
    }
    // The empty stream gives the first offline. The polls then give polling (history), warming up,
    // offline (not JSON) and polling (9000). The busy answer, the oversized body and the object
    // without a time are all offline and fold into one entry before the 401 stops the feed.
    const std::vector<BoardPerfStatus> expected{
        BoardPerfStatus::offline, BoardPerfStatus::polling, BoardPerfStatus::warmingUp,   BoardPerfStatus::offline,
        BoardPerfStatus::polling, BoardPerfStatus::offline, BoardPerfStatus::unauthorized};
    EXPECT_EQ(seen, expected);
    std::vector<std::int64_t> times;
    for (const auto& s : *feed->value().samples) times.push_back(s->tMs);
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 9000}));  // the stopped state keeps them
    spinFor(200ms);
    // One request for each of the eight scripted answers, and none in the 200 ms after the 401,
    // which is four poll gaps.
    EXPECT_EQ(board.requestCount("/api/perf"), 8);
}

TEST_F(FeedTest, CommentsKeepAQuietStreamAlive) {
    // Samples 1.5 s apart, beyond the 1 s idle limit; comments every 250 ms, a quarter of it, so a loaded machine
    // that delays a piece by a few hundred milliseconds still keeps the stream alive.
    std::vector<QByteArray> pieces;
    for (int i = 0; i < 4; ++i) {
        pieces.push_back(event(1000 + i * 1000));
        // A comment ends in a single newline and so completes no event. With the sample's event
        // there are six pieces of 250 ms, which makes the 1.5 s.
        for (int k = 0; k < 5; ++k) pieces.push_back(": keep-alive\n");
    }
    board.scriptOnce("/api/perf/stream", streamOf(pieces, 250ms));
    auto timings = quick();
    timings.idle = 1000ms;
    makeFeed(timings);
    ASSERT_TRUE(waitUntil([&] { return samples() == 4; }));
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 1);
    EXPECT_EQ(status(), BoardPerfStatus::live);
}

TEST_F(FeedTest, RetryValuesSetTheReconnectDelayWithAFloor) {
    struct Case {
        QByteArray retry;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {"retry: 50\n", 100ms}, {"retry: 250\n", 250ms}, {"retry: -5\n", 250ms}, {"retry: abc\n", 250ms}};
    std::vector<QByteArray> pieces;
    for (const auto& c : cases) pieces.push_back(c.retry);
    // A sample on each connection keeps their ends from counting as failures, which would lead to
    // polling instead of the stream.
    pieces.push_back(event(1000));
    board.scriptOnce("/api/perf/stream", streamOf(pieces, 0ms, true));
    // No retry line here, so the 250 ms checked at the end must come from the first connection.
    board.scriptOnce("/api/perf/stream", streamOf({event(2000)}, 0ms, true));
    makeFeed();
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") >= 2 && samples() == 2; }));
    EXPECT_EQ(feed->reconnectDelay(), 250ms);  // the last valid one, kept across connections
}

TEST_F(FeedTest, OnlySampleEventsOfTheTwoTypesCountAndIdsResumeTheStream) {
    // 1000 has a foreign type and is ignored. 2000 has no event line and counts under the default
    // type. The broken data and the busy answer are passed over without ending the connection,
    // which goes on to deliver 3000.
    board.scriptOnce("/api/perf/stream",
                     streamOf({event(1000, "other"), event(2000, "", QByteArray("a1")), "data: not json\n\n",
                               "data: {\"ok\":false,\"error\":\"busy\"}\n\n", event(3000, "perf", QByteArray("b2")),
                               event(3000, "message")},  // the same time: dropped, yet delivered
                              0ms, true));
    // Once the scripted reply is used up the board's own stream answers, and this long period
    // keeps it from adding samples.
    board.perf.period = 3600s;
    makeFeed();
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") >= 2; }));
    std::vector<std::int64_t> times;
    for (const auto& s : *feed->value().samples) times.push_back(s->tMs);
    EXPECT_EQ(times, (std::vector<std::int64_t>{2000, 3000}));
    // The last sample's event carried no id line, but the id sticks for the connection.
    EXPECT_EQ(board.requests("/api/perf/stream")[1].header("last-event-id"), "b2");
}

TEST_F(FeedTest, ASampleWithTheNewestTimeStillCountsAsDeliveredAndPublishes) {
    board.scriptOnce("/api/perf/stream", streamOf({event(1000)}, 0ms, true));
    board.scriptOnce("/api/perf/stream", streamOf({event(1000)}, 0ms, true));
    board.scriptOnce("/api/perf/stream", streamOf({event(1000)}, 0ms, true));
    board.perf.period = 3600s;
    makeFeed();
    // The fourth request shows that the feed went back to the stream after the third connection.
    // Had repeated times counted as no delivery, two such connections in a row would have sent it
    // to polling.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") >= 4; }));
    EXPECT_EQ(board.requestCount("/api/perf"), 0);  // every connection delivered, so no fall-back
    EXPECT_EQ(samples(), 1u);
    int live = 0;
    for (const auto& s : snapshots) live += s.status == BoardPerfStatus::live;
    // One live snapshot for each scripted connection at least, although the list never grows
    // beyond one sample.
    EXPECT_GE(live, 3);
}

TEST_F(FeedTest, ABoardRestartClearsTheHistoryOnlyWhenItsClockWentFarBack) {
    board.scriptOnce("/api/perf/stream", streamOf({event(200000), event(201000)}, 0ms, true));
    board.scriptOnce("/api/perf/stream", streamOf({event(141000), event(202000)}, 0ms, true));  // 60 s behind: dropped
    board.scriptOnce("/api/perf/stream", streamOf({event(70000), event(71000)}, 0ms, true));    // 131 s behind: restart
    board.perf.period = 3600s;
    makeFeed();
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") >= 4; }));
    std::vector<std::int64_t> times;
    for (const auto& s : *feed->value().samples) times.push_back(s->tMs);
    // By the third connection the newest sample is 202000, and 70000 lies 132 s behind it, so the
    // three older samples are cleared before it is added.
    EXPECT_EQ(times, (std::vector<std::int64_t>{70000, 71000}));
    bool sawDrop = false;
    for (const auto& s : snapshots) {
        // The final list no longer shows this step, so it is looked up in the snapshots. Three
        // samples ending in 202000 mean that 141000 was neither kept nor taken for a restart.
        if (s.samples->size() == 3 && s.samples->back()->tMs == 202000) sawDrop = true;
    }
    EXPECT_TRUE(sawDrop);
}

TEST_F(FeedTest, TheHistoryKeepsAtMost120SamplesWithin121Seconds) {
    struct Case {
        std::int64_t step;
        std::size_t kept;
    };
    // At 1000 ms the count decides: 120 samples span 119 s. At 2000 ms the time decides: 60 steps
    // make 120 s, one more would make 122 s, so 61 samples stay. At 500 ms the count decides
    // again, with a span of 59.5 s.
    for (const auto& c : {Case{1000, 120}, Case{2000, 61}, Case{500, 120}}) {
        std::vector<QByteArray> pieces;
        QByteArray all;
        for (int i = 0; i < 200; ++i) all += event(1000000 + i * c.step);
        board.scriptOnce("/api/perf/stream", streamOf({all}));
        // Cleared for each case, so the limit on snapshots below counts this feed's alone.
        snapshots.clear();
        makeFeed();
        // The list is checked for being non-empty first, because back() on an empty list is
        // undefined.
        ASSERT_TRUE(
            waitUntil([&] { return samples() > 0 && feed->value().samples->back()->tMs == 1000000 + 199 * c.step; }));
        EXPECT_EQ(samples(), c.kept) << "step " << c.step;
        // The burst came in one write: a snapshot per read at most, not one per sample.
        EXPECT_LT(snapshots.size(), 5u);
        feed->dispose();
        feed.reset();
    }
}

TEST_F(FeedTest, WarmingUpAnswersRetrySoonAndAWarmingEventEndsADeliveringConnection) {
    board.perf.warmingUpAnswers = 2;  // 503 {"ok":false,"error":"warming up"}
    board.perf.period = 20ms;
    board.perf.eventsPerStream = 2;
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::warmingUp));
    EXPECT_EQ(feed->value().message(), "The board is warming up; retrying\u2026");
    ASSERT_TRUE(waitStatus(BoardPerfStatus::live));
    // Two warming-up answers and the stream that delivered. Two failures in a row would have led
    // to polling, so these answers are not counted as failures.
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 3);
    feed->dispose();
    feed.reset();

    // The connection stays open after the last piece, so it is the warming-up event itself that
    // makes the feed leave it. Taking 5001000 as well would give two samples.
    board.scriptOnce("/api/perf/stream",
                     streamOf({event(5000000), "data: {\"ok\":false,\"error\":\"warming up\"}\n\n", event(5001000)}));
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::warmingUp));
    EXPECT_EQ(samples(), 1u);  // nothing after the warming-up event was read
}

TEST_F(FeedTest, OtherRefusalsOfTheStreamAreFailures) {
    board.scriptOnce("/api/perf/stream", Reply::json(500, Json{{"ok", false}, {"error", "boom"}}));
    // 0xC3 opens a two-byte sequence that "(" cannot finish. The status 503 alone does not mean
    // warming up; the body has to say so, and one that cannot be read makes this a plain failure.
    board.scriptOnce("/api/perf/stream", Reply::text(503, "\xC3("));  // not UTF-8
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::polling));
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 2);
}

TEST_F(FeedTest, AnOversizedLineEndsTheConnectionAsFailed) {
    // The line has 1048592 bytes with its "data: " and never ends. It is scripted twice because a
    // single failed connection only leads to another attempt at the stream.
    board.scriptOnce("/api/perf/stream", streamOf({"data: " + QByteArray((1 << 20) + 10, 'x')}));
    board.scriptOnce("/api/perf/stream", streamOf({"data: " + QByteArray((1 << 20) + 10, 'x')}));
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::polling));
}

TEST_F(FeedTest, CloseEndsTheStreamAtOnceAndNothingIsPublishedAfterwards) {
    board.perf.period = 20ms;
    makeFeed();
    ASSERT_TRUE(waitStatus(BoardPerfStatus::live));
    feed->close();
    // Taken right after close() as the mark to compare with. At one event every 20 ms, the 200 ms
    // wait would otherwise bring about ten more.
    const std::size_t published = snapshots.size();
    const int made = board.perf.streamsServed;
    spinFor(200ms);
    EXPECT_EQ(snapshots.size(), published);
    EXPECT_EQ(board.perf.streamsServed, made);
    feed->start();  // a closed feed does not start again
    spinFor(100ms);
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 1);
}

TEST_F(FeedTest, DestroyingTheFeedMidWaitIsSafe) {
    board.perf.period = 3600s;
    makeFeed();
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") == 1; }));
    // Destroyed without close() or dispose(), so the destructor alone has to deal with the request
    // still open.
    feed.reset();
    // Longer than the idle limit and the reconnect delay together (400 + 100 ms), so a leftover
    // retry would reach the board in this time.
    spinFor(600ms);  // the idle limit and the aborted request resolve without the feed
    EXPECT_EQ(board.requestCount("/api/perf/stream"), 1);
}

TEST_F(FeedTest, TheRealIdleLimitIsFifteenSeconds) {
    board.perf.period = 3600s;
    BoardPerfFeed::Options timings;  // the system's own limits
    makeFeed(timings);
    // The timer starts once the request has arrived, which keeps the time spent connecting out of
    // the measurement.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") == 1; }));
    QElapsedTimer timer;
    timer.start();
    // The usual limit of waitStatus() is 10 s, too short for this wait.
    ASSERT_TRUE(waitStatus(BoardPerfStatus::offline, 20s));
    // 5 % of 15 s is 750 ms, so the earliest end is 14.25 s and the bound leaves a little room
    // below it.
    EXPECT_GE(timer.elapsed(), 14000);  // a coarse timer may fire up to 5 % early
    EXPECT_LE(timer.elapsed(), 19000);
}
