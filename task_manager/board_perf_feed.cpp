#include "task_manager/board_perf_feed.h"

#include "core/logging.h"
#include "task_manager/sse_decoder.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

namespace telvor {
namespace {

QUrl withPath(const QUrl& base, const QString& path, const QString& query) {
    QUrl u;
    u.setScheme(base.scheme());
    u.setHost(base.host());
    u.setPort(base.port());
    u.setPath(path);
    u.setQuery(query);  // an empty, not a missing, query: the target ends in "?"
    return u;
}

bool isWarmingUp(const Json& value) {
    if (!value.is_object()) return false;
    const Json* ok = jsonMember(value, "ok");
    const Json* error = jsonMember(value, "error");
    return ok && ok->is_boolean() && !ok->get<bool>() && error && error->is_string() &&
           error->get<std::string>() == "warming up";
}

bool isRefusal(const Json& value) {
    const Json* ok = value.is_object() ? jsonMember(value, "ok") : nullptr;
    return ok && ok->is_boolean() && !ok->get<bool>();
}

std::optional<Json> strictJson(const QByteArray& body) {
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    if (!isStrictUtf8(text)) return std::nullopt;
    return parseJson(text);
}

}  // namespace

BoardPerfFeed::BoardPerfFeed(const QUrl& apiBase, Options timings, QObject* parent)
    : QObject(parent),
      streamUri_(withPath(apiBase, "/api/perf/stream", "")),
      pollUri_(withPath(apiBase, "/api/perf", "")),
      timings_(timings),
      reconnectDelay_(timings.reconnect),
      notice_(this, [this] {
          value_ = BoardPerfState{status_, std::make_shared<const SampleList>(history_)};
          Q_EMIT changed();
      }) {
    renewClient();
}

BoardPerfFeed::~BoardPerfFeed() { close(); }

void BoardPerfFeed::renewClient() {
    if (client_) client_->close();
    HttpLimits limits;
    limits.connect = timings_.connect;
    client_ = std::make_unique<HttpClient>(limits);
}

void BoardPerfFeed::start() {
    if (started_ || lifetime_.isClosed()) return;
    started_ = true;
    spawn(run(), "board performance feed");
}

void BoardPerfFeed::close() {
    if (lifetime_.isClosed()) return;
    // First: every suspended step of the loop resumes later from the event loop, finds the feed closed and
    // ends without touching this object, which may be gone by then.
    lifetime_.close();
    notice_.close();
    waitCancel_.cancel();
    if (client_) client_->close();
}

void BoardPerfFeed::dispose() {
    close();
    disconnect(this, &BoardPerfFeed::changed, nullptr, nullptr);
}

HttpHeader BoardPerfFeed::authorization() const { return HttpHeader{"authorization", "Bearer " + token_.toUtf8()}; }

QCoro::Task<bool> BoardPerfFeed::wait(std::chrono::milliseconds duration) {
    const LifetimeWatch live = lifetime_.watch();
    co_await sleepFor(duration, waitCancel_);
    co_return live.isOpen();
}

QCoro::Task<> BoardPerfFeed::run() {
    const LifetimeWatch live = lifetime_.watch();
    int failures = 0;
    while (live.isOpen()) {
        const Attempt attempt = co_await streamOnce();
        if (!live) co_return;
        switch (attempt) {
            case Attempt::unauthorized:
                setStatus(BoardPerfStatus::unauthorized);
                publish();
                co_return;
            case Attempt::unsupported:
                setStatus(BoardPerfStatus::unsupported);
                publish();
                co_return;
            case Attempt::warmingUp:
                setStatus(BoardPerfStatus::warmingUp);
                publish();
                if (!co_await wait(timings_.warmingUpRetry)) co_return;
                continue;
            case Attempt::delivered: failures = 0; break;
            case Attempt::failed:
                if (++failures >= 2) {
                    co_await poll();
                    co_return;
                }
                break;
        }
        setStatus(BoardPerfStatus::offline);
        publish();
        if (!co_await wait(reconnectDelay_)) co_return;
    }
}

QCoro::Task<BoardPerfFeed::Attempt> BoardPerfFeed::streamOnce() {
    const LifetimeWatch live = lifetime_.watch();
    const Attempt attempt = co_await readStream();
    if (!live) co_return attempt;
    // Every request runs on a connection of its own.
    renewClient();
    co_return attempt;
}

QCoro::Task<BoardPerfFeed::Attempt> BoardPerfFeed::readStream() {
    const LifetimeWatch live = lifetime_.watch();
    struct Connection {
        int status = 0;
        bool delivered = false;
        bool warmingUp = false;
        QByteArray refusal;  // body of an answer other than 200
        bool refusalTooLarge = false;
        std::unique_ptr<SseDecoder> decoder;
    };
    auto conn = std::make_shared<Connection>();
    CancelToken cancel;

    // The decoder belongs to the connection, so it reaches the connection by plain pointer: holding
    // the shared pointer would keep both alive for good after every stream.
    Connection* const state = conn.get();
    conn->decoder = std::make_unique<SseDecoder>(
        [this, live, state](const SseEvent& event) {
            if (!live) return false;
            if (event.event != "perf" && event.event != "message") return true;
            const auto value = parseJson(event.data);
            if (!value) return true;
            if (isRefusal(*value)) {
                if (!isWarmingUp(*value)) return true;
                state->warmingUp = true;
                return false;
            }
            const SamplePtr sample = BoardPerfSample::tryParse(*value);
            if (!sample) return true;
            lastEventId_ = event.id;
            state->delivered = true;
            add(sample);
            if (status_ != BoardPerfStatus::live) setStatus(BoardPerfStatus::live);
            publish();
            return true;
        },
        [this, live](std::chrono::milliseconds retry) {
            if (!live) return;
            reconnectDelay_ = std::max(retry, timings_.minReconnect);
        });

    HttpClientRequest request;
    request.url = streamUri_;
    request.headers = {{"accept", "text/event-stream"}, {"cache-control", "no-cache"}};
    if (lastEventId_ && !lastEventId_->empty())
        request.headers.append({"last-event-id", QByteArray::fromStdString(*lastEventId_)});
    if (!token_.isEmpty()) request.headers.append(authorization());
    request.freshConnection = true;
    HttpLimits limits;
    limits.connect = timings_.connect;
    limits.head = timings_.head;
    limits.body.reset();
    limits.idle = timings_.idle;
    limits.maxBodyBytes.reset();  // endless: the decoder caps each line and event instead
    request.limits = limits;
    request.cancel = cancel;
    HttpClient* client = client_.get();
    const auto bodyLimit = timings_.body;
    request.onHead = [this, live, conn, cancel, client, bodyLimit](int status, const QList<HttpHeader>&) {
        if (!live) return;
        conn->status = status;
        if (status == 200) {
            freshConnection_ = true;
        } else {
            // A refusal's body has the poll body's time limit.
            QTimer::singleShot(bodyLimit, client, [cancel]() mutable { cancel.cancel(); });
        }
    };
    request.onBodyPiece = [live, conn](const QByteArray& piece) {
        if (!live) return false;
        if (conn->status == 200) {
            const auto result =
                conn->decoder->push(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())));
            if (result == SseDecoder::Result::malformed || result == SseDecoder::Result::tooLarge) {
                qCInfo(lcPerf).noquote() << "performance stream ended:"
                                         << QString::fromStdString(conn->decoder->errorText());
            }
            return result == SseDecoder::Result::more;
        }
        if (conn->status == 401 || conn->status == 403 || conn->status == 404) return false;
        if (conn->refusal.size() + piece.size() > kMaxPollBody) {
            conn->refusalTooLarge = true;
            return false;
        }
        conn->refusal.append(piece);
        return true;
    };

    bool completed = true;
    try {
        co_await client->send(std::move(request));
    } catch (const std::exception& e) {
        completed = false;
        if (live.isOpen()) qCInfo(lcPerf).noquote() << "performance stream:" << QString::fromUtf8(e.what());
    }
    if (!live) co_return Attempt::failed;

    const int status = conn->status;
    if (status == 401 || status == 403) co_return Attempt::unauthorized;
    if (status == 404) co_return Attempt::unsupported;
    if (status == 200) {
        if (conn->warmingUp) co_return Attempt::warmingUp;
        co_return conn->delivered ? Attempt::delivered : Attempt::failed;
    }
    if (status == 0 || !completed || conn->refusalTooLarge) co_return Attempt::failed;
    const auto body = strictJson(conn->refusal);
    co_return body&& isWarmingUp(*body) ? Attempt::warmingUp : Attempt::failed;
}

QCoro::Task<BoardPerfFeed::JsonAnswer> BoardPerfFeed::getJson(QUrl url) {
    const LifetimeWatch live = lifetime_.watch();
    HttpClientRequest request;
    request.url = std::move(url);
    request.headers = {{"accept", "application/json"}};
    if (!token_.isEmpty()) request.headers.append(authorization());
    request.freshConnection = true;
    HttpLimits limits;
    limits.connect = timings_.connect;
    limits.head = timings_.head;
    limits.body = timings_.body;
    limits.maxBodyBytes = kMaxPollBody;
    request.limits = limits;
    JsonAnswer answer;
    try {
        const HttpClientResponse response = co_await client_->send(std::move(request));
        if (!live) co_return answer;
        if (response.status == 401 || response.status == 403) {
            answer.stop = BoardPerfStatus::unauthorized;
        } else if (response.status == 404) {
            answer.stop = BoardPerfStatus::unsupported;
        } else {
            answer.body = strictJson(response.body);
        }
    } catch (const std::exception& e) {
        if (!live) co_return answer;
        qCInfo(lcPerf).noquote() << "performance poll:" << QString::fromUtf8(e.what());
    }
    renewClient();
    co_return answer;
}

QCoro::Task<> BoardPerfFeed::poll() {
    const LifetimeWatch live = lifetime_.watch();
    setStatus(BoardPerfStatus::polling);
    QUrl history = pollUri_;
    history.setQuery("history=120");
    JsonAnswer first = co_await getJson(history);
    if (!live) co_return;
    if (first.stop) {
        setStatus(*first.stop);
        publish();
        co_return;
    }
    if (first.body && first.body->is_object()) {
        const Json* ok = jsonMember(*first.body, "ok");
        const Json* samples = jsonMember(*first.body, "samples");
        if (ok && ok->is_boolean() && ok->get<bool>() && samples && samples->is_array()) {
            for (const Json& entry : *samples) {
                if (const SamplePtr s = BoardPerfSample::tryParse(entry)) add(s);
            }
        }
    }
    publish();

    while (live.isOpen()) {
        JsonAnswer answer = co_await getJson(pollUri_);
        if (!live) co_return;
        if (answer.stop) {
            setStatus(*answer.stop);
            publish();
            co_return;
        }
        if (!answer.body || !answer.body->is_object()) {
            setStatus(BoardPerfStatus::offline);
        } else if (isRefusal(*answer.body)) {
            setStatus(isWarmingUp(*answer.body) ? BoardPerfStatus::warmingUp : BoardPerfStatus::offline);
        } else if (const SamplePtr s = BoardPerfSample::tryParse(*answer.body)) {
            add(s);
            setStatus(BoardPerfStatus::polling);
        } else {
            setStatus(BoardPerfStatus::offline);
        }
        publish();
        if (!co_await wait(timings_.pollGap)) co_return;
    }
}

void BoardPerfFeed::add(const SamplePtr& sample) {
    // Differences of board times in double: two saturated 64-bit times must not overflow.
    auto behind = [](std::int64_t newer, std::int64_t older) {
        return static_cast<double>(newer) - static_cast<double>(older);
    };
    if (freshConnection_ && !history_.empty() && behind(history_.back()->tMs, sample->tMs) > 130000.0) {
        history_.clear();  // the board's clock went back, as after a restart
    }
    freshConnection_ = false;
    if (!history_.empty() && sample->tMs <= history_.back()->tMs) return;
    history_.push_back(sample);
    std::size_t drop = 0;
    while (history_.size() - drop > kMaxHistory || behind(sample->tMs, history_[drop]->tMs) > 121000.0) ++drop;
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    publish();
}

void BoardPerfFeed::setStatus(BoardPerfStatus status) {
    status_ = status;
    value_ = BoardPerfState{status, value_.samples};
}

void BoardPerfFeed::publish() { notice_.mark(); }

}  // namespace telvor
