// Stand-ins for the process-wide secure store that screen tests put in with ScopedSecureStore: one that
// keeps its entries in memory, and one whose every call fails the way an unreachable secret service does.
#pragma once

#include "core/secure_store.h"

#include <map>
#include <utility>

namespace telvor::testing {

class MemorySecureStore : public SecureStoreBackend {
public:
    // Entries by (service, key).
    std::map<std::pair<QString, std::string>, std::string> entries;

    QCoro::Task<std::optional<std::string>> read(QString service, std::string key) override {
        const auto it = entries.find({service, key});
        if (it == entries.end()) co_return std::nullopt;
        // A copy first: GCC 12 moves from a member named in co_return.
        std::optional<std::string> found = it->second;
        co_return found;
    }
    QCoro::Task<> write(QString service, std::string key, std::string value) override {
        entries.insert_or_assign(std::make_pair(service, key), value);
        co_return;
    }
    QCoro::Task<> remove(QString service, std::string key) override {
        entries.erase({service, key});
        co_return;
    }
};

class FailingSecureStore : public SecureStoreBackend {
public:
    explicit FailingSecureStore(int code = 2, std::string message = "Secure storage error 2: No keyring answered.")
        : code_(code), message_(std::move(message)) {}

    QCoro::Task<std::optional<std::string>> read(QString, std::string) override {
        throw SecureStoreError(code_, message_);
        co_return std::nullopt;
    }
    QCoro::Task<> write(QString, std::string, std::string) override {
        throw SecureStoreError(code_, message_);
        co_return;
    }
    QCoro::Task<> remove(QString, std::string) override {
        throw SecureStoreError(code_, message_);
        co_return;
    }

private:
    int code_;
    std::string message_;
};

}  // namespace telvor::testing
