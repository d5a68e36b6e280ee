/*
 * Drives the local RTMP proxy between an encoder and a DVB board or a repeater. A test starts the
 * proxy with a request, connects a plain socket or real FFmpeg to the loopback URL it returns, and
 * checks what arrived at a fake board or an nginx server, when it arrived, and which failures the
 * callback collected. The scripted streams are built chunk by chunk, so that their bytes and
 * timestamps are known exactly; for a repeater, which gets rewritten commands, they are decoded
 * again. The fake board works on Qt's event loop, so it accepts and records only while a test
 * waits in waitUntil or spinFor.
 */
#include "core/app_log.h"
#include "core/child_process.h"
#include "core/operator_texts.h"
#include "core/repeater_endpoints.h"
#include "media/dvb_rtmp_socket_proxy.h"
#include "request_fixtures.h"
#include "support/ffmpeg_sources.h"
#include "support/nginx_rtmp.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "tls_server.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace telvor {
namespace {

using testing::spinFor;
using testing::waitUntil;

// The board: one connection, every byte recorded with its arrival time.
class FakeBoard {
public:
    FakeBoard() {
        // Port 0 lets the system pick a free port, which url() then reads back from the server.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Stays null until the event loop has delivered the connection, so tests wait before
            // they use it. The server owns the socket, and the pointer ends with the board.
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
                const QByteArray data = socket_->readAll();
                // Each entry holds the total including the batch just read, so the totals rise
                // steadily and arrivalOf can take the first one that is large enough.
                arrivals_.push_back({clock_.elapsed(), bytes_.size() + data.size()});
                bytes_ += data;
            });
        });
        // Started after the signals are connected, which is early enough: no connection is
        // delivered before the event loop runs.
        clock_.start();
    }
    QUrl url(const char* scheme = "rtmp") const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/live/obs").arg(scheme).arg(server_.serverPort()));
    }
    const QByteArray& bytes() const { return bytes_; }
    // Milliseconds since the board started at which the byte at `offset` had arrived.
    qint64 arrivalOf(qsizetype offset) const {
        // With batches recorded as (10 ms, 100 bytes) and (30 ms, 250 bytes), offset 99 gives 10,
        // but offset 100 gives 30: it is the 101st byte, and 100 > 100 does not hold.
        for (const auto& [at, total] : arrivals_) {
            if (total > offset) return at;
        }
        // The byte has not arrived. Tests wait for the whole stream first, as -1 would pass an
        // upper bound on the time.
        return -1;
    }
    qint64 now() const { return clock_.elapsed(); }
    QTcpSocket* socket() { return socket_; }

private:
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    QByteArray bytes_;
    QElapsedTimer clock_;
    std::vector<std::pair<qint64, qsizetype>> arrivals_;
};

// Builds only the 12-byte header of a full (type 0) RTMP chunk; the payload is read for its length
// alone. Numbers are big-endian in three bytes, so timestamp 5000 becomes 00 13 88. The chunk
// stream id must be from 2 to 63 to fit the one-byte form, and the timestamp must stay below
// 0xFFFFFF, which would announce an extended one.
QByteArray type0(std::uint32_t timestamp, const QByteArray& payload, std::uint8_t type, std::uint8_t csid = 4) {
    QByteArray out;
    out += char(csid);
    out += char(timestamp >> 16);
    out += char(timestamp >> 8);
    out += char(timestamp);
    const auto length = std::uint32_t(payload.size());
    out += char(length >> 16);
    out += char(length >> 8);
    out += char(length);
    out += char(type);
    // The message stream id, left at zero.
    out += QByteArray(4, '\0');
    return out;
}

// A whole message in chunks of 128 bytes.
QByteArray message(std::uint32_t timestamp, const QByteArray& payload, std::uint8_t type, std::uint8_t csid = 4) {
    QByteArray out = type0(timestamp, payload, type, csid);
    for (qsizetype at = 0; at < payload.size(); at += 128) {
        // Each further chunk starts with a one-byte type 3 header that repeats the stream's last
        // one: 0xC4 for id 4. A 300-byte payload goes out as 128, 128 and 44 bytes with two such
        // headers, 12 + 300 + 2 = 314 bytes in all.
        if (at > 0) out += char(0xC0 | csid);
        out += payload.mid(at, 128);
    }
    return out;
}

// Only the first two bytes mean anything: frame type 1 (key) or 2 (inter) with codec 7 for H.264,
// then 1 for a packet that holds picture data. The size must be at least 2.
QByteArray videoFrame(bool key, qsizetype size = 64) {
    QByteArray payload(size, '\x55');
    payload[0] = char(key ? 0x17 : 0x27);
    payload[1] = char(0x01);
    return payload;
}

// What an RTMP client sends first: a version byte and 1536 bytes, then another 1536. That makes
// 3073 bytes, the offset at which messagesOf starts to read.
QByteArray handshake() { return QByteArray(1537, '\x03') + QByteArray(1536, '\x07'); }

// A started proxy with its encoder already connected. The callbacks hold `this`, so a run must
// stay where it was built. The members they write to are declared before the proxy, so they
// outlive it.
struct ProxyRun {
    std::vector<std::string> failures;
    int firstVideo = 0;
    std::unique_ptr<DvbRtmpSocketProxy> proxy;
    QTcpSocket encoder;

    explicit ProxyRun(const PublishRequest& request) {
        proxy = std::make_unique<DvbRtmpSocketProxy>([this](const MediaFailure& f) { failures.push_back(f.message()); },
                                                     [this] { ++firstVideo; });
        const QUrl local = proxy->start(request);
        EXPECT_EQ(local.scheme(), "rtmp");
        EXPECT_EQ(local.host(), "127.0.0.1");
        // Towards a board the local URL keeps the path of the endpoint; only a repeater's stream
        // name is replaced by a placeholder.
        EXPECT_EQ(local.path(), request.endpoint.path());
        encoder.connectToHost(QHostAddress::LocalHost, quint16(local.port()));
        // The system completes the connection from the listening queue, so this succeeds before
        // the proxy has accepted it. EXPECT is used because ASSERT returns a value and does not
        // compile in a constructor.
        EXPECT_TRUE(encoder.waitForConnected(2000));
    }
    void send(const QByteArray& bytes) {
        encoder.write(bytes);
        // Hands the system what it takes at once; the rest of a large write follows while the
        // event loop runs.
        encoder.flush();
    }
};

PublishRequest boardRequest(const QUrl& url) {
    return testing::dvbRequest(DvbProfile::software720, url.toString().toUtf8().constData());
}

// Pieces leave at twice the nominal rate: 4096 bytes are 32,768 bits, which at 2 x 1,117,920 bit/s
// take 14,655.8 microseconds, expected as 14,656.
TEST(DvbRtmpSocketProxy, RatesAndPorts) {
    auto request = testing::dvbRequest(DvbProfile::software720, "rtmp://10.0.0.5/live/obs");
    request.dvbLowLatency = false;
    // 1,000,000 bit/s of video in DVB mode: r = ceil(1,096,000 x 1.02).
    EXPECT_EQ(DvbRtmpSocketProxy::pieceTime(4096, 1'117'920), Micros(14'656));
    // Video and audio rates are added and raised by 2 percent: 1,746,000 becomes 1,780,920 bit/s
    // here, and the 864,000 below becomes 881,280.
    EXPECT_EQ(DvbRtmpSocketProxy::nominalRate(request), (1'650'000 + 96'000) * 102 / 100);
    EXPECT_EQ(DvbRtmpSocketProxy::nominalRate(testing::repeaterRequest(Quality::low)), (800'000 + 64'000) * 102 / 100);
    // Without a port in the URL the scheme decides, 1935 for rtmp and 443 for rtmps; a port that
    // is given wins.
    EXPECT_EQ(DvbRtmpSocketProxy::upstreamPort(QUrl("rtmp://10.0.0.5/live/obs")), 1935);
    EXPECT_EQ(DvbRtmpSocketProxy::upstreamPort(QUrl("rtmps://10.0.0.5/live/obs")), 443);
    EXPECT_EQ(DvbRtmpSocketProxy::upstreamPort(QUrl("rtmps://10.0.0.5:8443/live/obs")), 8443);
}

TEST(DvbRtmpSocketProxy, ForwardsBytesUnchangedAndPacesFramesFromTheFirstKeyFrame) {
    FakeBoard board;
    ProxyRun run(boardRequest(board.url()));
    QByteArray stream = handshake();
    // Offsets into the stream are noted as it is built, so that the arrival of each frame's first
    // byte can be looked up later.
    const qsizetype beforeKey = stream.size();
    stream += message(0, QByteArray("\x02\x00\x0Conmetadata", 13), 18, 5);  // not paced
    stream += message(5000, videoFrame(false), 9);                          // before the key frame: not held
    // This frame sets the zero point: the frames stamped 500 and 1000 are due that many
    // milliseconds after it. Its 300 bytes make three chunks, so a frame split over chunks is
    // covered too.
    stream += message(0, videoFrame(true, 300), 9);
    const qsizetype frame500 = stream.size();
    stream += message(500, videoFrame(false), 9);
    const qsizetype frame1000 = stream.size();
    stream += message(1000, videoFrame(false), 9);
    run.send(stream);
    // Read after the write, so the proxy may have a small head start. The lower bounds below leave
    // 20 ms for that.
    const qint64 sent = board.now();
    ASSERT_TRUE(waitUntil([&] { return board.bytes().size() == stream.size(); }, std::chrono::seconds(5)));
    EXPECT_EQ(board.bytes(), stream);
    // Called once, although the stream holds four video messages.
    EXPECT_EQ(run.firstVideo, 1);
    EXPECT_LT(board.arrivalOf(beforeKey) - sent, 300);
    EXPECT_GE(board.arrivalOf(frame500) - sent, 480);
    EXPECT_GE(board.arrivalOf(frame1000) - sent, 980);
    // This also shows that the early frame stamped 5000 was not held: everything behind it would
    // have been seconds late.
    EXPECT_LT(board.arrivalOf(frame1000) - sent, 1500);
    EXPECT_TRUE(run.failures.empty());
}

TEST(DvbRtmpSocketProxy, SecondConnectionsAreClosedAtOnce) {
    FakeBoard board;
    ProxyRun run(boardRequest(board.url()));
    QTcpSocket second;
    // The encoder's peer port is the port the proxy listens on.
    second.connectToHost(QHostAddress::LocalHost, run.encoder.peerPort());
    ASSERT_TRUE(second.waitForConnected(2000));
    EXPECT_TRUE(waitUntil([&] { return second.state() == QAbstractSocket::UnconnectedState; }));
    run.proxy->close();
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, run.encoder.peerPort());
    // The result is ignored because the attempt may be refused or be accepted and then closed;
    // both end in the unconnected state awaited below.
    late.waitForConnected(500);
    EXPECT_TRUE(waitUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
    // Neither a turned-away connection nor the station's own close counts as a failure.
    EXPECT_TRUE(run.failures.empty());
    // A proxy serves one transmission: once closed it cannot be started again.
    EXPECT_THROW(run.proxy->start(boardRequest(board.url())), MediaFailure);
}

// The proxy takes one connection, the encoder's: another local account that connects first (the port, and towards a
// repeater the placeholder, are on FFmpeg's command line) is closed at once and takes no place, so the encoder's
// connection that follows is the one forwarded.
TEST(DvbRtmpSocketProxy, AnotherAccountConnectingFirstTakesNoPlace) {
    if (const auto missing = testing::otherAccountMissing()) GTEST_SKIP() << *missing;
    FakeBoard board;
    std::vector<std::string> failures;
    DvbRtmpSocketProxy proxy([&failures](const MediaFailure& f) { failures.push_back(f.message()); }, [] {});
    const QUrl local = proxy.start(boardRequest(board.url()));
    // The stranger opens with bytes shaped like a handshake, so it is not its data that gives it
    // away at the start.
    testing::OtherAccountProgram stranger("socat", {"STDIO", QString("TCP4:127.0.0.1:%1").arg(local.port())},
                                          QByteArray(1537, '\x03') + "a stranger publishes", true);
    // The program ends once its connection is closed, which is how the refusal is seen from
    // outside. The encoder connects only after this, so the order is certain.
    EXPECT_TRUE(stranger.waitForEnd(std::chrono::seconds(10))) << "the proxy kept the other account's connection";

    QTcpSocket encoder;
    encoder.connectToHost(QHostAddress::LocalHost, quint16(local.port()));
    ASSERT_TRUE(encoder.waitForConnected(2000));
    const QByteArray stream = handshake() + message(0, videoFrame(true), 9);
    encoder.write(stream);
    // Waits for at least the stream's length, so that extra bytes from the stranger would reach
    // the comparison below and fail it there.
    ASSERT_TRUE(waitUntil([&] { return board.bytes().size() >= stream.size(); }, std::chrono::seconds(5)));
    EXPECT_EQ(board.bytes(), stream);
    EXPECT_EQ(encoder.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(failures.empty());
    proxy.close();
}

TEST(DvbRtmpSocketProxy, InvalidStreamsFailWithTheGenericText) {
    struct Row {
        const char* what;
        QByteArray tail;
    };
    // The first two rows are Set Chunk Size messages (type 1 on chunk stream 2), with 65,537
    // written as 00 01 00 01. In the third, 0x44 opens a new message on stream 4 after 128 of 300
    // bytes. The last is a bare header whose length field, bytes 4 to 6, is 0x800001, or
    // 8,388,609: one more than 8 MiB, so the announced length alone must be refused.
    const Row rows[] = {
        {"chunk size 0", message(0, QByteArray(4, '\0'), 1, 2)},
        {"chunk size 65,537", message(0, QByteArray("\x00\x01\x00\x01", 4), 1, 2)},
        {"type 1 inside a message",
         type0(0, QByteArray(300, 'x'), 9) + QByteArray(128, 'x') + QByteArray("\x44\x00\x00\x00\x00\x00\x04\x09", 8)},
        {"message over 8 MiB", type0(0, QByteArray(), 9).replace(4, 3, QByteArray("\x80\x00\x01", 3))},
    };
    // Every row gets a new board and proxy, because a failure closes the proxy for good.
    for (const auto& row : rows) {
        FakeBoard board;
        ProxyRun run(boardRequest(board.url()));
        run.send(handshake() + row.tail);
        ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }, std::chrono::seconds(5))) << row.what;
        // The whole list is compared, so a second report of the same failure would show.
        EXPECT_EQ(run.failures, std::vector<std::string>{"DVB RTMP proxy failed; transmission stopped."}) << row.what;
        EXPECT_TRUE(run.proxy->isClosed());
    }
}

TEST(DvbRtmpSocketProxy, AVideoMessageOf200000BytesPasses) {
    FakeBoard board;
    ProxyRun run(boardRequest(board.url()));
    // 200,000 bytes need 1563 chunks, hence 1562 one-byte headers between them and 201,574 bytes
    // with the first header. All of them must come through in place.
    const QByteArray stream = handshake() + message(0, videoFrame(true, 200'000), 9);
    run.send(stream);
    ASSERT_TRUE(waitUntil([&] { return board.bytes().size() == stream.size(); }, std::chrono::seconds(10)));
    EXPECT_EQ(board.bytes(), stream);
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(run.firstVideo, 1);
}

TEST(DvbRtmpSocketProxy, LateFramesUpTo350MsPassButASecondLateStops) {
    FakeBoard board;
    auto request = boardRequest(board.url());
    ProxyRun run(request);
    // Pieces leave at twice this rate, so t seconds of pacing take t x 2 x rate / 8 bytes. At
    // 1,780,920 bit/s, 0.45 seconds would be 200,353 bytes.
    const std::int64_t rate = DvbRtmpSocketProxy::nominalRate(request);
    // Data that takes about 450 ms to pace makes the frame at 100 ms about 350 ms late: it is sent.
    const qsizetype slow = qsizetype(0.45 * 2.0 * double(rate) / 8.0);
    // The data message (type 18) is not held for its timestamp, but its bytes use up sending time
    // and push the frame behind it past its due moment.
    QByteArray stream = handshake() + message(0, videoFrame(true), 9) + message(0, QByteArray(slow, 'd'), 18, 5) +
                        message(100, videoFrame(false), 9);
    run.send(stream);
    ASSERT_TRUE(waitUntil([&] { return board.bytes().size() == stream.size(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(run.failures.empty());
    // Two seconds of data for a frame due at 200 ms: more than a second late.
    const qsizetype stall = qsizetype(2.0 * 2.0 * double(rate) / 8.0);
    // The first part already took about 450 ms, so the frame due at 200 ms is late before the two
    // seconds of data are even added.
    run.send(message(0, QByteArray(stall, 'd'), 18, 5) + message(200, videoFrame(false), 9));
    ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(run.failures, std::vector<std::string>{"DVB output fell more than 300 ms behind; transmission stopped."});
}

TEST(DvbRtmpSocketProxy, EitherPeerClosingIsReported) {
    {
        FakeBoard board;
        ProxyRun run(boardRequest(board.url()));
        run.send(handshake());
        // Once the whole handshake has come through, the connection to the board is known to
        // stand, so the failure that follows can only come from the close.
        ASSERT_TRUE(waitUntil([&] { return board.bytes().size() == handshake().size(); }));
        run.encoder.disconnectFromHost();
        ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }));
        EXPECT_EQ(run.failures, std::vector<std::string>{"RTMP peer closed the connection."});
    }
    {
        FakeBoard board;
        ProxyRun run(boardRequest(board.url()));
        run.send(handshake());
        // The board's socket is written to next, so it must exist by then.
        ASSERT_TRUE(waitUntil([&] { return board.socket() && board.bytes().size() == handshake().size(); }));
        board.socket()->write("S0S1");
        ASSERT_TRUE(waitUntil([&] { return run.encoder.bytesAvailable() >= 4; }));
        // Answers from the board go back to the encoder unchanged.
        EXPECT_EQ(run.encoder.readAll(), "S0S1");
        board.socket()->disconnectFromHost();
        ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }));
        EXPECT_EQ(run.failures, std::vector<std::string>{"DVB RTMP peer disconnected."});
        // When the board goes, the encoder's connection is closed as well, so the encoder is not
        // left writing to nobody.
        EXPECT_TRUE(waitUntil([&] { return run.encoder.state() == QAbstractSocket::UnconnectedState; }));
    }
}

TEST(DvbRtmpSocketProxy, RtmpsSpeaksTlsToTheBoardAndChecksItsCertificate) {
    FakeBoard board;  // plain TCP: it sees the TLS client hello and answers nothing sensible
    ProxyRun run(boardRequest(board.url("rtmps")));
    ASSERT_TRUE(waitUntil([&] { return !board.bytes().isEmpty(); }));
    EXPECT_EQ(board.bytes().at(0), char(0x16));  // a TLS handshake record
    // An answer that is not TLS breaks off the handshake.
    board.socket()->write(QByteArray(64, 'x'));
    ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }));
    EXPECT_EQ(run.failures, std::vector<std::string>{operator_text::boardUnreachable});
}

// A board whose RTMP input refuses the connection answers all the same: the text says that the board refused the
// stream, not that the board is out of reach while its control requests get through.
TEST(DvbRtmpSocketProxy, ABoardThatRefusesTheConnectionSaysSo) {
    QUrl url;
    {
        // The board lives only for this block. Its port was free a moment ago and nobody listens
        // on it afterwards, so connecting to it is refused.
        FakeBoard gone;
        url = gone.url();
    }
    ProxyRun run(boardRequest(url));
    ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }));
    EXPECT_EQ(run.failures, std::vector<std::string>{operator_text::boardRefusedStream});
    EXPECT_TRUE(run.proxy->isClosed());
}

// ---- repeater mode ----

QByteArray amfString(const QByteArray& text) {
    // AMF0 string: marker 2, a 16-bit big-endian length, then the text, which may therefore have
    // at most 65,535 bytes.
    QByteArray out(1, '\x02');
    out += char(text.size() >> 8);
    out += char(text.size() & 0xFF);
    return out + text;
}
QByteArray amfNull() { return QByteArray(1, '\x05'); }
// AMF0 number: marker 0 and an eight-byte double, here 0.0. It stands where a command carries its
// transaction id.
QByteArray amfNumber() { return QByteArray(1, '\x00') + QByteArray(8, '\0'); }
// The layout shared by the commands that name a stream: command name, number, null, stream name.
QByteArray streamCommand(const QByteArray& command, const QByteArray& name) {
    return amfString(command) + amfNumber() + amfNull() + amfString(name);
}

// Every whole message the repeater got after the handshake, as (chunk stream, type, payload).
std::vector<std::tuple<std::uint32_t, int, QByteArray>> messagesOf(const QByteArray& bytes) {
    std::vector<std::tuple<std::uint32_t, int, QByteArray>> messages;
    RtmpChunkReader reader;
    // Payloads are gathered per chunk stream, since chunks of different streams may alternate on
    // the wire.
    std::map<std::uint32_t, QByteArray> payloads;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    // Skips the 3073 bytes of the handshake; with no more than that received, the loop does not
    // run.
    for (std::size_t at = 3073; at < std::size_t(bytes.size());) {
        const auto chunk = reader.next(std::span(raw + at, std::size_t(bytes.size()) - at));
        // The rest is not a whole chunk yet. Callers that poll decode everything again from the
        // start, so nothing has to be remembered between calls.
        if (!chunk) break;
        QByteArray& payload = payloads[chunk->chunkStreamId];
        // The chunk's size covers header and payload, so the difference is the header's length: a
        // first chunk of 140 bytes with 128 of payload has 12.
        payload.append(bytes.constData() + at + (chunk->size - chunk->payloadSize), qsizetype(chunk->payloadSize));
        at += chunk->size;
        // The finished payload is moved out and an empty one left behind for the next message on
        // that stream.
        if (chunk->messageComplete)
            messages.emplace_back(chunk->chunkStreamId, chunk->messageType, std::exchange(payload, {}));
    }
    return messages;
}

// Like ProxyRun, but for a repeater: the local URL ends in a placeholder instead of the key, and
// it is kept because the scripted commands must name it. Here too the callbacks hold `this`, and
// `failures` comes before the proxy that writes to it.
struct RepeaterRun {
    std::vector<std::string> failures;
    DvbRtmpSocketProxy proxy{[this](const MediaFailure& f) { failures.push_back(f.message()); }, [] {}};
    QUrl local;
    QByteArray placeholder;
    QTcpSocket encoder;

    explicit RepeaterRun(const QUrl& endpoint) {
        PublishRequest request = testing::repeaterRequest();
        request.endpoint = endpoint;
        local = proxy.start(request);
        placeholder = local.path().section('/', -1).toLatin1();
        encoder.connectToHost(QHostAddress::LocalHost, quint16(local.port()));
        EXPECT_TRUE(encoder.waitForConnected(2000));
    }
    void send(const QByteArray& bytes) {
        encoder.write(bytes);
        encoder.flush();
    }
};

// FFmpeg names the proxy and a placeholder; the repeater gets the key in every command that names the stream and
// its own address in the connect's tcUrl. A changed message is written anew, and so is the next one of its chunk
// stream whose header leaves out the length the repeater now knows differently; other messages pass unchanged.
TEST(DvbRtmpSocketProxy, ForARepeaterPutsTheKeyIntoTheCommandsItForwards) {
    FakeBoard repeater;
    // The "/obs" is cut off, which leaves the server's address for rtmpEndpoint to add the key to.
    // The key holds a slash, a question mark and a space, so any escaping left over from the URL
    // would show in the commands.
    const QUrl endpoint = rtmpEndpoint(repeater.url().toString().section('/', 0, -2).toStdString(), "real/k?ey 1");
    RepeaterRun run(endpoint);
    EXPECT_EQ(run.local.path(), "/live/" + run.placeholder);
    EXPECT_EQ(run.placeholder.size(), 43);
    // The local URL ends up on FFmpeg's command line, so the key must not appear in it.
    EXPECT_FALSE(run.local.toString().contains("real"));
    ASSERT_TRUE(waitUntil([&] { return repeater.socket() != nullptr; }));

    // The encoder builds its tcUrl from the proxy's address; the repeater must see its own, which
    // differs in the port.
    const QByteArray origin = QStringLiteral("rtmp://127.0.0.1:%1").arg(run.local.port()).toLatin1();
    const QByteArray repeaterOrigin = QStringLiteral("rtmp://127.0.0.1:%1").arg(endpoint.port()).toLatin1();
    // Longer than one chunk of 128 bytes, so it arrives in two.
    const QByteArray connect = amfString("connect") + amfNumber() + QByteArray(1, '\x03') + QByteArray("\x00\x03", 2) +
                               "app" + amfString("live") + QByteArray("\x00\x08", 2) + "flashVer" +
                               amfString(QByteArray(100, 'v')) + QByteArray("\x00\x05", 2) + "tcUrl" +
                               amfString(origin + "/live") + QByteArray("\x00\x00\x09", 3);
    const QByteArray release = streamCommand("releaseStream", run.placeholder);
    // As long as the releaseStream, so FFmpeg may send it with a header that only says "one more".
    const QByteArray fcPublish =
        streamCommand("FCPublish", run.placeholder) + amfNull() + amfNull() + amfNull() + amfNull();
    // Both have 72 bytes: 3 + 13 + 9 + 1 + 3 + 43 for releaseStream, and four fewer letters plus
    // four nulls for FCPublish. The lone 0xC3 sent before the second takes over length and type
    // from the first, so unequal sizes would garble the stream.
    ASSERT_EQ(fcPublish.size(), release.size());
    const QByteArray audio = QByteArray("\xAF\x01", 2) + QByteArray(40, 'a');
    run.send(handshake() + message(0, connect, 20, 3) + message(0, release, 20, 3) + QByteArray(1, '\xC3') + fcPublish +
             message(0, audio, 8, 4));
    // The repeater's end of the exchange reaches FFmpeg unchanged.
    repeater.socket()->write("S0S1");
    ASSERT_TRUE(waitUntil([&] { return run.encoder.bytesAvailable() >= 4; }));
    EXPECT_EQ(run.encoder.readAll(), "S0S1");

    const auto received = [&] { return messagesOf(repeater.bytes()); };
    // Waits for at least four messages; the exact count is asserted afterwards, so an extra one is
    // noticed.
    ASSERT_TRUE(waitUntil([&] { return received().size() >= 4; })) << repeater.bytes().size();
    EXPECT_TRUE(run.failures.empty());
    const auto messages = received();
    ASSERT_EQ(messages.size(), 4u);
    QByteArray expectedConnect = connect;
    // The replacement covers the string's length prefix too, because the two ports may have a
    // different number of digits.
    expectedConnect.replace(amfString(origin + "/live"), amfString(repeaterOrigin + "/live"));
    EXPECT_EQ(messages[0], std::make_tuple(3u, 20, expectedConnect));
    EXPECT_EQ(messages[1], std::make_tuple(3u, 20, streamCommand("releaseStream", "real/k?ey 1")));
    // The four nulls after the stream name must survive the rewriting.
    EXPECT_EQ(messages[2], std::make_tuple(3u, 20, streamCommand("FCPublish", "real/k?ey 1") + QByteArray(4, '\x05')));
    EXPECT_EQ(messages[3], std::make_tuple(4u, 8, audio));
    // Compared as raw bytes as well: the audio message keeps its original chunk header and is not
    // merely equal once decoded.
    EXPECT_TRUE(repeater.bytes().endsWith(message(0, audio, 8, 4)));
    EXPECT_FALSE(repeater.bytes().contains(run.placeholder));

    // FFmpeg's end is the transmission's: the repeater gets everything and a clean close, and nothing fails.
    run.encoder.disconnectFromHost();
    // Towards a board the encoder's close is reported as a failure; here it completes ended()
    // instead.
    ASSERT_TRUE(waitUntil([&] { return run.proxy.ended().isDone(); }));
    ASSERT_TRUE(waitUntil([&] { return repeater.socket()->state() == QAbstractSocket::UnconnectedState; }));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(run.failures.empty()) << run.failures.front();
}

// Only the station's own encoder knows the placeholder: a publisher that names another stream never gets the key
// into its commands, and the transmission fails.
TEST(DvbRtmpSocketProxy, ForARepeaterAPublishWithoutThePlaceholderFails) {
    FakeBoard repeater;
    RepeaterRun run(rtmpEndpoint(repeater.url().toString().section('/', 0, -2).toStdString(), "secret-key"));
    // The stream name is not the placeholder, so the command must be stopped rather than forwarded
    // with the wrong name or the key.
    run.send(handshake() + message(0, streamCommand("publish", "guessed"), 20, 8));
    ASSERT_TRUE(waitUntil([&] { return !run.failures.empty(); }));
    EXPECT_EQ(run.failures, std::vector<std::string>{
                                "Encoder or RTMP connection failed. Check FFmpeg, devices, and server settings."});
    EXPECT_FALSE(repeater.bytes().contains("guessed"));
    EXPECT_FALSE(repeater.bytes().contains("secret-key"));
}

// A repeater reached over plain RTMP outside loopback gets a warning line; RTMPS and loopback do not.
TEST(DvbRtmpSocketProxy, APlainRtmpRepeaterOutsideLoopbackIsWarnedAbout) {
    struct Row {
        const char* server;
        bool warned;
    };
    // Both a host name and a numeric address outside loopback must warn, while loopback counts as
    // such by number and by name.
    for (const Row& row : {Row{"rtmp://repeater.example/live", true}, Row{"rtmp://192.0.2.7:1935/live", true},
                           Row{"rtmps://repeater.example/live", false}, Row{"rtmp://127.0.0.1:1935/live", false},
                           Row{"rtmp://localhost/live", false}}) {
        SCOPED_TRACE(row.server);
        QTemporaryDir folder;
        // The order of declaration matters: the proxy goes first, then the log is taken out of use
        // and closed, and only then is its folder removed.
        AppLogOptions options;
        options.folder = folder.path();
        AppLogFile log(options);
        const ScopedAppLog scoped(log);
        PublishRequest request = testing::repeaterRequest();
        request.endpoint = rtmpEndpoint(row.server, "key");
        DvbRtmpSocketProxy proxy([](const MediaFailure&) {}, [] {});
        proxy.start(request);
        bool warned = false;
        // Read straight after start() without turning the event loop, so the warning has to be
        // written during start() itself.
        for (const std::string& line : log.pendingLines())
            warned = warned || line.find("plain RTMP") != std::string::npos;
        EXPECT_EQ(warned, row.warned);
        proxy.close();
    }
}

// RTMPS in front of nginx: each connection is decrypted with a throwaway authority's certificate and relayed to
// nginx's plain RTMP port.
class TlsTerminator : public QTcpServer {
public:
    // The key pair is held by reference and must outlive the terminator.
    TlsTerminator(const fake::TestPki& pki, quint16 plainPort) : pki_(pki), plainPort_(plainPort) {
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    // Takes the raw descriptor itself, so QTcpServer queues no pending connection and
    // newConnection plays no part. Both sockets are children of the server, which keeps the
    // pointers captured below valid while it lives.
    void incomingConnection(qintptr descriptor) override {
        auto* secure = new QSslSocket(this);
        auto* plain = new QTcpSocket(this);
        secure->setSocketDescriptor(descriptor);
        secure->setLocalCertificate(pki_.certificate());
        secure->setPrivateKey(pki_.key());
        // Returns before the connection stands; bytes written to the socket meanwhile wait in its
        // buffer.
        plain->connectToHost(QHostAddress::LocalHost, plainPort_);
        QObject::connect(secure, &QSslSocket::readyRead, plain, [secure, plain] { plain->write(secure->readAll()); });
        QObject::connect(plain, &QTcpSocket::readyRead, secure, [secure, plain] { secure->write(plain->readAll()); });
        // When either side closes, so does the other, after sending what it still holds. The end
        // of a stream thus passes through in both directions.
        QObject::connect(secure, &QSslSocket::disconnected, plain, &QTcpSocket::disconnectFromHost);
        QObject::connect(plain, &QTcpSocket::disconnected, secure, &QSslSocket::disconnectFromHost);
        // Comes last, because the descriptor, the certificate and the key must be set before the
        // handshake begins.
        secure->startServerEncryption();
    }

private:
    const fake::TestPki& pki_;
    quint16 plainPort_;
};

// While it lives, TLS connections made with the default configuration trust `authority` too.
class ScopedTrustedAuthority {
public:
    explicit ScopedTrustedAuthority(const QSslCertificate& authority)
        : previous_(QSslConfiguration::defaultConfiguration()) {
        QSslConfiguration trusting = previous_;
        trusting.addCaCertificate(authority);
        // The default configuration belongs to the whole process, so it also reaches sockets made
        // inside the proxy. Scopes must end in reverse order, as each puts back the one it found.
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~ScopedTrustedAuthority() { QSslConfiguration::setDefaultConfiguration(previous_); }

private:
    QSslConfiguration previous_;
};

// Real FFmpeg publishing for a repeater reached over RTMPS: the proxy speaks TLS to it, checks its certificate, and
// the repeater gets the stream under the key. A repeater whose certificate nobody trusts gets nothing.
TEST(DvbRtmpSocketProxy, ForARepeaterOverRtmpsCarriesRealFfmpegUnderTheKey) {
    testing::NginxRtmp nginx;
    // The certificate is made out to the address used in the URL, so in the first run the host
    // name check passes and in the second only the trust is lacking.
    const fake::TestPki pki("127.0.0.1");
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    TlsTerminator tls(pki, nginx.port());
    const std::string server = QStringLiteral("rtmps://127.0.0.1:%1/live").arg(tls.serverPort()).toStdString();
    const auto publish = [&](const std::string& key) {
        PublishRequest request = testing::repeaterRequest();
        request.endpoint = rtmpEndpoint(server, key);
        std::vector<std::string> failures;
        DvbRtmpSocketProxy proxy([&](const MediaFailure& f) { failures.push_back(f.message()); }, [] {});
        const QUrl local = proxy.start(request);
        RunOptions options;
        // Shorter than the 40 seconds that runTask allows, so that a hanging FFmpeg is stopped by
        // its own limit first.
        options.limit = std::chrono::seconds(30);
        auto run =
            runProcess(testing::installedProgram("ffmpeg"),
                       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30", "-t", "2",
                        "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-f", "flv", local.toString()},
                       options);
        const ProcessOutput output = testing::runTask(std::move(run), std::chrono::seconds(40));
        // The proxy's end is awaited before the failures are returned, so that one reported after
        // FFmpeg has gone is still in the list.
        testing::runTask(withTimeout(proxy.ended(), std::chrono::seconds(5)), std::chrono::seconds(10));
        return std::make_pair(output.exit.exitCode, failures);
    };
    {
        // Trust is granted for this block only; the second publish below runs with the former
        // configuration again.
        const ScopedTrustedAuthority trusted(pki.authority());
        const auto [exitCode, failures] = publish("tls-key");
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(nginx.playlist("tls-key")); }, std::chrono::seconds(5)))
            << nginx.errorLog().toStdString();
    }
    const auto [exitCode, failures] = publish("untrusted-key");
    EXPECT_NE(exitCode, 0);
    EXPECT_EQ(failures, std::vector<std::string>{operator_text::repeaterSecureFailed});
    // Gives nginx time to write a playlist, so that its absence means something.
    spinFor(std::chrono::milliseconds(500));
    EXPECT_FALSE(QFileInfo::exists(nginx.playlist("untrusted-key")));
}

// The board mode from end to end: FFmpeg's video and audio must reach nginx under the name in the
// URL, shown by the playlist that nginx writes for it.
TEST(DvbRtmpSocketProxy, CarriesRealFfmpegToNginx) {
    testing::NginxRtmp nginx;
    auto request = testing::dvbRequest(DvbProfile::software480, nginx.url("proxied").toUtf8().constData());
    int firstVideo = 0;
    std::vector<std::string> failures;
    DvbRtmpSocketProxy proxy([&](const MediaFailure& f) { failures.push_back(f.message()); }, [&] { ++firstVideo; });
    const QUrl local = proxy.start(request);
    EXPECT_EQ(local.path(), "/live/proxied");
    // No -re: FFmpeg encodes three seconds as fast as it can. How long it takes says nothing about the pacing
    // (the proxy takes what FFmpeg sends and holds it back itself), so only the delivery is checked here; the
    // pacing is checked on scripted frames above and measured by the proxy benchmark.
    RunOptions options;
    options.limit = std::chrono::seconds(30);
    auto run = runProcess(testing::installedProgram("ffmpeg"),
                          {"-hide_banner",
                           "-loglevel",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=s=854x480:r=30",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=1000:sample_rate=48000",
                           "-t",
                           "3",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-b:v",
                           "1000k",
                           "-g",
                           "30",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "96k",
                           "-f",
                           "flv",
                           "-flush_packets",
                           "1",
                           "-flvflags",
                           "no_duration_filesize",
                           local.toString()},
                          options);
    const ProcessOutput output = testing::runTask(std::move(run), std::chrono::seconds(40));
    // FFmpeg's error output is gathered only to explain a bad exit code.
    std::string errors;
    for (const auto& line : output.stderrLines) errors += line.toStdString() + "\n";
    EXPECT_EQ(output.exit.exitCode, 0) << errors;
    // With -g 30 at 30 frames per second there is a key frame at least every second, yet the
    // callback must run only once.
    EXPECT_EQ(firstVideo, 1);
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(nginx.playlist("proxied")); }, std::chrono::seconds(5)))
        << nginx.errorLog().toStdString();
    proxy.close();
    // Lets a late report arrive before the list is checked.
    spinFor(std::chrono::milliseconds(50));
    // FFmpeg's own end of the connection may be reported before the close; nothing else may.
    for (const auto& failure : failures) EXPECT_EQ(failure, "RTMP peer closed the connection.");
}

}  // namespace
}  // namespace telvor
