// The camera relay: the loopback HTTP server through which the encoder reads the camera. It serves the
// program picture as an MJPEG multipart stream, or as live three-track Matroska (program, overlay card, raw
// camera); takes the overlay card by PUT and end-of-transmission requests by POST, after which every
// Matroska stream holds its last picture for the hang time and ends. One relay per capture of the feed.
#pragma once

#include "core/loopback_http_server.h"
#include "media/matroska_relay_writer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

namespace telvor {

class CameraFeed;

enum class CameraRelayEvent {
    connected,   // a Matroska client connected
    firstVideo,  // the first program block of a Matroska connection was queued
};

// "CameraRelayEvent.connected", "CameraRelayEvent.firstVideo".
QString cameraRelayEventText(CameraRelayEvent event);

// The process-wide stream of relay events; every relay of every feed publishes here. Listeners hear of
// each event from a later turn of the event loop.
class CameraRelayEvents : public QObject {
    Q_OBJECT
public:
    void publish(CameraRelayEvent event);
Q_SIGNALS:
    void event(telvor::CameraRelayEvent event);
};
CameraRelayEvents& cameraRelayEvents();

// A measuring aid for benchmarks: called with each block's track and time right after the block was handed
// to a Matroska reader's socket. Unset in the station.
using RelayWriteProbe = std::function<void(int track, std::int64_t timeMs)>;
void setRelayWriteProbe(RelayWriteProbe probe);

// The largest overlay card accepted (a photo-like 1280x720 card with alpha is about 2 MB).
inline constexpr qsizetype maxCardBytes = 8 * 1024 * 1024;

class CameraRelayServer : public QObject {
    Q_OBJECT
public:
    // Listens at once on 127.0.0.1 with a fresh 48-hex-digit token; raises StateError when it cannot.
    explicit CameraRelayServer(CameraFeed& feed, QObject* parent = nullptr);
    ~CameraRelayServer() override;

    // "http://127.0.0.1:<port>/<server secret>/<token>".
    QUrl uri() const;
    QString token() const { return token_; }
    // Ends every connection and stops listening.
    void close();

    const MatroskaRelayWriter& writer() const { return writer_; }

private:
    void handle(const HttpRequest& request, HttpResponse* response);

    CameraFeed& feed_;
    QString token_;
    MatroskaRelayWriter writer_;
    std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace telvor
