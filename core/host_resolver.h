// The station's one host-name lookup: asynchronous on the event loop without a thread of its own (the
// hosts file, then DNS queries on sockets the loop watches), literal addresses answered at once.
// Everything that connects by name (the HTTP client, the DVB board link, the UDP relay) goes through a
// HostResolver, so a test can point a name at a local fixture.
#pragma once

#include <QHostAddress>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <vector>

namespace telvor {

// Looks a host name up; gives its addresses (possibly none when the name does not exist). Throws
// SocketError when the lookup itself fails.
using HostResolver = std::function<QCoro::Task<std::vector<QHostAddress>>(const QString& host)>;

// The system's lookup (hosts file, then the DNS servers of resolv.conf).
QCoro::Task<std::vector<QHostAddress>> lookupHostAddresses(const QString& host);

struct DnsServer {
    QHostAddress address;
    quint16 port = 53;
};

// The same lookup, asking these DNS servers instead of resolv.conf's (tests run theirs on loopback).
HostResolver dnsResolver(std::vector<DnsServer> servers);

}  // namespace telvor
