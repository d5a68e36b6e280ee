#include "core/host_resolver.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <ares.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace telvor {
namespace {

using Addresses = std::vector<QHostAddress>;

// One c-ares channel driven by the event loop: its sockets are watched with socket notifiers and its
// retries with a timer, so a lookup never needs a thread.
class DnsChannel : public QObject {
public:
    explicit DnsChannel(const std::vector<DnsServer>& servers) {
        static std::once_flag initialised;
        std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        ares_options options{};
        options.sock_state_cb = &DnsChannel::onSocketState;
        options.sock_state_cb_data = this;
        // Two tries per server, five seconds for the first, as the system's resolver does by default
        // (c-ares would otherwise try four times with doubling waits).
        options.timeout = 5000;
        options.tries = 2;
        int status =
            ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
        if (status == ARES_SUCCESS && !servers.empty()) {
            std::string list;
            for (const DnsServer& server : servers) {
                if (!list.empty()) list += ",";
                const QString host = server.address.protocol() == QAbstractSocket::IPv6Protocol
                                         ? "[" + server.address.toString() + "]"
                                         : server.address.toString();
                list += host.toStdString() + ":" + std::to_string(server.port);
            }
            status = ares_set_servers_ports_csv(channel_, list.c_str());
        }
        if (status != ARES_SUCCESS) {
            setUpError_ = ares_strerror(status);
            if (channel_) ares_destroy(channel_);
            channel_ = nullptr;
        }
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    }

    ~DnsChannel() override {
        // Lookups still waiting end with ARES_EDESTRUCTION; nobody is left to hear them.
        destroying_ = true;
        if (channel_) ares_destroy(channel_);
    }

    // Starts one lookup; `promise` settles once it has ended (from a later turn, as every promise does).
    void lookup(const QString& host, SharedPromise<Addresses> promise) {
        if (!channel_) {
            promise.reject(std::make_exception_ptr(SocketError("Name lookup failed: " + setUpError_)));
            return;
        }
        const QByteArray ascii = QUrl::toAce(host);
        if (ascii.isEmpty()) {
            promise.resolve(Addresses());
            return;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        auto* pending = new Pending{this, std::move(promise)};
        ares_getaddrinfo(channel_, ascii.constData(), nullptr, &hints, &DnsChannel::onAnswer, pending);
        armTimer();
    }

private:
    struct Pending {
        DnsChannel* channel;
        SharedPromise<Addresses> promise;
    };

    static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(arg));
        std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(result, &ares_freeaddrinfo);
        if (pending->channel->destroying_) return;
        if (status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_EBADNAME) {
            pending->promise.resolve(Addresses());
            return;
        }
        if (status != ARES_SUCCESS) {
            pending->promise.reject(
                std::make_exception_ptr(SocketError(std::string("Name lookup failed: ") + ares_strerror(status))));
            return;
        }
        Addresses found;
        for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
            if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
            const QHostAddress address(node->ai_addr);
            if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
        }
        pending->promise.resolve(std::move(found));
    }

    struct Watch {
        QSocketNotifier* read;
        QSocketNotifier* write;
    };

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<DnsChannel*>(data);
        auto it = self->watches_.find(fd);
        if (!readable && !writable) {
            // The socket is about to be closed; this may run inside one of its own notifications.
            if (it != self->watches_.end()) {
                for (QSocketNotifier* n : {it->second.read, it->second.write}) {
                    n->setEnabled(false);
                    n->disconnect();
                    n->deleteLater();
                }
                self->watches_.erase(it);
            }
            return;
        }
        if (it == self->watches_.end()) {
            Watch watch{new QSocketNotifier(fd, QSocketNotifier::Read, self),
                        new QSocketNotifier(fd, QSocketNotifier::Write, self)};
            QObject::connect(watch.read, &QSocketNotifier::activated, self,
                             [self, fd] { self->process(fd, ARES_SOCKET_BAD); });
            QObject::connect(watch.write, &QSocketNotifier::activated, self,
                             [self, fd] { self->process(ARES_SOCKET_BAD, fd); });
            it = self->watches_.emplace(fd, watch).first;
        }
        it->second.read->setEnabled(readable != 0);
        it->second.write->setEnabled(writable != 0);
    }

    void process(ares_socket_t readable, ares_socket_t writable) {
        ares_process_fd(channel_, readable, writable);
        armTimer();
    }

    // c-ares says how long until its next retry or time-out, if any lookup is waiting.
    void armTimer() {
        timeval wait{};
        if (!ares_timeout(channel_, nullptr, &wait)) {
            timer_.stop();
            return;
        }
        const long ms = wait.tv_sec * 1000L + (wait.tv_usec + 999) / 1000;
        timer_.start(static_cast<int>(std::clamp(ms, 1L, 60L * 1000L)));
    }

    ares_channel channel_ = nullptr;
    std::string setUpError_;
    std::map<ares_socket_t, Watch> watches_;
    QTimer timer_;
    bool destroying_ = false;
};

// A channel of its own for each lookup: it reads resolv.conf afresh (the network may have changed since the
// last lookup) and lives in the lookup's frame until the answer is in.
QCoro::Task<Addresses> lookupWith(std::vector<DnsServer> servers, QString host) {
    const QHostAddress address(host);
    if (!address.isNull()) co_return Addresses{address};
    if (!QCoreApplication::instance()) throw SocketError("Name lookup failed: no event loop.");
    DnsChannel channel(servers);
    SharedPromise<Addresses> promise;
    auto result = promise.result();
    channel.lookup(host, std::move(promise));
    co_return co_await result;
}

}  // namespace

QCoro::Task<std::vector<QHostAddress>> lookupHostAddresses(const QString& host) { return lookupWith({}, host); }

HostResolver dnsResolver(std::vector<DnsServer> servers) {
    return [servers = std::move(servers)](const QString& host) { return lookupWith(servers, host); };
}

}  // namespace telvor
