#include "core/header_forwarder.h"

#include "core/errors.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace telvor {

namespace {

// A child that waits longer than this for a playlist's next reload is not waited for.
constexpr std::chrono::milliseconds longestTargetDuration = std::chrono::seconds(10);

bool isPlaylist(const QByteArray& contentType, const QString& path) {
    if (contentType.toLower().contains("mpegurl")) return true;
    const QString name = path.toLower();
    return name.endsWith(QLatin1String(".m3u8")) || name.endsWith(QLatin1String(".m3u"));
}

int defaultPort(const QUrl& url) { return url.scheme().toLower() == QLatin1String("https") ? 443 : 80; }

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

}  // namespace

HttpLimits headerForwarderLimits() {
    HttpLimits limits;
    limits.connect = std::chrono::seconds(5);
    limits.head = std::chrono::seconds(10);
    limits.body = std::nullopt;
    limits.idle = std::chrono::seconds(15);
    limits.maxBodyBytes = std::nullopt;
    return limits;
}

HeaderForwarder::HeaderForwarder(QUrl target, QList<HttpHeader> headers, HeaderForwarderOptions options,
                                 QObject* parent)
    : QObject(parent),
      target_(std::move(target)),
      headers_(std::move(headers)),
      options_(std::move(options)),
      client_(std::make_unique<HttpClient>(options_.upstream)) {
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const HttpRequest& request, HttpResponse* response) { handle(request, response); }, options_.server);
    server_->requireSecretPath();
    server_->setChannel(QStringLiteral("stream forwarder"));
}

HeaderForwarder::~HeaderForwarder() {
    lifetime_.close();
    close();
}

void HeaderForwarder::listen() {
    if (lifetime_.isClosed()) throw StateError("The forwarder was closed.");
    server_->listen();
}

QUrl HeaderForwarder::url() const {
    if (options_.followPlaylists) {
        const QString path = target_.path(QUrl::FullyDecoded);
        QUrl url = server_->url(path.isEmpty() ? QStringLiteral("/") : path);
        url.setQuery(target_.query(QUrl::FullyEncoded));
        return url;
    }
    const QString name = target_.fileName();
    return server_->url(QStringLiteral("/") + (name.isEmpty() ? QStringLiteral("stream") : name));
}

void HeaderForwarder::close() {
    lifetime_.close();
    server_->close();
    client_->close();
}

void HeaderForwarder::endStreams() {
    ended_ = true;
    // The requests to the target fail, and each ends its child's stream (forward).
    client_->close();
}

void HeaderForwarder::handle(const HttpRequest& request, HttpResponse* response) {
    if (request.method != "GET") {
        response->setHeader("Allow", "GET");
        response->respond(405);
        return;
    }
    if (ended_) {
        response->respond(200);
        return;
    }
    QUrl upstream = target_;
    if (options_.followPlaylists) {
        upstream.setPath(request.path);
        const qsizetype query = request.target.indexOf('?');
        upstream.setQuery(query < 0 ? QString() : QString::fromLatin1(request.target.mid(query + 1)));
    }
    spawn(forward(QPointer<HttpResponse>(response), std::move(upstream)), "header forwarder");
}

QString HeaderForwarder::childAddress(const QString& address, const QUrl& base) const {
    const QUrl reference(address);
    const QUrl resolved = base.resolved(reference);
    if (!resolved.isValid() || !sameOrigin(resolved, target_)) return address;
    // A relative path resolves against the child's own address, which mirrors the target's.
    if (reference.isRelative() && !address.startsWith(QLatin1Char('/'))) return address;
    QUrl child = server_->url(resolved.path(QUrl::FullyDecoded));
    child.setQuery(resolved.query(QUrl::FullyEncoded));
    return child.toString(QUrl::FullyEncoded);
}

QByteArray HeaderForwarder::childPlaylist(const QByteArray& playlist, const QUrl& base) {
    QList<QByteArray> lines = playlist.split('\n');
    for (QByteArray& line : lines) {
        const bool carriageReturn = line.endsWith('\r');
        if (carriageReturn) line.chop(1);
        const QByteArray text = line.trimmed();
        if (text.isEmpty()) {
        } else if (!text.startsWith('#')) {
            line = childAddress(QString::fromUtf8(text), base).toUtf8();
        } else {
            constexpr QByteArrayView tag = "#EXT-X-TARGETDURATION:";
            if (text.startsWith(tag)) {
                bool number = false;
                const double seconds = text.mid(tag.size()).trimmed().toDouble(&number);
                if (number && std::isfinite(seconds) && seconds > 0) {
                    const auto duration = std::chrono::milliseconds(
                        std::llround(std::min(seconds, double(longestTargetDuration.count()) / 1000) * 1000));
                    targetDuration_ = std::max(targetDuration_, duration);
                }
            }
            // The addresses in attributes: keys, initialisation sections, other renditions.
            constexpr QByteArrayView attribute = "URI=\"";
            for (qsizetype at = line.indexOf(attribute); at >= 0; at = line.indexOf(attribute, at)) {
                const qsizetype start = at + attribute.size();
                const qsizetype end = line.indexOf('"', start);
                if (end < 0) break;
                const QByteArray address = childAddress(QString::fromUtf8(line.mid(start, end - start)), base).toUtf8();
                line.replace(start, end - start, address);
                at = start + address.size() + 1;
            }
        }
        if (carriageReturn) line.append('\r');
    }
    return lines.join('\n');
}

QCoro::Task<> HeaderForwarder::forward(QPointer<HttpResponse> response, QUrl upstream) {
    const auto live = lifetime_.watch();
    // The child going away ends the request to the target with it.
    CancelToken cancel;
    connect(response, &HttpResponse::ended, this, [cancel]() mutable { cancel.cancel(); });

    bool streaming = false;
    // A playlist is taken whole, so that its addresses can be turned into the forwarder's.
    bool playlist = false;
    bool tooLarge = false;
    QByteArray contentType;
    QByteArray body;
    HttpClientRequest request;
    request.url = upstream;
    request.headers = headers_;
    request.freshConnection = true;
    request.cancel = cancel;
    request.onHead = [&, response](int status, const QList<HttpHeader>& headers) {
        if (!response || status < 200 || status > 299) return;
        for (const auto& header : headers) {
            if (header.name.compare("content-type", Qt::CaseInsensitive) == 0) contentType = header.value;
        }
        if (options_.followPlaylists && isPlaylist(contentType, upstream.path())) {
            playlist = true;
            return;
        }
        if (!contentType.isEmpty()) response->setHeader("Content-Type", contentType);
        response->beginStream(status);
        streaming = true;
    };
    // A refusal's body is not passed on: the status is what the child acts on.
    request.onBodyPiece = [&, response](const QByteArray& piece) {
        if (playlist) {
            tooLarge = body.size() + piece.size() > headerForwarderPlaylistBytes;
            if (!tooLarge) body += piece;
            return !tooLarge;
        }
        return streaming && response && response->write(piece);
    };

    ++inFlight_;
    std::optional<int> refusal;
    std::optional<QByteArray> location;
    bool failed = false;
    try {
        auto* client = client_.get();
        const HttpClientResponse answer = co_await client->send(std::move(request));
        if (!answer.isSuccess()) refusal = answer.status;
        if (answer.status >= 300 && answer.status <= 399) location = answer.header("location");
    } catch (const std::exception&) {
        failed = true;
    }
    if (!live.exists()) co_return;
    --inFlight_;
    if (!response || !live || !response->isOpen()) co_return;
    if (streaming) {
        // A broken target stream breaks the child's connection too (so it reconnects); a finished one ends it.
        if (failed && !ended_)
            response->abort();
        else
            response->close();
    } else if (playlist && !failed && !tooLarge && !refusal) {
        response->respond(200, childPlaylist(body, upstream),
                          contentType.isEmpty() ? QByteArray("application/vnd.apple.mpegurl") : contentType);
    } else if (refusal) {
        // A playlist that moved is followed by the child, to the forwarder when it stays on the target's host.
        if (options_.followPlaylists && location) {
            response->setHeader("Location", childAddress(QString::fromUtf8(*location), upstream).toUtf8());
        }
        response->respond(*refusal);
    } else {
        response->respond(502);
    }
}

}  // namespace telvor
