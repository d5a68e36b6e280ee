#include "core/secure_store.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace telvor {
namespace {

struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, LaterDeleter> makeJob(const std::string& key) {
    std::unique_ptr<JobType, LaterDeleter> job(new JobType(SecureStore::service()));
    job->setAutoDelete(false);
    // Never keep secrets in a plain file when no secret service answers.
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    return job;
}

QCoro::Task<> run(QKeychain::Job& job) {
    job.start();  // finishes from the event loop, after the wait below has begun
    co_await qCoro(&job, &QKeychain::Job::finished);
}

// Whether the secret service holds the entry `key` of `service` locked. A lookup of a locked entry whose unlock prompt
// was cancelled, or could not be shown, answers that there is no such entry; the search tells the two apart.
QCoro::Task<bool> lockedEntry(QString service, QString key) {
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    QMap<QString, QString> attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), key}};
    search << QVariant::fromValue(attributes);
    QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(search, 5000));
    if (!watcher.isFinished()) co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = watcher;
    co_return reply.isValid() && reply.argumentAt<0>().isEmpty() && !reply.argumentAt<1>().isEmpty();
}

[[noreturn]] void raise(const QKeychain::Job& job) {
    throw SecureStoreError(static_cast<int>(job.error()), "Secure storage error " +
                                                              std::to_string(static_cast<int>(job.error())) + ": " +
                                                              job.errorString().toStdString());
}

}  // namespace

QString& SecureStore::serviceSlot() {
    static QString service;
    return service;
}

std::shared_ptr<SecureStoreBackend>& SecureStore::backendSlot() {
    static std::shared_ptr<SecureStoreBackend> backend;
    return backend;
}

QString SecureStore::service() {
    return serviceSlot().isEmpty() ? QStringLiteral("net.velmar.telvor_zaviredud") : serviceSlot();
}

QCoro::Task<std::optional<std::string>> SecureStore::read(const std::string& key) {
    // Named tasks: GCC 12 mishandles temporaries inside a co_await expression.
    if (const auto backend = backendSlot()) {
        auto reading = backend->read(service(), key);
        co_return co_await std::move(reading);
    }
    auto job = makeJob<QKeychain::ReadPasswordJob>(key);
    co_await run(*job);
    if (job->error() == QKeychain::EntryNotFound) {
        // Still locked: the entry is there, behind the lock.
        auto asking = lockedEntry(service(), QString::fromStdString(key));
        if (co_await std::move(asking)) {
            throw SecureStoreError(static_cast<int>(QKeychain::AccessDenied),
                                   "Secure storage error: the keyring is locked.");
        }
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) raise(*job);
    co_return job->textData().toStdString();
}

QCoro::Task<> SecureStore::write(const std::string& key, const std::string& value) {
    if (const auto backend = backendSlot()) {
        auto pending = backend->write(service(), key, value);
        co_await std::move(pending);
        co_return;
    }
    auto job = makeJob<QKeychain::WritePasswordJob>(key);
    job->setTextData(QString::fromStdString(value));
    co_await run(*job);
    if (job->error() != QKeychain::NoError) raise(*job);
}

QCoro::Task<> SecureStore::remove(const std::string& key) {
    if (const auto backend = backendSlot()) {
        auto pending = backend->remove(service(), key);
        co_await std::move(pending);
        co_return;
    }
    auto job = makeJob<QKeychain::DeletePasswordJob>(key);
    co_await run(*job);
    if (job->error() == QKeychain::EntryNotFound) co_return;
    if (job->error() != QKeychain::NoError) raise(*job);
}

}  // namespace telvor
