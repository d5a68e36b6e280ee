#include "core/host_resolver.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QHostInfo>

namespace telvor {

QCoro::Task<std::vector<QHostAddress>> lookupHostAddresses(const QString& host) {
    std::vector<QHostAddress> addresses;
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        addresses.push_back(literal);
        co_return addresses;
    }
    SharedPromise<std::vector<QHostAddress>> promise;
    auto result = promise.result();
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [promise](const QHostInfo& info) mutable {
        if (info.error() == QHostInfo::HostNotFound) {
            promise.resolve(std::vector<QHostAddress>());
            return;
        }
        if (info.error() != QHostInfo::NoError) {
            promise.reject(std::make_exception_ptr(SocketError("Name lookup failed: " + info.errorString().toStdString())));
            return;
        }
        const QList<QHostAddress> found = info.addresses();
        promise.resolve(std::vector<QHostAddress>(found.begin(), found.end()));
    });
    co_return co_await result;
}

}  // namespace telvor
