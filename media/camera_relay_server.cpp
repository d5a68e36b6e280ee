#include "media/camera_relay_server.h"

#include "core/app_log.h"
#include "core/process_state.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "media/camera_feed.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <deque>

namespace telvor {
namespace {

constexpr qsizetype maxQueuedBlocks = 60;
// What one Matroska write may hold, well below the server's backlog cap: a reader that fell behind gets the
// newest blocks, never a batch that the cap would drop it for.
constexpr qsizetype maxQueuedBytes = 4 * 1024 * 1024;

RelayWriteProbe& writeProbe() {
    static RelayWriteProbe probe;
    return probe;
}

struct QueuedBlock {
    QByteArray bytes;
    int track;
    std::int64_t timeMs;
};
constexpr std::int64_t maxHoldMs = 30000;

std::optional<std::int64_t> integerOf(const QString& text) {
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return std::int64_t(value);
}

QString randomToken() {
    // 24 bytes from the system's secure source, as 48 lower-case hex digits.
    QByteArray bytes(24, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

// One MJPEG reader: the program picture as a multipart stream. A picture that comes while the previous
// one is still being flushed is dropped, so a slow reader loses pictures instead of queueing them.
class MjpegConnection : public QObject {
public:
    MjpegConnection(CameraFeed& feed, HttpResponse* response) : QObject(response), response_(response) {
        response_->setHeader("Content-Type", "multipart/x-mixed-replace; boundary=frame");
        response_->beginStream();
        connect(&feed, &CameraFeed::programFrame, this, [this](const QByteArray& image, qint64) { send(image); });
        if (feed.previewFrame()) send(*feed.previewFrame());
    }

private:
    void send(const QByteArray& jpeg) {
        if (sending_ || !response_ || !response_->isOpen()) return;
        sending_ = true;
        response_->write("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
                         "\r\n\r\n");
        response_->write(jpeg);
        response_->write("\r\n");
        telvor::spawn(awaitFlush(), "camera relay MJPEG flush");
    }

    QCoro::Task<> awaitFlush() {
        const LifetimeWatch live = lifetime_.watch();
        QPointer<HttpResponse> response = response_;
        if (!response) co_return;
        co_await response->flushed();
        if (live.exists()) sending_ = false;
    }

    Lifetime lifetime_;
    QPointer<HttpResponse> response_;
    bool sending_ = false;
};

// One Matroska reader: program, card and raw camera as blocks of the relay's Matroska stream, with the
// end-of-transmission hold.
class MatroskaConnection : public QObject {
public:
    MatroskaConnection(CameraFeed& feed, const MatroskaRelayWriter& writer, HttpResponse* response)
        : QObject(response), feed_(&feed), writer_(writer), response_(response) {
        response_->setHeader("Content-Type", "video/x-matroska");
        response_->beginStream();
        // Blocks go to the socket as they are written, not on the next turn of the loop: the encoder waits
        // for every picture.
        response_->setFlushOnWrite(true);
        response_->write(writer_.header());
        cameraRelayEvents().publish(CameraRelayEvent::connected);
        // The encoder's picture ends with its transmission: a stream the server drops says why in the log.
        connect(response_, &HttpResponse::ended, this, [](HttpResponse::EndReason reason) {
            if (reason == HttpResponse::EndReason::backlogExceeded || reason == HttpResponse::EndReason::stalled) {
                AppLog::log("tx", std::string("camera relay dropped the encoder's picture stream: ") +
                                      (reason == HttpResponse::EndReason::stalled ? "it took nothing for too long"
                                                                                  : "it fell too far behind"));
            }
        });

        cardTimer_.setInterval(200);
        connect(&cardTimer_, &QTimer::timeout, this, &MatroskaConnection::sendCard);
        endTimer_.setSingleShot(true);
        endTimer_.setInterval(1000);
        connect(&endTimer_, &QTimer::timeout, this, &MatroskaConnection::startHold);
        holdTimer_.setInterval(33);
        connect(&holdTimer_, &QTimer::timeout, this, &MatroskaConnection::holdTick);

        connect(&feed, &CameraFeed::endRequested, this, &MatroskaConnection::onEnd);
        connect(&feed, &CameraFeed::cameraFrameCaptured, this, &MatroskaConnection::onCamera);
        connect(&feed, &CameraFeed::programFrame, this, &MatroskaConnection::onProgram);
        sendCard();
        cardTimer_.start();
    }

private:
    void sendCard() {
        if (!feed_ || !feed_->cardPng() || ended_) return;
        const std::int64_t t = wallClockMs();
        // The first card is dated before every picture, and the one that carries it into the pictures ahead
        // follows at once: the encoder lays a picture under a card only once the card after it has come, and
        // the timer's next card would keep the first pictures waiting for its period.
        if (!lastCardTime_) {
            lastCardTime_ = t - 1000;
            enqueue(writer_.frame(2, *feed_->cardPng(), *lastCardTime_), 2, *lastCardTime_);
        }
        const std::int64_t time = std::max(t + 500, *lastCardTime_ + 1);
        lastCardTime_ = time;
        enqueue(writer_.frame(2, *feed_->cardPng(), time), 2, time);
    }

    void onCamera(const QByteArray& image, qint64 timeMs) {
        if (ended_ || holding_) return;
        if (endTime_ && timeMs > *endTime_) return;
        lastCamera_ = image;
        lastCameraTime_ = timeMs;
        enqueue(writer_.frame(3, image, timeMs), 3, timeMs);
    }

    void onProgram(const QByteArray& image, qint64 timeMs) {
        if (ended_ || holding_) return;
        if (endTime_ && timeMs > *endTime_) {
            startHold();
            return;
        }
        if (firstVideoPending_) {
            firstVideoPending_ = false;
            cameraRelayEvents().publish(CameraRelayEvent::firstVideo);
        }
        lastProgram_ = image;
        lastProgramTime_ = timeMs;
        enqueue(writer_.frame(1, image, timeMs), 1, timeMs);
    }

    void onEnd(qint64 atMs, qint64 holdMs) {
        const bool first = !endTime_;
        endTime_ = atMs;
        hold_ = holdMs;
        if (first) endTimer_.start();
    }

    void startHold() {
        endTimer_.stop();
        if (holding_ || ended_) return;
        holdLimit_ = (endTime_ ? *endTime_ : lastProgramTime_) + hold_;
        if (lastProgram_ && hold_ != 0) {
            holding_ = true;
            holdTimer_.start();
        } else {
            end();
        }
    }

    void holdTick() {
        const std::int64_t now = wallClockMs() - CameraFeed::videoLatencyMs();
        std::int64_t next = lastProgramTime_ + 33;
        while (std::min(now, holdLimit_) >= next) {
            lastProgramTime_ = next;
            enqueue(writer_.frame(1, *lastProgram_, next), 1, next);
            if (lastCamera_ && lastCameraTime_ < next) {
                lastCameraTime_ = next;
                enqueue(writer_.frame(3, *lastCamera_, next), 3, next);
            }
            next = lastProgramTime_ + 33;
        }
        if (holdLimit_ < next) {
            holdTimer_.stop();
            end();
        }
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        closeWhenDrained();
    }

    void closeWhenDrained() {
        if (ended_ && !writing_ && queue_.empty() && response_) response_->close();
    }

    void enqueue(QByteArray block, int track, std::int64_t timeMs) {
        queuedBytes_ += block.size();
        queue_.push_back({std::move(block), track, timeMs});
        while (queue_.size() > 1 && (qsizetype(queue_.size()) > maxQueuedBlocks || queuedBytes_ > maxQueuedBytes)) {
            queuedBytes_ -= queue_.front().bytes.size();
            queue_.pop_front();
        }
        pump();
    }

    void pump() {
        if (writing_) return;
        if (queue_.empty()) {
            closeWhenDrained();
            return;
        }
        if (!response_) return;
        writing_ = true;
        const RelayWriteProbe& probe = writeProbe();
        for (const QueuedBlock& block : queue_) {
            if (block.bytes.isEmpty()) continue;
            response_->write(block.bytes);
            if (probe) probe(block.track, block.timeMs);
        }
        queue_.clear();
        queuedBytes_ = 0;
        telvor::spawn(awaitFlush(), "camera relay Matroska flush");
    }

    QCoro::Task<> awaitFlush() {
        const LifetimeWatch live = lifetime_.watch();
        QPointer<HttpResponse> response = response_;
        if (response) co_await response->flushed();
        if (!live.exists()) co_return;
        writing_ = false;
        pump();
    }

    Lifetime lifetime_;
    QPointer<CameraFeed> feed_;
    const MatroskaRelayWriter& writer_;
    QPointer<HttpResponse> response_;
    std::deque<QueuedBlock> queue_;
    qsizetype queuedBytes_ = 0;
    bool writing_ = false;
    bool ended_ = false;
    bool holding_ = false;
    std::optional<std::int64_t> endTime_;
    std::int64_t hold_ = 0;
    std::int64_t holdLimit_ = 0;
    std::optional<QByteArray> lastProgram_;
    std::int64_t lastProgramTime_ = 0;
    std::optional<QByteArray> lastCamera_;
    std::int64_t lastCameraTime_ = 0;
    std::optional<std::int64_t> lastCardTime_;
    bool firstVideoPending_ = true;
    QTimer cardTimer_;
    QTimer endTimer_;
    QTimer holdTimer_;
};

}  // namespace

void setRelayWriteProbe(RelayWriteProbe probe) { writeProbe() = std::move(probe); }

QString cameraRelayEventText(CameraRelayEvent event) {
    switch (event) {
        case CameraRelayEvent::connected: return QStringLiteral("CameraRelayEvent.connected");
        case CameraRelayEvent::firstVideo: return QStringLiteral("CameraRelayEvent.firstVideo");
    }
    return {};
}

void CameraRelayEvents::publish(CameraRelayEvent value) {
    postToLoop(this, [this, value] { Q_EMIT event(value); });
}

CameraRelayEvents& cameraRelayEvents() {
    static CameraRelayEvents* events = [] {
        auto* made = new CameraRelayEvents;  // never closed, like the stream it stands for
        registerProcessReset([made] { QObject::disconnect(made, &CameraRelayEvents::event, nullptr, nullptr); });
        return made;
    }();
    return *events;
}

CameraRelayServer::CameraRelayServer(CameraFeed& feed, QObject* parent)
    : QObject(parent), feed_(feed), token_(randomToken()) {
    HttpServerLimits limits;
    // The relay's one reader is the station's encoder, which reads its inputs in turn and, on a loaded
    // computer, may leave this one unread for seconds while it catches up: it loses pictures (a Matroska
    // connection keeps the newest blocks, an MJPEG one the picture being sent), never its stream. An encoder
    // that stopped for good is the publisher's to end, by its frame count.
    limits.stallTimeout.reset();
    const QString cardPath = QLatin1Char('/') + token_ + QStringLiteral("/card");
    limits.maxBodyBytesFor = [cardPath, fallback = limits.maxBodyBytes](const HttpRequest& head) -> qsizetype {
        return head.method == "PUT" && head.path == cardPath ? maxCardBytes : fallback;
    };
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const HttpRequest& request, HttpResponse* response) { handle(request, response); }, limits);
    // The server's own per-listen segment in front of the token: a request without it is cut before its
    // head is read, so no other local process gets as far as the token check.
    server_->requireSecretPath();
    server_->setChannel(QStringLiteral("camera relay"));
    server_->listen();
}

CameraRelayServer::~CameraRelayServer() { close(); }

QUrl CameraRelayServer::uri() const { return server_->url(QLatin1Char('/') + token_); }

void CameraRelayServer::close() {
    if (server_) server_->close();
}

void CameraRelayServer::handle(const HttpRequest& request, HttpResponse* response) {
    const QString base = QLatin1Char('/') + token_;
    if (request.method == "PUT" && request.path == base + QStringLiteral("/card")) {
        feed_.setCardPng(request.body);
        response->respond(204);
        return;
    }
    if (request.method == "POST" && request.path == base + QStringLiteral("/end")) {
        const auto at = integerOf(request.query.queryItemValue(QStringLiteral("at"), QUrl::FullyDecoded));
        if (!at) {
            response->respond(400);
            return;
        }
        const auto hold =
            integerOf(request.query.queryItemValue(QStringLiteral("hold"), QUrl::FullyDecoded)).value_or(0);
        feed_.requestEnd(*at, std::clamp<std::int64_t>(hold, 0, maxHoldMs));
        response->respond(204);
        return;
    }
    if (request.path == base) {
        if (request.query.queryItemValue(QStringLiteral("mkv")) == QLatin1String("1")) {
            new MatroskaConnection(feed_, writer_, response);
        } else {
            new MjpegConnection(feed_, response);
        }
        return;
    }
    response->respond(404);
}

}  // namespace telvor
