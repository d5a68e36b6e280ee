// The seams on the process-wide stores: each puts a store in for as long as it lives, and nothing of it
// is left for the next test.
#include "core/app_log.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "core/windows_diagnostics_client.h"
#include "hostabi/method_channel.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;

// Each override puts back the value it found when it was built, not a fixed default. The inner one
// finds 2 and restores 2, and the outer one then restores 1.
TEST(ScopedOverrideTest, NestedOverridesUnwindInOrder) {
    int slot = 1;
    {
        ScopedOverride<int> outer(slot, 2);
        EXPECT_EQ(slot, 2);
        {
            ScopedOverride<int> inner(slot, 3);
            EXPECT_EQ(slot, 3);
        }
        EXPECT_EQ(slot, 2);
    }
    EXPECT_EQ(slot, 1);
}

TEST(StoreSeams, ATemporarySecureStoreTakesTheEntriesUnderItsServiceAndGoesAway) {
    const QString defaultService = SecureStore::service();
    // The test keeps its own reference, so it can look into the entries directly and count the
    // owners after the scope ends.
    auto memory = std::make_shared<MemorySecureStore>();
    {
        ScopedSecureStore scoped(QStringLiteral("telvor-seam-test"), memory);
        EXPECT_EQ(SecureStore::service(), QStringLiteral("telvor-seam-test"));
        runTask(SecureStore::write("token", "abc"));
        EXPECT_EQ(runTask(SecureStore::read("token")), std::optional<std::string>("abc"));
        // Entries are keyed by service and name together, so this lookup also proves that the
        // write went under the temporary service.
        const std::pair<QString, std::string> key(QStringLiteral("telvor-seam-test"), "token");
        ASSERT_EQ(memory->entries.count(key), 1u);
        EXPECT_EQ(memory->entries.at(key), "abc");
        runTask(SecureStore::remove("token"));
        EXPECT_EQ(runTask(SecureStore::read("token")), std::nullopt);
    }
    EXPECT_EQ(SecureStore::service(), defaultService);
    // A count of 1 means only this test's pointer is left. Any store still installed would hold a
    // second reference.
    EXPECT_EQ(memory.use_count(), 1) << "the store is still installed";
}

TEST(StoreSeams, AFailingSecureStoreFailsEveryCall) {
    ScopedSecureStore scoped(QStringLiteral("telvor-seam-test"), std::make_shared<FailingSecureStore>(7, "no keyring"));
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> call;
    };
    // Reading yields a value, so its task type does not fit the table. A small coroutine awaits it
    // and drops the result. That lambda captures nothing, so the coroutine needs nothing from the
    // closure after it is gone.
    const std::vector<Case> cases{
        {"read", [] { return []() -> QCoro::Task<> { co_await SecureStore::read("k"); }(); }},
        {"write", [] { return SecureStore::write("k", "v"); }},
        {"remove", [] { return SecureStore::remove("k"); }},
    };
    for (const Case& c : cases) {
        try {
            runTask(c.call());
            // Reached only when the call finishes without throwing; the name tells which of the
            // cases it was.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SecureStoreError& e) {
            EXPECT_EQ(e.code(), 7) << c.name;
            EXPECT_EQ(e.message(), "no keyring") << c.name;
        }
    }
}

TEST(StoreSeams, PreferencesFileLogAndMessengerAreRestored) {
    const QString defaultPath = Preferences::filePath();
    AppLogFile& processLog = AppLog::instance();
    // The log and the messenger are declared outside the inner scope, so they outlive the
    // overrides that point to them.
    AppLogFile temporaryLog;
    InProcessMessenger host;
    // A store whose folder is a plain file cannot be written, not even by root.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    // Opening for writing creates the file, which must exist for the path below to run through a
    // non-folder.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unwritable = dir.filePath(QStringLiteral("blocker/preferences.json"));
    BinaryMessenger* const before = diagnosticsMessengerSlot();
    {
        ScopedPreferencesFile preferences(unwritable);
        ScopedAppLog log(temporaryLog);
        ScopedDiagnosticsMessenger messenger(&host.app());
        EXPECT_EQ(Preferences::filePath(), unwritable);
        EXPECT_FALSE(Preferences().write({{QStringLiteral("k"), QVariant(1)}})) << "an unwritable store must fail";
        AppLog::log("TEST", "to the temporary log");
        EXPECT_EQ(&AppLog::instance(), &temporaryLog);
        // This log is never opened here, so the line stays pending and can be counted without
        // reading a file.
        ASSERT_EQ(temporaryLog.pendingLines().size(), 1u);
        EXPECT_EQ(diagnosticsMessengerSlot(), &host.app());
    }
    EXPECT_EQ(Preferences::filePath(), defaultPath);
    EXPECT_EQ(&AppLog::instance(), &processLog);
    EXPECT_EQ(diagnosticsMessengerSlot(), before);
}
