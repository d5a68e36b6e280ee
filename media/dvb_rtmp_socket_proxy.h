// The pacing proxy between FFmpeg and a DVB board's RTMP ingest. FFmpeg publishes to a one-connection
// listener on 127.0.0.1; the proxy opens the real connection to the board and forwards FFmpeg's bytes
// unchanged but paced: coded frames wait for their presentation time on a clock started at the first video
// key frame, and all bytes leave in pieces of at most 4,096 bytes at twice the stream's nominal rate, so the
// board gets the stream in real time instead of in FFmpeg's bursts.
//
// For a repeater transmission (a request without a DVB profile) the same proxy keeps the stream key off FFmpeg's
// command line: FFmpeg publishes under a random placeholder name, and the proxy forwards everything unpaced,
// with the key put in place of the placeholder in FFmpeg's commands (RtmpKeyInsertion), so the key leaves the
// station only on the connection to the repeater (TLS for "rtmps", with the platform's certificate checks).
// There FFmpeg's end is the transmission's end: the proxy passes it on and closes the repeater's connection
// cleanly (ended()), and FFmpeg's exit, not the proxy, tells how the encoder ended.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "media/media_failure.h"
#include "media/publish_request.h"
#include "media/rtmp_chunk_reader.h"
#include "media/rtmp_key_insertion.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace telvor {

class DvbRtmpSocketProxy : public QObject {
    Q_OBJECT
public:
    using FailureCallback = std::function<void(const MediaFailure&)>;
    using FirstVideoCallback = std::function<void()>;

    static constexpr std::size_t pieceBytes = 4096;
    static constexpr int upstreamSendBuffer = 65536;
    static constexpr Micros lateLimit{300'000};
    static constexpr Micros lateRunLimit{2'000'000};
    static constexpr Micros lateFailLimit{1'000'000};
    static constexpr std::chrono::milliseconds handshakeFlushLimit{10'000};
    static constexpr std::chrono::milliseconds flushLimit{200};
    // Within this of the proxy's start the repeater or board must take the connection (and, for "rtmps", finish
    // the TLS handshake); below the push-to-talk controller's start time-out, so the operator learns that the
    // output was out of reach.
    static constexpr std::chrono::milliseconds connectLimit{10'000};
    // A repeater that has taken nothing of what waits for it for this long, while the proxy holds FFmpeg back,
    // has stopped taking the stream. Below the publisher's encoder stall limit, which FFmpeg held back would
    // reach next: it names the repeater instead of the camera.
    static constexpr std::chrono::milliseconds upstreamStallLimit{4'000};
    // What the repeater or the board sends waits for FFmpeg up to this many bytes; beyond them the proxy reads
    // no more from it, so TCP flow control holds it back.
    static constexpr qint64 peerBacklog = 64 * 1024;

    // Both callbacks run from a later turn of the event loop, never inside the proxy's own calls; the
    // failure callback at most once, and only while the proxy was open.
    DvbRtmpSocketProxy(FailureCallback onFailure, FirstVideoCallback onFirstVideo, ClockPtr clock = steadyClock(),
                       QObject* parent = nullptr);
    ~DvbRtmpSocketProxy() override;

    // Listens on 127.0.0.1 and gives the address FFmpeg publishes to: the request's endpoint with scheme
    // "rtmp", host 127.0.0.1 and the listener's port; for a repeater, with a placeholder in place of the stream
    // key. MediaFailure "RTMP transport is closed." after close().
    QUrl start(const PublishRequest& request);
    // Closes once: ends every wait, resets both connections and stops listening. Never calls back.
    void close();
    bool isClosed() const { return closed_; }
    // Settles when forwarding has ended: for a repeater, once all FFmpeg sent has reached the repeater and its
    // connection is closed; on a failure, at close(), and at once when FFmpeg never connected.
    SharedResult<> ended();

    // Bit/s the pieces are paced against (at twice this rate): the video rate and the audio allowance, plus 2 %.
    static std::int64_t nominalRate(const PublishRequest& request);
    // Send time of `bytes` at twice `rate`, rounded up to whole microseconds.
    static Micros pieceTime(std::int64_t bytes, std::int64_t rate);
    // The board's port: the endpoint's own, else 443 for "rtmps" and 1935 otherwise.
    static int upstreamPort(const QUrl& endpoint);
    // The operator's text for a connection to the repeater or the board that could not be made: it was out of
    // reach (name lookup, refusal, time-out, TLS), which the network, not the camera or the encoder, explains.
    static const char* unreachableText(QAbstractSocket::SocketError error, bool repeater);

private:
    // Whether a new connection may become the encoder's: only the first of the transmission.
    bool acceptsEncoder(const QTcpSocket& socket) const;
    void accept();
    QCoro::Task<> forward();
    QCoro::Task<> connectUpstream(LifetimeWatch live);
    QCoro::Task<> waitEvent(std::optional<Micros> until);
    QCoro::Task<> waitUntil(LifetimeWatch live, Micros deadline);
    QCoro::Task<> readAtLeast(LifetimeWatch live, std::size_t count);
    QCoro::Task<> sendPaced(LifetimeWatch live, std::size_t offset, std::size_t size);
    QCoro::Task<> flush(LifetimeWatch live, std::chrono::milliseconds limit);
    // Repeater: forwards one chunk, or collects it into a command message that is written anew once complete.
    QCoro::Task<> forwardToRepeater(LifetimeWatch live, RtmpChunk chunk, std::int64_t chunkSize);
    // Repeater: waits while more than `limit` bytes are queued towards it (none: until all are sent);
    // MediaFailure repeaterStoppedTaking when it takes none of them for upstreamStallLimit.
    QCoro::Task<> drainUpstream(LifetimeWatch live, qint64 limit);
    bool clientFinished();
    // Static: it runs right after a wait, when the proxy may already be gone.
    static void checkOpen(const LifetimeWatch& live);
    void wakeUp();
    void pullClientBytes();
    void fail(std::exception_ptr error);
    void report(MediaFailure failure);
    void relayBoardBytes();
    void upstreamEnded();
    void upstreamError(QAbstractSocket::SocketError error);

    Lifetime lifetime_;
    FailureCallback onFailure_;
    FirstVideoCallback onFirstVideo_;
    ClockPtr clock_;
    bool closed_ = false;
    bool reported_ = false;
    bool firstVideoReported_ = false;
    QPointer<QTcpServer> server_;
    QPointer<QTcpSocket> client_;
    QPointer<QTcpSocket> upstream_;
    bool clientEnded_ = false;
    bool upstreamConnected_ = false;
    Micros upstreamWroteAt_{0};  // when the repeater last took bytes
    QString upstreamConnectError_;
    QAbstractSocket::SocketError upstreamConnectFailure_ = QAbstractSocket::UnknownSocketError;

    QUrl endpoint_;
    Micros startedAt_{0};
    std::int64_t rate_ = 0;
    bool enhancedVideo_ = false;
    bool repeater_ = false;
    std::optional<RtmpKeyInsertion> keyInsertion_;
    // Chunk streams whose last message the repeater got written anew: it knows their message's length, type
    // and timestamp delta from that one, so a header that leaves them out is written in full too.
    std::set<std::uint32_t> rewrittenStreams_;
    std::optional<RtmpChunk> collecting_;  // the first chunk of the message being collected
    QByteArray collected_;
    SharedPromise<> ended_;

    QByteArray input_;  // FFmpeg's bytes not yet forwarded, from inputStart_ on
    std::size_t inputStart_ = 0;

    std::optional<SharedPromise<>> wake_;
    QTimer wakeTimer_;
    Micros sendStart_{0};
    Micros nextSend_{0};  // on the send clock
    std::optional<Micros> mediaStart_;
    std::optional<std::int64_t> firstKeyTimestamp_;
    std::optional<Micros> lateSince_;  // on the media clock
};

}  // namespace telvor
