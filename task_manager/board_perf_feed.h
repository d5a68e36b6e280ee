// The performance history of one DVB-T board, kept up to date for one task-manager screen. It reads the board's
// event stream "/api/perf/stream"; when two connections in a row give no sample it falls back, for the rest of its
// life, to asking "/api/perf" once a second. Samples merge into a bounded history, a status tracks what the board
// answers, and every change reaches the listeners as one coalesced snapshot per turn of the event loop.
#pragma once

#include "core/async.h"
#include "core/http_client.h"
#include "task_manager/board_perf.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace telvor {

// The feed's time limits, the system's values by default; tests scale them down.
struct BoardPerfFeedOptions {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds head{5000};
    std::chrono::milliseconds idle{15000};        // longest silence of the stream
    std::chrono::milliseconds reconnect{2000};    // until the stream sends a retry value
    std::chrono::milliseconds minReconnect{100};  // floor of the stream's retry value
    std::chrono::milliseconds warmingUpRetry{1000};
    std::chrono::milliseconds pollGap{1000};
    std::chrono::milliseconds body{5000};  // a poll body, or the body of a stream refusal
};

class BoardPerfFeed : public QObject {
    Q_OBJECT

public:
    using Options = BoardPerfFeedOptions;

    static constexpr std::size_t kMaxHistory = 120;
    static constexpr std::int64_t kMaxPollBody = 8 << 20;

    // `apiBase`: the board's transmitter API base address; only its scheme, host and port are used. Sends nothing.
    explicit BoardPerfFeed(const QUrl& apiBase, Options timings = {}, QObject* parent = nullptr);
    ~BoardPerfFeed() override;

    // Bearer token; the value at the time of each request is used. Empty: no authorization header.
    void setToken(const QString& token) { token_ = token; }
    QString token() const { return token_; }

    const BoardPerfState& value() const { return value_; }
    std::chrono::milliseconds reconnectDelay() const { return reconnectDelay_; }
    QUrl streamUri() const { return streamUri_; }
    QUrl pollUri() const { return pollUri_; }

    // Starts the feed loop once; a second call, or one after close(), does nothing.
    void start();
    // Aborts what is in flight and ends every wait at once; nothing is published afterwards. Idempotent.
    void close();
    // close(), then drops all listeners.
    void dispose();

Q_SIGNALS:
    // A new snapshot is in value(). Emitted only through the change notice: once per turn, from a later one.
    void changed();

private:
    enum class Attempt { delivered, failed, warmingUp, unauthorized, unsupported };
    struct JsonAnswer {
        std::optional<BoardPerfStatus> stop;  // unauthorized or unsupported
        std::optional<Json> body;
    };

    QCoro::Task<> run();
    QCoro::Task<Attempt> streamOnce();
    QCoro::Task<Attempt> readStream();
    QCoro::Task<> poll();
    QCoro::Task<JsonAnswer> getJson(QUrl url);
    QCoro::Task<bool> wait(std::chrono::milliseconds duration);

    void renewClient();
    HttpHeader authorization() const;
    void add(const SamplePtr& sample);
    void setStatus(BoardPerfStatus status);
    void publish();

    // First, so that anything resumed while the members below are torn down finds the feed gone.
    Lifetime lifetime_;
    QUrl streamUri_;
    QUrl pollUri_;
    Options timings_;
    std::chrono::milliseconds reconnectDelay_;
    std::unique_ptr<HttpClient> client_;
    QString token_;
    SampleList history_;
    BoardPerfStatus status_ = BoardPerfStatus::connecting;
    BoardPerfState value_;
    bool started_ = false;
    bool freshConnection_ = false;
    std::optional<std::string> lastEventId_;
    CancelToken waitCancel_;
    ChangeNotice notice_;
};

}  // namespace telvor
