// The loopback transport-stream relay: onair-cli sends the demodulated transport stream as UDP datagrams
// to 127.0.0.1; the relay checks that each holds whole packets and comes from a socket of the onair-cli process
// it was told of (then it takes that source alone, see ChildDatagramSender), and hands it unchanged to every HTTP
// client of "/stream.ts" (the player and the broadcast-data receiver), which must be of the station's own account. The
// time of the last good datagram is the IQ receiver's lock indication.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/loopback_http_server.h"
#include "core/loopback_peer.h"
#include "core/udp_socket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace telvor {

class TsRelay : public QObject {
    Q_OBJECT
public:
    // Binds the UDP socket, then the HTTP server, both on 127.0.0.1 at ports the system chooses. When the
    // server cannot listen the socket is closed again and the failure passed on.
    static QCoro::Task<std::unique_ptr<TsRelay>> bind(ClockPtr clock = steadyClock(), HttpServerLimits limits = {});
    ~TsRelay() override;

    // For "--udp" on the onair-cli command line.
    quint16 udpPort() const;
    // http://127.0.0.1:<port>/<secret segment>/stream.ts
    QUrl streamUri() const;
    // An accepted datagram arrived at most 2 s ago.
    bool receivedWithin() const;
    bool isClosed() const { return lifetime_.isClosed(); }
    int clientCount() const;
    LoopbackHttpServer* server() const { return server_.get(); }

    // Stops receiving, closes each client (at most 1 s each) and cuts whatever is left.
    QCoro::Task<> close();

    // 188 bytes: a payload-only packet on the null PID, sent to every client first.
    static const QByteArray& nullPacket();
    // Whether a datagram is forwarded: from a loopback sender, not empty, whole 188-byte packets, sync
    // byte first. The sender's account is checked besides.
    static bool acceptsDatagram(const QHostAddress& sender, const QByteArray& datagram);
    // The program that feeds the relay runs as process `pid` (onair-cli after each start): only its datagrams are
    // taken, until feederEnded().
    void feederStarted(qint64 pid);
    void feederEnded();
    // Datagrams dropped as not the feeding program's.
    std::int64_t foreignDatagrams() const { return senders_.dropped(); }

private:
    TsRelay(std::unique_ptr<UdpSocket> socket, ClockPtr clock, HttpServerLimits limits);
    void serve(const HttpRequest& request, HttpResponse* response);
    void readDatagrams();
    // Hands what is pending to every client.
    void flush();
    void forget(HttpResponse* response);

    std::unique_ptr<UdpSocket> socket_;
    ChildDatagramSender senders_{QStringLiteral("transport-stream relay")};
    std::unique_ptr<LoopbackHttpServer> server_;
    ClockPtr clock_;
    std::vector<QPointer<HttpResponse>> clients_;
    std::optional<Micros> lastDatagramAt_;
    // Datagrams not yet handed to the clients: small writes are copied once per client, larger ones shared.
    QByteArray pending_;
    QTimer flushTimer_;
    Lifetime lifetime_;
};

}  // namespace telvor
