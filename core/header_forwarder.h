// A loopback address that serves one HTTP address with request headers of the station's own added, for a
// child program (FFmpeg) that must not be handed a secret on its command line, where every local user can
// read it. Each request of the child becomes one request to the target; the answer's body streams through
// as it arrives, so the child's own reconnecting (it simply asks again) keeps working. The address carries
// a random path segment made at each listen, so only whoever was given it can use it. A forwarder that follows
// playlists also serves what an HLS playlist names on the target's host, and ending its streams then ends the
// child's reading of a live playlist as well.
#pragma once

#include "core/async.h"
#include "core/http_client.h"
#include "core/loopback_http_server.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace telvor {

// Limits of each request to the target: the body is endless, so only the gap between two pieces is
// bounded; a target that stays silent that long ends the child's connection and the child asks again.
HttpLimits headerForwarderLimits();

struct HeaderForwarderOptions {
    HttpLimits upstream = headerForwarderLimits();
    HttpServerLimits server;
    // Every path under the segment is that path on the target's host (the child's address holds the target's
    // whole path, so the relative addresses of a playlist's segments resolve there too), and a playlist's
    // addresses on that host, absolute ones included, and a redirect there are turned into the forwarder's.
    // Without it every request is one of the target itself and a redirect is not passed on.
    bool followPlaylists = false;
};

// The largest answer taken as a playlist; a larger one is refused (502).
inline constexpr qsizetype headerForwarderPlaylistBytes = 1024 * 1024;

class HeaderForwarder : public QObject {
    Q_OBJECT
public:
    HeaderForwarder(QUrl target, QList<HttpHeader> headers, HeaderForwarderOptions options = {},
                    QObject* parent = nullptr);
    ~HeaderForwarder() override;

    // Listens on 127.0.0.1 with a new random path segment; raises StateError when it cannot.
    void listen();
    // The address to hand to the child: the loopback server, its segment and the target's file name (so
    // that a program guessing the format from the name sees the same one).
    QUrl url() const;
    // Cuts every connection and every request to the target. Idempotent.
    void close();
    // Ends every stream to the child cleanly and answers its later requests with an empty body, so a child that
    // reconnects by itself at the end of a stream sees the end at once. Idempotent.
    void endStreams();
    // Requests to the target in flight now.
    int exchangesInFlight() const { return inFlight_; }
    // The longest target duration (#EXT-X-TARGETDURATION) of the playlists passed so far, at most 10 s, or zero: a
    // child that reads a live playlist asks for it again within that time, and so only then sees its end.
    std::chrono::milliseconds playlistTargetDuration() const { return targetDuration_; }

private:
    void handle(const HttpRequest& request, HttpResponse* response);
    QCoro::Task<> forward(QPointer<HttpResponse> response, QUrl upstream);
    // The child's address for `address` (resolved against `base`) when it is on the target's host, else
    // `address` as it was.
    QString childAddress(const QString& address, const QUrl& base) const;
    QByteArray childPlaylist(const QByteArray& playlist, const QUrl& base);

    Lifetime lifetime_;
    QUrl target_;
    QList<HttpHeader> headers_;
    HeaderForwarderOptions options_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<LoopbackHttpServer> server_;
    int inFlight_ = 0;
    bool ended_ = false;
    std::chrono::milliseconds targetDuration_{0};
};

}  // namespace telvor
