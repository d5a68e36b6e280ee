// Stand-ins for the process-wide secure store that screen tests put in with ScopedSecureStore: one that
// keeps its entries in memory, one whose reads can be held, and one whose every call fails the way an
// unreachable secret service does.
#pragma once

#include "core/secure_store.h"
#include "support/qt_test_helpers.h"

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

// The secure store in memory whose reads can be held: a held read has the value that was stored when it began,
// as a keyring's late answer does, and returns it once the test lets it go.
class HeldSecureStore : public MemorySecureStore {
public:
    QCoro::Task<std::optional<std::string>> read(QString service, std::string key) override {
        const bool hold = holding;
        auto reading = MemorySecureStore::read(std::move(service), std::move(key));
        const std::optional<std::string> value = co_await std::move(reading);
        if (hold) {
            ++held;
            co_await stall.wait();
            --held;
        }
        co_return value;
    }

    bool holding = false;
    int held = 0;  // reads waiting now
    Stall stall;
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
