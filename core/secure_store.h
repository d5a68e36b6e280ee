// The per-user secure credential store (the desktop's secret service through QtKeychain), never its
// plain-text fallback. Texts under text keys; every call is a coroutine on the event loop.
#pragma once

#include "core/errors.h"
#include "core/scoped_override.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace telvor {

// The secure store refused or could not be reached; `code` is the store's own error number.
class SecureStoreError : public TelvorError {
public:
    SecureStoreError(int code, std::string message) : TelvorError(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }
    std::string_view typeName() const noexcept override { return "PlatformException"; }

private:
    int code_;
};

// Where SecureStore keeps its entries when not in the desktop's secret service: a temporary store or a
// failing one that a test puts in with ScopedSecureStore.
class SecureStoreBackend {
public:
    virtual ~SecureStoreBackend() = default;
    virtual QCoro::Task<std::optional<std::string>> read(QString service, std::string key) = 0;
    virtual QCoro::Task<> write(QString service, std::string key, std::string value) = 0;
    virtual QCoro::Task<> remove(QString service, std::string key) = 0;
};

class SecureStore {
public:
    // The service name the entries are filed under; tests give each run a name of its own.
    static QString service();

    // The stored text, nullopt when there is no entry. An entry still locked after the read (its unlock prompt
    // cancelled or not shown) raises SecureStoreError: a locked entry is not a missing one.
    static QCoro::Task<std::optional<std::string>> read(const std::string& key);
    static QCoro::Task<> write(const std::string& key, const std::string& value);
    // Deleting a missing entry is no error.
    static QCoro::Task<> remove(const std::string& key);

private:
    friend class ScopedSecureStore;
    static QString& serviceSlot();
    static std::shared_ptr<SecureStoreBackend>& backendSlot();
};

// For as long as it lives, SecureStore files its entries under `service` (empty: the default) and, when
// a backend is given, keeps them there instead of in the secret service. Restores both when it goes.
class ScopedSecureStore {
public:
    explicit ScopedSecureStore(QString service, std::shared_ptr<SecureStoreBackend> backend = nullptr)
        : service_(SecureStore::serviceSlot(), std::move(service)),
          backend_(SecureStore::backendSlot(), std::move(backend)) {}

private:
    ScopedOverride<QString> service_;
    ScopedOverride<std::shared_ptr<SecureStoreBackend>> backend_;
};

}  // namespace telvor
