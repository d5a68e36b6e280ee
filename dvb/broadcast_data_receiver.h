// Reads the received transport stream a second time over HTTP (the board's receiver stream or the IQ receiver's
// loopback stream) and feeds it to the broadcast-data decoder. Each failure is reported, then the request is
// tried again every 2 s until the receiver is closed. The media player showing the picture is not involved.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/async.h"
#include "dvb/broadcast_data_decoder.h"

namespace telvor {

class HttpClient;

struct BroadcastDataReceiverOptions {
    // From the start of a request until it has gone out (connect included).
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
    // From the request having gone out until the answer's head.
    std::chrono::milliseconds responseTimeout = std::chrono::seconds(10);
    // Pause before a failed request is tried again.
    std::chrono::milliseconds retryDelay = std::chrono::seconds(2);
};

class BroadcastDataReceiver : public QObject {
    Q_OBJECT
public:
    using ErrorCallback = std::function<void(std::exception_ptr error)>;
    using FlowCallback = std::function<void()>;
    using Headers = std::map<std::string, std::string>;

    explicit BroadcastDataReceiver(BroadcastDataReceiverOptions options = {}, QObject* parent = nullptr);
    ~BroadcastDataReceiver() override;

    // Set before start. The decoder is shared: it outlives receivers, so its state carries over a reopening.
    void setDecoder(std::shared_ptr<BroadcastDataDecoder> decoder) { decoder_ = std::move(decoder); }
    void setErrorCallback(ErrorCallback callback) { onError_ = std::move(callback); }
    // Called once for each request whose stream bytes have begun to reach the decoder (from a later turn).
    void setFlowCallback(FlowCallback callback) { onFlow_ = std::move(callback); }

    // Ends any earlier request, then requests the stream; returns once the attempt streams or has its retry
    // scheduled. Never fails.
    QCoro::Task<> start(QUrl uri, Headers headers = {});
    // Stops request, stream and retry; returns once the stream is no longer read. Later events of the old
    // request are ignored.
    QCoro::Task<> close();

    bool isStreaming() const;
    bool retryPending() const { return retry_->isActive(); }

private:
    struct Attempt {
        QPointer<BroadcastDataReceiver> owner;
        std::shared_ptr<HttpClient> client;
        bool streaming = false;  // the answer was 200 and its body is being read
        bool flowing = false;    // bytes of that body have reached the decoder
        // Resolved once the attempt streams, has failed or was dropped.
        SharedPromise<> settledPromise;
        std::exception_ptr bodyError;
    };

    QCoro::Task<> run(std::shared_ptr<Attempt> attempt, QUrl uri, Headers headers);
    // Ends the current attempt and its retry; waits until its stream is no longer read.
    QCoro::Task<> endAttempt();
    // The part of endAttempt that needs no waiting: stops the retry, closes the request, lets its start return.
    void dropAttempt();

    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds responseTimeout_;
    std::shared_ptr<BroadcastDataDecoder> decoder_;
    ErrorCallback onError_;
    FlowCallback onFlow_;
    std::shared_ptr<Attempt> current_;
    SharedResult<> running_;
    QTimer* retry_;
    QUrl uri_;
    Headers headers_;
    // Bumped by every start and close: a start that waited for the old stream gives way to a newer call.
    int generation_ = 0;
};

}  // namespace telvor
