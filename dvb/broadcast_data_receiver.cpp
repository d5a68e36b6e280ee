/*
 * Keeps one HTTP download of broadcast data running, feeds its body to the decoder and retries
 * after a delay when it fails. start ends the previous attempt, launches run for a new one and
 * returns once that attempt has settled through a 200 status, a failure or a close. The HTTP
 * callbacks and posted reports first check that their attempt is still current_, so a replaced
 * attempt falls silent. The retry timer goes through start again with the stored address and
 * headers.
 */
#include "dvb/broadcast_data_receiver.h"
#include "core/logging.h"

#include <QLoggingCategory>

#include "core/http_client.h"

namespace telvor {

BroadcastDataReceiver::BroadcastDataReceiver(BroadcastDataReceiverOptions options, QObject* parent)
    : QObject(parent),
      connectTimeout_(options.connectTimeout),
      responseTimeout_(options.responseTimeout),
      retry_(new QTimer(this)) {
    // Each failure arms one retry; run arms the timer again if that attempt fails too.
    retry_->setSingleShot(true);
    retry_->setInterval(options.retryDelay);
    connect(retry_, &QTimer::timeout, this, [this] { spawn(start(uri_, headers_), "broadcast data retry"); });
}

// A destructor cannot await, so it drops the attempt without waiting for run to finish.
BroadcastDataReceiver::~BroadcastDataReceiver() { dropAttempt(); }

bool BroadcastDataReceiver::isStreaming() const { return current_ && current_->streaming; }

QCoro::Task<> BroadcastDataReceiver::start(QUrl uri, Headers headers) {
    QPointer<BroadcastDataReceiver> self(this);
    const int generation = ++generation_;
    co_await endAttempt();
    // The receiver may be destroyed during the wait, so self is tested before any member is read.
    // Of two overlapping starts, the first finds a newer generation and leaves the field to the
    // second.
    if (!self || generation != generation_) co_return;
    // Kept for the retry timer; the parameters themselves are moved into run below.
    uri_ = uri;
    headers_ = headers;
    HttpLimits limits;
    limits.connect = connectTimeout_;
    limits.head = responseTimeout_;
    limits.body.reset();  // the stream has no end
    limits.idle.reset();
    limits.total.reset();
    limits.maxBodyBytes.reset();
    auto attempt = std::make_shared<Attempt>();
    attempt->owner = this;
    attempt->client = std::make_shared<HttpClient>(limits);
    // Must be set before run starts, because run and its callbacks act only for the current
    // attempt.
    current_ = attempt;
    // run() may fail before it first suspends; its report then waits for a later turn, so this receiver is
    // still the one to keep the run.
    running_ = share(run(attempt, std::move(uri), std::move(headers)));
    // Failures resolve this promise as well, so start returns normally and the error goes to
    // onError_. No member is used after the wait, when the receiver may be gone.
    auto settled = attempt->settledPromise.result();
    co_await settled;
}

QCoro::Task<> BroadcastDataReceiver::run(std::shared_ptr<Attempt> attempt, QUrl uri, Headers headers) {
    HttpClientRequest request;
    request.url = std::move(uri);
    for (const auto& [name, value] : headers) {
        request.headers.append(HttpHeader{QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
    }
    // The callbacks hold the attempt weakly: it owns the client that carries the request, and a
    // strong pointer could keep both alive in a circle.
    std::weak_ptr<Attempt> weak = attempt;
    const auto isCurrent = [](const std::shared_ptr<Attempt>& a) { return a && a->owner && a->owner->current_ == a; };
    request.onHead = [weak, isCurrent](int status, const QList<HttpHeader>&) {
        auto a = weak.lock();
        if (!isCurrent(a)) return;
        // With any other status streaming stays false, so an error page never reaches the decoder.
        if (status == 200) {
            a->streaming = true;
            a->settledPromise.resolve();
        }
    };
    request.onBodyPiece = [weak, isCurrent](const QByteArray& piece) {
        auto a = weak.lock();
        if (!isCurrent(a) || !a->streaming) return false;
        // Reported once per attempt, at the first piece with data. The callback is posted so that
        // it runs outside the HTTP handler, and the attempt is checked again because it may have
        // ended by then.
        if (!a->flowing && !piece.isEmpty()) {
            a->flowing = true;
            if (a->owner->onFlow_) {
                postToLoop(a->owner, [callback = a->owner->onFlow_, weak, isCurrent] {
                    if (isCurrent(weak.lock())) callback();
                });
            }
        }
        try {
            // A local reference: a message callback may drop the receiver or replace its decoder.
            if (auto decoder = a->owner->decoder_) decoder->add(piece);
        } catch (...) {
            // Kept for run, which reports this error ahead of the response status.
            a->bodyError = std::current_exception();
            return false;
        }
        return true;
    };
    std::exception_ptr failure;
    try {
        auto client = attempt->client;
        const HttpClientResponse response = co_await client->send(std::move(request));
        if (attempt->bodyError) {
            failure = attempt->bodyError;
        } else if (response.status != 200) {
            failure = std::make_exception_ptr(
                HttpError(HttpFailure::status, "Broadcast data stream unavailable.", response.status));
        } else {
            // The stream is meant to run without end, so even an orderly finish after status 200
            // counts as a failure and leads to a retry.
            failure = std::make_exception_ptr(HttpError(HttpFailure::io, "Broadcast data stream ended."));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A closed or restarted receiver neither reports nor retries.
    if (!isCurrent(attempt)) co_return;
    BroadcastDataReceiver* owner = attempt->owner;
    attempt->streaming = false;
    qCDebug(lcDvbt) << "broadcast data stream failed:" << QString::fromStdString(describeError(failure));
    // Armed before start's waiter is released and the error is posted, so a close made in response
    // to either can still stop the timer.
    owner->retry_->start();
    attempt->settledPromise.resolve();
    if (owner->onError_) {
        postToLoop(owner, [callback = owner->onError_, weak, isCurrent, failure] {
            if (isCurrent(weak.lock())) callback(failure);
        });
    }
}

QCoro::Task<> BroadcastDataReceiver::close() {
    // Makes a start that is still waiting for the old attempt give up instead of opening a new
    // one.
    ++generation_;
    co_await endAttempt();
}

void BroadcastDataReceiver::dropAttempt() {
    // Cleared before the client is closed, so anything the closing sets off finds the attempt no
    // longer current and neither reports nor retries.
    auto attempt = std::exchange(current_, nullptr);
    retry_->stop();
    if (attempt) {
        attempt->client->close();
        // A start() waiting for this attempt returns rather than waiting for ever.
        attempt->settledPromise.resolve();
    }
}

QCoro::Task<> BroadcastDataReceiver::endAttempt() {
    dropAttempt();
    // Moved into a local so that the wait does not depend on the receiver. It is empty before the
    // first start, and then there is nothing to wait for.
    auto running = std::exchange(running_, SharedResult<>());
    if (running.isValid() && !running.isDone()) co_await running;
}

}  // namespace telvor
