/*
 * Relays one FFmpeg publishing session from a loopback listener to a board or a repeater over
 * plain TCP or TLS. start() opens the listener, accept() takes the connection and spawns
 * forward(), and that one coroutine connects outward, copies the handshake and then moves the
 * stream chunk by chunk. Socket signals mostly set flags and call wakeUp(); the coroutine sleeps
 * in waitEvent() and tests its conditions again afterwards. Unsent input sits in input_ from
 * inputStart_ on. Failures pass through report() and close(), and LifetimeWatch tells a resumed
 * coroutine whether it may still touch the object.
 */
#include "media/dvb_rtmp_socket_proxy.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/loopback_peer.h"
#include "core/operator_texts.h"
#include "core/repeater_endpoints.h"
#include "core/secret_path.h"

#include <QHostAddress>
#include <QSslSocket>

#include <sys/socket.h>

#include <algorithm>
#include <span>

namespace telvor {

namespace {

// One version byte plus a 1536-byte block, hence 1537.
constexpr std::size_t kHandshakeFirst = 1537;   // C0 and C1
constexpr std::size_t kHandshakeSecond = 1536;  // C2
// FFmpeg is read no further ahead than this, so TCP flow control holds it back while the proxy paces.
constexpr qint64 kClientReadBuffer = 256 * 1024;
// Bytes queued towards a repeater beyond which FFmpeg's are left unread, so TCP flow control holds it back as a
// slow network held it back before.
constexpr qint64 kUpstreamBacklog = 512 * 1024;
constexpr int kAmf0Command = 20;

// "scheme://host:port", as a tcUrl begins.
QByteArray origin(const QUrl& url, int port) {
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(port);
    return origin.toString(QUrl::FullyEncoded).toUtf8();
}

// No name is looked up: a host name other than "localhost" leaves the address null and counts as
// remote.
bool loopbackHost(const QString& host) {
    const QHostAddress address(host);
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           (!address.isNull() && address.isLoopback());
}

// Rethrows to get the type back, since an exception_ptr cannot be inspected directly.
std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TelvorError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

const char* DvbRtmpSocketProxy::unreachableText(QAbstractSocket::SocketError error, bool repeater) {
    // A board that answers its control requests and refuses the ingest connection is there: only its RTMP input
    // takes nothing.
    if (!repeater) {
        return error == QAbstractSocket::ConnectionRefusedError ? operator_text::boardRefusedStream
                                                                : operator_text::boardUnreachable;
    }
    switch (error) {
        case QAbstractSocket::HostNotFoundError: return operator_text::repeaterNameNotFound;
        case QAbstractSocket::ConnectionRefusedError: return operator_text::repeaterRefused;
        case QAbstractSocket::SocketTimeoutError: return operator_text::repeaterTimedOut;
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError: return operator_text::repeaterSecureFailed;
        default: return operator_text::repeaterUnreachable;
    }
}

DvbRtmpSocketProxy::DvbRtmpSocketProxy(FailureCallback onFailure, FirstVideoCallback onFirstVideo, ClockPtr clock,
                                       QObject* parent)
    : QObject(parent),
      onFailure_(std::move(onFailure)),
      onFirstVideo_(std::move(onFirstVideo)),
      clock_(std::move(clock)) {
    // Single shot, because each timed wait starts the timer anew with its own remaining time.
    wakeTimer_.setSingleShot(true);
    wakeTimer_.setTimerType(Qt::PreciseTimer);
    connect(&wakeTimer_, &QTimer::timeout, this, &DvbRtmpSocketProxy::wakeUp);
}

// The forwarding coroutine may be suspended at this point; close() ends its wait, and it then asks
// live.exists() before touching a member.
DvbRtmpSocketProxy::~DvbRtmpSocketProxy() { close(); }

// Integer arithmetic that rounds up. A DVB request with 2,000,000 bit/s of video gives 2,096,000
// with the allowance; times 102, plus 99, divided by 100 is 2,137,920 bit/s.
std::int64_t DvbRtmpSocketProxy::nominalRate(const PublishRequest& request) {
    const std::int64_t allowance = request.dvbMode() ? 96'000 : 64'000;
    return ((request.videoBitrate() + allowance) * 102 + 99) / 100;
}

Micros DvbRtmpSocketProxy::pieceTime(std::int64_t bytes, std::int64_t rate) {
    // The lower bound of 1 keeps a zero or negative rate from dividing by zero. At 2,137,920 bit/s
    // a full piece of 4,096 bytes takes 7,664 microseconds, rounded up from about 7,663.5.
    const std::int64_t twice = 2 * std::max<std::int64_t>(1, rate);
    return Micros((bytes * 8'000'000 + twice - 1) / twice);
}

int DvbRtmpSocketProxy::upstreamPort(const QUrl& endpoint) {
    return endpoint.port(endpoint.scheme() == QLatin1String("rtmps") ? 443 : 1935);
}

QUrl DvbRtmpSocketProxy::start(const PublishRequest& request) {
    if (closed_) throw MediaFailure(operator_text::rtmpTransportClosed);
    endpoint_ = request.endpoint;
    // connectUpstream() measures its time limit from here, not from FFmpeg's arrival.
    startedAt_ = clock_->now();
    repeater_ = !request.dvbMode();
    rate_ = nominalRate(request);
    enhancedVideo_ = request.dvbMode() && request.hevc;
    // Only a connection of the station's own account can become the encoder's: another account's is closed
    // before it is read, so it can neither take the one place nor see what the proxy would answer.
    server_ = new LoopbackTcpServer(QStringLiteral("RTMP proxy"), this);
    connect(server_, &QTcpServer::newConnection, this, &DvbRtmpSocketProxy::accept);
    // Port 0 lets the system pick a free port, which is read back below for the returned URL.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        throw SocketError("Could not listen for the encoder's RTMP connection: " +
                          server_->errorString().toStdString());
    }
    QUrl local = request.endpoint;
    local.setScheme(QStringLiteral("rtmp"));
    local.setHost(QStringLiteral("127.0.0.1"));
    local.setPort(server_->serverPort());
    if (repeater_) {
        const RtmpDestination destination = rtmpDestination(request.endpoint);
        const QByteArray placeholder = newSecretPathSegment().mid(1);
        local.setPath(destination.applicationPath + QString::fromLatin1(placeholder));
        // The placeholder must be the very one put into the local path, since the rewriting looks
        // for what FFmpeg was told to publish. The two origins let the local address be exchanged
        // for the repeater's as well.
        keyInsertion_.emplace(placeholder, QByteArray::fromStdString(destination.streamKey),
                              origin(local, local.port()), origin(endpoint_, upstreamPort(endpoint_)));
        // Traffic to a loopback host stays on this machine, so it gets no warning.
        if (endpoint_.scheme() != QLatin1String("rtmps") && !loopbackHost(endpoint_.host())) {
            AppLog::log("tx",
                        "warning: the repeater is reached over plain RTMP; the stream key crosses the network "
                        "unencrypted");
        }
    }
    return local;
}

SharedResult<> DvbRtmpSocketProxy::ended() {
    // Without a client no forward() runs that could settle the result, so it is settled here
    // instead of leaving the caller waiting.
    if (!client_) ended_.resolve();
    return ended_.result();
}

bool DvbRtmpSocketProxy::acceptsEncoder(const QTcpSocket&) const { return !closed_ && !client_; }

void DvbRtmpSocketProxy::accept() {
    // One signal can stand for several queued connections, so the queue is emptied; all after the
    // first accepted one are dropped.
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        if (!acceptsEncoder(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        client_ = socket;
        // A pending socket is a child of its server. Taking it over keeps its lifetime apart from
        // the listener's, which close() deletes separately.
        socket->setParent(this);
        socket->setReadBufferSize(kClientReadBuffer);
        connect(socket, &QTcpSocket::readyRead, this, &DvbRtmpSocketProxy::wakeUp);
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            // Only a flag is set: bytes that arrived before the end may still be unread, and
            // readAtLeast() takes them before it looks at the flag.
            clientEnded_ = true;
            wakeUp();
        });
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            clientEnded_ = true;
            wakeUp();
        });
        spawn(forward(), "dvb rtmp proxy");
    }
}

// Runs its body once; later calls, including the destructor's, return at once. The lifetime is
// closed before wakeUp(), so a resumed wait finds it closed and throws from checkOpen() instead of
// going on with the cleared sockets and buffer.
void DvbRtmpSocketProxy::close() {
    if (closed_) return;
    closed_ = true;
    lifetime_.close();
    wakeTimer_.stop();
    for (QTcpSocket* socket : {client_.data(), upstream_.data()}) {
        if (!socket) continue;
        // Signals are cut first, because abort() can emit "disconnected", which would otherwise
        // come back into this object in the middle of closing.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    client_ = nullptr;
    upstream_ = nullptr;
    if (server_) {
        server_->close();
        server_->deleteLater();
        server_ = nullptr;
    }
    input_.clear();
    wakeUp();
    ended_.resolve();
}

// Without a waiter the event is dropped, which loses nothing: waiting loops test their condition
// before they sleep. The promise is moved out and wake_ cleared before resolving, so that a waiter
// that goes straight back to sleep can store a new one.
void DvbRtmpSocketProxy::wakeUp() {
    if (!wake_) return;
    auto promise = std::move(*wake_);
    wake_.reset();
    promise.resolve();
}

// Sleeps until the next wakeUp() from a socket, the timer or close(). There is one slot, so only
// one wait may be pending at a time. The return does not say what happened, and a timer left from
// an earlier wait can also cause it, so callers loop and check again.
QCoro::Task<> DvbRtmpSocketProxy::waitEvent(std::optional<Micros> until) {
    SharedPromise<> promise;
    wake_ = promise;
    if (until) {
        const auto remaining = *until - clock_->now();
        // Rounded up to whole milliseconds: 1,500 microseconds left become 2 ms. Rounding down
        // would wake the waiter early and make it spin through zero-length waits. A deadline
        // already past gives 0.
        const auto ms = std::max<std::int64_t>(0, (remaining.count() + 999) / 1000);
        wakeTimer_.start(std::chrono::milliseconds(ms));
    }
    co_await promise.result();
}

void DvbRtmpSocketProxy::checkOpen(const LifetimeWatch& live) {
    if (!live.isOpen()) throw MediaFailure(operator_text::rtmpTransportClosed);
}

QCoro::Task<> DvbRtmpSocketProxy::waitUntil(LifetimeWatch live, Micros deadline) {
    // Checked even when no wait follows, so that a deadline in the past does not let a closed
    // proxy continue.
    checkOpen(live);
    while (clock_->now() < deadline) {
        co_await waitEvent(deadline);
        checkOpen(live);
    }
}

void DvbRtmpSocketProxy::pullClientBytes() {
    if (!client_ || client_->bytesAvailable() <= 0) return;
    // Used bytes are removed only once they make up at least half of the buffer, so the cost of
    // moving the rest stays small against what was consumed. This shifts the data, so pointers and
    // offsets into input_ do not survive a call.
    if (inputStart_ > 0 && inputStart_ >= std::size_t(input_.size()) / 2) {
        input_.remove(0, qsizetype(inputStart_));
        inputStart_ = 0;
    }
    input_.append(client_->readAll());
}

// Returns with at least `count` unread bytes in input_, without consuming them; the caller
// advances inputStart_. The order matters: bytes are pulled before the end of the client is
// considered, so its last data is still delivered.
QCoro::Task<> DvbRtmpSocketProxy::readAtLeast(LifetimeWatch live, std::size_t count) {
    checkOpen(live);
    if (count > std::size_t(RtmpChunkReader::maxMessageBytes))
        throw FormatError("RTMP message exceeds supported limits.");
    while (std::size_t(input_.size()) - inputStart_ < count) {
        pullClientBytes();
        if (std::size_t(input_.size()) - inputStart_ >= count) break;
        if (clientEnded_ || !client_) throw MediaFailure(operator_text::rtmpPeerClosed);
        co_await waitEvent(std::nullopt);
        checkOpen(live);
    }
}

// Waits until Qt's write queue is empty, woken by bytesWritten. The time limit covers the whole
// call and is not extended by partial progress.
QCoro::Task<> DvbRtmpSocketProxy::flush(LifetimeWatch live, std::chrono::milliseconds limit) {
    const Micros deadline = clock_->now() + limit;
    checkOpen(live);
    while (upstream_ && upstream_->bytesToWrite() > 0) {
        upstream_->flush();
        if (upstream_->bytesToWrite() == 0) break;
        if (clock_->now() >= deadline) throw StateError("The board did not take the stream's bytes in time.");
        co_await waitEvent(deadline);
        checkOpen(live);
    }
}

// Sends `size` bytes of input_ in pieces, each no earlier than its slot on the send clock, and
// lets each leave Qt's queue before the next. The caller advances inputStart_ afterwards.
QCoro::Task<> DvbRtmpSocketProxy::sendPaced(LifetimeWatch live, std::size_t offset, std::size_t size) {
    const Micros fullPiece = pieceTime(std::int64_t(pieceBytes), rate_);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(pieceBytes, size - done);
        co_await waitUntil(live, sendStart_ + nextSend_);
        upstream_->write(input_.constData() + offset + done, qint64(n));
        const Micros now = clock_->now() - sendStart_;
        // After a stall at most one full piece is caught up.
        nextSend_ = std::max(nextSend_, now - fullPiece) + pieceTime(std::int64_t(n), rate_);
        done += n;
        co_await flush(live, flushLimit);
    }
}

QCoro::Task<> DvbRtmpSocketProxy::connectUpstream(LifetimeWatch live) {
    const bool tls = endpoint_.scheme() == QLatin1String("rtmps");
    QTcpSocket* socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    upstream_ = socket;
    connect(socket, &QTcpSocket::connected, this, [this, tls] {
        // With TLS a TCP connection is not enough; the "encrypted" handler below sets the flag
        // then.
        if (!tls) upstreamConnected_ = true;
        wakeUp();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The first error is kept, as it names the cause better than any that follow.
        if (upstream_ && upstreamConnectError_.isEmpty()) {
            upstreamConnectError_ = upstream_->errorString();
            upstreamConnectFailure_ = error;
        }
        wakeUp();
    });
    const int port = upstreamPort(endpoint_);
    if (tls) {
        auto* secure = static_cast<QSslSocket*>(socket);
        connect(secure, &QSslSocket::encrypted, this, [this] {
            upstreamConnected_ = true;
            wakeUp();
        });
        secure->connectToHostEncrypted(endpoint_.host(), quint16(port));
    } else {
        socket->connectToHost(endpoint_.host(), quint16(port));
    }
    // Counted from the start, so that a slow FFmpeg launch leaves the start time-out its margin.
    const Micros deadline = startedAt_ + connectLimit;
    while (!upstreamConnected_) {
        // The time-out is recorded as if the socket had reported it, so one path logs and throws
        // for both.
        if (upstreamConnectError_.isEmpty() && clock_->now() >= deadline) {
            upstreamConnectError_ = QStringLiteral("no answer in time");
            upstreamConnectFailure_ = QAbstractSocket::SocketTimeoutError;
        }
        if (!upstreamConnectError_.isEmpty()) {
            AppLog::log("tx", std::string(repeater_ ? "repeater rtmp proxy error: could not connect to the repeater: "
                                                    : "dvb rtmp proxy error: could not connect to the board: ") +
                                  upstreamConnectError_.toStdString());
            throw MediaFailure(unreachableText(upstreamConnectFailure_, repeater_));
        }
        co_await waitEvent(deadline);
        checkOpen(live);
    }
    // Drops the handlers of the connecting phase. Left in place, they would run beside the
    // streaming handlers connected below.
    socket->disconnect(this);

    // Small paced pieces should leave at once instead of being gathered by the TCP stack.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!repeater_) {
        // A small kernel buffer leaves the bytes in Qt's queue when the board stops reading, where
        // flush() notices them within its limit.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, upstreamSendBuffer);
        // Closing resets the connection at once instead of draining what the board has not taken.
        const linger noLinger{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    }

    connect(socket, &QTcpSocket::bytesWritten, this, &DvbRtmpSocketProxy::wakeUp);
    connect(socket, &QTcpSocket::readyRead, this, &DvbRtmpSocketProxy::relayBoardBytes);
    connect(socket, &QTcpSocket::disconnected, this, &DvbRtmpSocketProxy::upstreamEnded);
    connect(socket, &QTcpSocket::errorOccurred, this, &DvbRtmpSocketProxy::upstreamError);
}

// The proxy writes no RTMP answers of its own: the handshake replies and command results FFmpeg
// waits for are the peer's, passed on here.
void DvbRtmpSocketProxy::relayBoardBytes() {
    if (!upstream_ || !client_) return;
    client_->write(upstream_->readAll());
}

// The report goes before close() but is only posted, so the callback finds the proxy already
// closed.
void DvbRtmpSocketProxy::upstreamEnded() {
    if (closed_) return;
    // A repeater that closes once FFmpeg has left ends nothing that was still going.
    if (!(repeater_ && clientEnded_)) {
        report(MediaFailure(repeater_ ? operator_text::rtmpConnectionReset : operator_text::dvbRtmpPeerDisconnected));
    }
    close();
}

void DvbRtmpSocketProxy::upstreamError(QAbstractSocket::SocketError error) {
    // A remote close is also signalled as "disconnected", and upstreamEnded() deals with it there.
    if (closed_ || error == QAbstractSocket::RemoteHostClosedError) return;
    AppLog::error("tx", std::string(repeater_ ? "repeater" : "dvb") + " rtmp upstream error: " +
                            (upstream_ ? upstream_->errorString().toStdString() : std::string()));
    report(MediaFailure(repeater_ ? operator_text::rtmpConnectionReset : operator_text::dvbRtmpConnectionFailed));
    close();
}

// The first failure wins; later ones are dropped even if the callback has not run yet.
void DvbRtmpSocketProxy::report(MediaFailure failure) {
    if (reported_) return;
    reported_ = true;
    postToLoop(this, [this, failure = std::move(failure)] {
        if (!onFailure_) return;
        try {
            onFailure_(failure);
        } catch (...) {
            close();
            reportUncaught("dvb rtmp proxy failure callback", std::current_exception());
        }
    });
}

// A MediaFailure carries text meant for the operator and is passed on as it is. Any other
// exception is only logged in detail, and the operator gets a general text. After close() nothing
// is reported, so the exception that close() itself causes in a waiting coroutine stays silent.
void DvbRtmpSocketProxy::fail(std::exception_ptr error) {
    if (closed_) return;
    AppLog::log("tx", std::string(repeater_ ? "repeater" : "dvb") + " rtmp proxy error: " + errorText(error));
    try {
        std::rethrow_exception(error);
    } catch (const MediaFailure& failure) {
        report(failure);
    } catch (...) {
        report(MediaFailure(repeater_ ? operator_text::encoderFailed : operator_text::dvbRtmpProxyFailed));
    }
    close();
}

bool DvbRtmpSocketProxy::clientFinished() {
    // Pulling first keeps bytes that came just before the disconnect from being taken for an empty
    // end.
    pullClientBytes();
    return std::size_t(input_.size()) == inputStart_ && (clientEnded_ || !client_);
}

QCoro::Task<> DvbRtmpSocketProxy::drainUpstream(LifetimeWatch live, qint64 limit) {
    checkOpen(live);
    while (upstream_ && upstream_->bytesToWrite() > limit) {
        upstream_->flush();
        if (upstream_->bytesToWrite() <= limit) break;
        co_await waitEvent(std::nullopt);
        checkOpen(live);
    }
}

QCoro::Task<> DvbRtmpSocketProxy::forwardToRepeater(LifetimeWatch live, RtmpChunk chunk, std::int64_t chunkSize) {
    const char* bytes = input_.constData() + inputStart_;
    const std::uint32_t id = chunk.chunkStreamId;
    // FFmpeg sends each command whole: nothing comes between the chunks of one.
    if (collecting_ && collecting_->chunkStreamId != id) throw FormatError("Invalid RTMP chunk.");
    // Commands are collected because replacing the placeholder can change their length. Formats 2
    // and 3 carry no length or type and inherit them: if a 100-byte command went out as 120 bytes,
    // a following short header would make the repeater expect 120. Such messages are therefore
    // collected and written with a full header too.
    const bool collect =
        collecting_ || (chunk.startsMessage &&
                        (chunk.messageType == kAmf0Command || (rewrittenStreams_.contains(id) && chunk.format >= 2)));
    if (!collect) {
        // A header with its own length and type puts the repeater's view of the chunk stream back in step.
        if (chunk.startsMessage && chunk.format <= 1) rewrittenStreams_.erase(id);
        upstream_->write(bytes, qint64(chunk.size));
        inputStart_ += chunk.size;
        co_await drainUpstream(live, kUpstreamBacklog);
        co_return;
    }
    if (!collecting_) {
        collecting_ = chunk;
        collected_.clear();
    }
    // Only the payload is kept. A chunk of 140 bytes with 128 of payload has a 12-byte header,
    // which is skipped.
    collected_.append(bytes + (chunk.size - chunk.payloadSize), qsizetype(chunk.payloadSize));
    inputStart_ += chunk.size;
    if (!chunk.messageComplete) co_return;
    collecting_.reset();
    // Messages collected only because of their short header keep their payload unchanged.
    const QByteArray payload = chunk.messageType == kAmf0Command ? keyInsertion_->rewrite(collected_) : collected_;
    collected_.clear();
    upstream_->write(
        rtmpMessageChunks(id, chunk.timestamp, chunk.messageType, chunk.messageStreamId, payload, chunkSize));
    rewrittenStreams_.insert(id);
    co_await drainUpstream(live, kUpstreamBacklog);
}

QCoro::Task<> DvbRtmpSocketProxy::forward() {
    const LifetimeWatch live = lifetime_.watch();
    bool encoderLeft = false;
    try {
        co_await connectUpstream(live);

        // The handshake passes through untouched: C0+C1, then C2.
        for (const std::size_t part : {kHandshakeFirst, kHandshakeSecond}) {
            // Each part is consumed before the next is awaited, while relayBoardBytes() returns
            // the peer's answers in between.
            co_await readAtLeast(live, part);
            upstream_->write(input_.constData() + inputStart_, qint64(part));
            inputStart_ += part;
            co_await flush(live, handshakeFlushLimit);
        }

        // The send clock starts after the handshake, so the time spent connecting is not taken for
        // a stall.
        sendStart_ = clock_->now();
        nextSend_ = Micros{0};
        RtmpChunkReader reader(enhancedVideo_);
        while (live.isOpen()) {
            // Tested only between chunks, where an end of input is a regular one. An end inside a
            // chunk shows up as an exception from readAtLeast().
            if (repeater_ && clientFinished()) {
                encoderLeft = true;
                break;
            }
            std::optional<RtmpChunk> chunk;
            std::size_t wanted = 1;
            for (;;) {
                co_await readAtLeast(live, wanted);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(input_.constData()) + inputStart_;
                chunk = reader.next(std::span(bytes, std::size_t(input_.size()) - inputStart_));
                if (chunk) break;
                // The reader needs more than is buffered, so at least one further byte is awaited:
                // with 10 unread bytes and no whole chunk, 11 are asked for. Asking for 1 again
                // would return at once and loop without waiting.
                wanted = std::size_t(input_.size()) - inputStart_ + 1;
            }
            if (repeater_) {
                co_await forwardToRepeater(live, *chunk, reader.chunkSize());
                continue;
            }

            if (chunk->codedFrame) {
                // The first video key frame sets the zero point of the media clock. Coded frames
                // before it are not held for a presentation time, only paced.
                if (!firstKeyTimestamp_ && chunk->video && chunk->keyFrame) {
                    firstKeyTimestamp_ = chunk->timestamp;
                    mediaStart_ = clock_->now();
                }
                if (firstKeyTimestamp_) {
                    // Timestamps are milliseconds: a frame at 5,000 after a key frame at 4,000 is
                    // due 1,000,000 microseconds after mediaStart_.
                    const Micros target((chunk->timestamp - *firstKeyTimestamp_) * 1000);
                    co_await waitUntil(live, *mediaStart_ + target);
                    const Micros media = clock_->now() - *mediaStart_;
                    const Micros lateness = media - target;
                    if (lateness <= lateLimit) {
                        lateSince_.reset();
                    } else {
                        if (!lateSince_) lateSince_ = media;
                        // Being 400 ms late starts a late run but is tolerated; a coded chunk back
                        // within 300 ms ends it. Forwarding fails once a frame is more than 1 s
                        // late, or the run has lasted more than 2 s.
                        if (lateness > lateFailLimit || media - *lateSince_ > lateRunLimit) {
                            throw MediaFailure(operator_text::dvbOutputBehind);
                        }
                    }
                }
            }

            // Nothing compacts the buffer while the chunk is sent: only reading does.
            const std::size_t offset = inputStart_;
            co_await sendPaced(live, offset, chunk->size);
            inputStart_ = offset + chunk->size;

            // Reported once the last chunk of the first coded video message after the handshake
            // has been handed over, not when the message begins.
            if (chunk->messageComplete && chunk->codedFrame && chunk->video && !firstVideoReported_) {
                firstVideoReported_ = true;
                postToLoop(this, [this] {
                    // The proxy can be closed between posting and running, hence the second look
                    // at closed_.
                    if (onFirstVideo_ && !closed_) onFirstVideo_();
                });
            }
        }
    } catch (const MediaFailure& failure) {
        // Once the object is gone, not even fail() may be called.
        if (!live.exists()) co_return;
        // FFmpeg leaving in the middle of a chunk: what came before it still reaches the repeater.
        if (repeater_ && live.isOpen() && failure.message() == operator_text::rtmpPeerClosed) {
            encoderLeft = true;
        } else {
            fail(std::current_exception());
            co_return;
        }
    } catch (...) {
        if (!live.exists()) co_return;
        fail(std::current_exception());
        co_return;
    }
    if (encoderLeft) {
        try {
            // A limit of 0 waits until the whole queue has been handed over before the connection
            // is closed.
            co_await drainUpstream(live, 0);
        } catch (...) {
            if (!live.exists()) co_return;
            fail(std::current_exception());
            co_return;
        }
        if (!live.exists()) co_return;
        if (upstream_) {
            // Handlers go first, so that this intended disconnect does not reach upstreamEnded()
            // and close the proxy from there.
            upstream_->disconnect(this);
            upstream_->disconnectFromHost();
        }
    }
    if (live.exists()) ended_.resolve();
}

}  // namespace telvor
