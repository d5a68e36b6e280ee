// The per-user secure credential store (the desktop's secret service through QtKeychain), never its
// plain-text fallback. Texts under text keys; every call is a coroutine on the event loop.
#pragma once

#include "core/errors.h"

#include <QString>

#include <qcoro/qcorotask.h>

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

class SecureStore {
public:
    // The service name the entries are filed under; tests give each run a name of its own.
    static QString service();
    static void setService(const QString& service);  // empty restores the default

    // The stored text, nullopt when there is no entry.
    static QCoro::Task<std::optional<std::string>> read(const std::string& key);
    static QCoro::Task<> write(const std::string& key, const std::string& value);
    // Deleting a missing entry is no error.
    static QCoro::Task<> remove(const std::string& key);
};

}  // namespace telvor
