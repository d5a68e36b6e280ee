// The overlay card as FFmpeg gets it: written to its standard input every card period when the transmission
// does without the camera relay, else put to the relay's card address, one upload after the other.
#include "media/desktop_publisher_launch.h"

#include "core/operator_texts.h"
#include "media/media_failure.h"

namespace telvor {

namespace {}  // namespace

// ---- the card on standard input (without the camera relay) ----

void DesktopPublisher::feedCard() {
    if (cardWrite_ && !cardWrite_->isDone()) return;
    if (!process_ || !card_ || tearingDown_ || draining_) return;
    cardWrite_ = share(writeCard(process_, *card_));
}

QCoro::Task<> DesktopPublisher::writeCard(std::shared_ptr<ChildProcess> process, QByteArray card) {
    const auto live = lifetime_.watch();
    const bool taken = co_await process->writeAndWait(std::move(card));
    if (!live.exists() || taken || tearingDown_ || process != process_) co_return;
    if (!co_await process->waitForExit(options_.exitGrace)) process->terminate();
}

// ---- the card on the camera relay ----

QCoro::Task<> DesktopPublisher::sendCard(QByteArray card) {
    const SharedResult<> previous = cardUpload_;
    const SharedResult<> step = share(uploadCard(previous, cardEndpoint_.value_or(QUrl()), std::move(card)));
    cardUpload_ = step;
    co_await step;
}

QCoro::Task<> DesktopPublisher::uploadCard(SharedResult<> previous, QUrl endpoint, QByteArray card) {
    co_await settled(previous);
    HttpClient client(relayExchangeLimits(options_.httpLimit));
    try {
        HttpClientRequest request;
        request.method = "PUT";
        request.url = endpoint;
        request.body = card;
        const HttpClientResponse response = co_await client.send(std::move(request));
        client.close();
        if (response.status != 204) throw MediaFailure(operator_text::broadcastMediaFailed);
    } catch (const MediaFailure&) {
        client.close();
        throw;
    } catch (...) {
        client.close();
        throw MediaFailure(operator_text::broadcastMediaFailed);
    }
}

QCoro::Task<> DesktopPublisher::updateOverlay(QByteArray card) {
    card_ = card;
    if (cardEndpoint_ && process_ && !tearingDown_) {
        auto upload = sendCard(std::move(card));
        co_await std::move(upload);
    }
}

}  // namespace telvor
