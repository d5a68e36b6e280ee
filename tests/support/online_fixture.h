// The online services' side of the HTTPS fixture: a throwaway authority for one service host, the server on
// port 443 of the test's own 127.0.0.N, and the client factory that trusts that authority only and maps the
// service host (and nothing else) to the fixture's address.
#pragma once

#include "services/online_client.h"
#include "tls_server.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>

#include <memory>
#include <vector>

namespace telvor::testing {

inline QCoro::Task<std::vector<QHostAddress>> resolveOnly(QString wanted, QHostAddress address, QString host) {
    if (host.compare(wanted, Qt::CaseInsensitive) == 0) co_return std::vector<QHostAddress>{address};
    co_return std::vector<QHostAddress>{};
}

// Clients for `host` that connect to `address` and trust only `trust`.
inline HttpClientFactory fixtureClientFactory(QString host, QHostAddress address, QSslConfiguration trust) {
    return [host, address, trust](const HttpLimits& limits) {
        auto client = std::make_unique<HttpClient>(limits);
        client->setTlsConfiguration(trust);
        client->setResolver([host, address](const QString& name) { return resolveOnly(host, address, name); });
        return client;
    };
}

class OnlineFixture {
public:
    // `address` is this test's own 127.0.0.N; port 443 is taken once per address.
    OnlineFixture(const QString& host, const QString& address)
        : host_(host), address_(address), pki_(host), server_(pki_) {
        if (pki_.ok()) listening_ = server_.listen(address_, 443);
    }

    bool ok() const { return pki_.ok() && listening_; }
    QString problem() const { return pki_.ok() ? QStringLiteral("cannot listen on port 443") : pki_.error(); }
    fake::TlsServer& server() { return server_; }
    const fake::TestPki& pki() const { return pki_; }
    const QHostAddress& address() const { return address_; }

    HttpClientFactory factory() const { return fixtureClientFactory(host_, address_, pki_.clientConfiguration()); }
    // A client that trusts another authority: the fixture's certificate is not trusted.
    HttpClientFactory untrustingFactory() {
        if (!stranger_) stranger_ = std::make_unique<fake::TestPki>(host_);
        return fixtureClientFactory(host_, address_, stranger_->clientConfiguration());
    }
    // A client whose host name leads to an address where nothing listens.
    HttpClientFactory refusedFactory(const QString& deadAddress) const {
        return fixtureClientFactory(host_, QHostAddress(deadAddress), pki_.clientConfiguration());
    }

private:
    QString host_;
    QHostAddress address_;
    fake::TestPki pki_;
    fake::TlsServer server_;
    std::unique_ptr<fake::TestPki> stranger_;
    bool listening_ = false;
};

}  // namespace telvor::testing
