// The checker's decisions and its preference cache, with a scripted fetch in place of the network (the real
// fetch is tested against the HTTPS fixture in the integration tests).
#include "services/update_checker.h"

#include "core/preferences.h"
#include "core/version.h"
#include "support/qt_test_helpers.h"
#include "support/update_manifests.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

namespace telvor {
namespace {

using testing::manifestText;
using testing::runTask;

// What the checker asked of one fetch. An empty etag means that the request was unconditional.
struct FetchCall {
    QUrl address;
    std::optional<std::string> etag;
    std::chrono::milliseconds timeout;
};

// Gives each test a preferences file in a temporary folder of its own and a queue of answers that
// the scripted fetch takes from the front. File and queue outlive the checkers, so two checkers in
// one test act like two runs of the program that share a cache.
class UpdateCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        prefsFile_.emplace(dir_.filePath("prefs.json"));
    }
    // Ends the use of the test's file while the temporary folder still exists.
    void TearDown() override { prefsFile_.reset(); }

    // Each call makes a new checker over the same queue and preferences. The fetch closure
    // captures this, so a checker must not outlive the fixture.
    UpdateChecker checker(AppVersion installed = AppVersion(1, 3, 0, 5)) {
        return UpdateChecker({
            .fetch = [this](QUrl address, std::optional<std::string> etag,
                            std::chrono::milliseconds timeout) -> QCoro::Task<UpdateHttpResponse> {
                // Recorded before anything can throw, so calls_ counts the failed fetches too.
                calls_.push_back({address, etag, timeout});
                // front() on an empty deque is undefined, so a fetch that no test planned for
                // fails like a refused connection instead.
                if (answers_.empty()) throw HttpError(HttpFailure::io, "refused");
                // Taken off the queue before it is called, because the call may throw and the next
                // fetch must not meet the same answer again.
                auto next = answers_.front();
                answers_.pop_front();
                co_return next();
            },
            .installedVersion = [installed]() -> QCoro::Task<AppVersion> { co_return installed; },
            .clock = [] { return WallTime(std::chrono::microseconds(1700000000123999)); },
            .timeout = std::chrono::milliseconds(200),
        });
    }
    void answer(int status, std::string body = {}, std::optional<std::string> etag = std::nullopt) {
        // The arguments are captured by copy, as the closure runs after answer() has returned.
        answers_.push_back([=] { return UpdateHttpResponse{status, body, etag}; });
    }
    // Accepts a callable that throws as well as one that returns an unusual status.
    void fail(std::function<UpdateHttpResponse()> thrower) { answers_.push_back(std::move(thrower)); }

    QTemporaryDir dir_;
    std::optional<ScopedPreferencesFile> prefsFile_;
    std::vector<FetchCall> calls_;
    std::deque<std::function<UpdateHttpResponse()>> answers_;
};

TEST_F(UpdateCheckerTest, FirstRunStoresManifestAndEtag) {
    answer(200, manifestText("1.4.0", 27), "\"abc\"");
    // The temporary checker lives until the end of the full expression, and so until runTask() has
    // finished the check.
    const UpdateCheckResult r = runTask(checker().check());
    EXPECT_EQ(r.status, UpdateStatus::available);
    ASSERT_TRUE(r.manifest);
    EXPECT_EQ(r.manifest->version, AppVersion(1, 4, 0, 27));
    EXPECT_EQ(r.installed, AppVersion(1, 3, 0, 5));
    EXPECT_FALSE(r.error);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_FALSE(calls_[0].etag);
    EXPECT_EQ(calls_[0].address, updateManifestUrl());
    EXPECT_EQ(calls_[0].timeout, std::chrono::milliseconds(200));
    Preferences prefs;
    EXPECT_EQ(prefs.text("update.manifest"), manifestText("1.4.0", 27));
    EXPECT_EQ(prefs.text("update.etag"), "\"abc\"");
    // The scripted clock stands at 1700000000123999 microseconds. The stored milliseconds are cut
    // off, as rounding would give 124 at the end.
    EXPECT_EQ(prefs.integer("update.lastAttemptMs"), 1700000000123);
}

// Preferences that cannot be written fail the check: no "up to date" on top of a store that kept nothing.
TEST_F(UpdateCheckerTest, APreferencesStoreThatCannotBeWrittenFailsTheCheck) {
    // An ordinary file takes the name of the folder, so no path below it can be created, whatever
    // rights the user running the test has.
    QFile blocker(dir_.filePath("folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ScopedPreferencesFile unwritable(dir_.filePath("folder/prefs.json"));
    // The manifest names the installed version, 1.3.0 build 5, so without the failed write this
    // check would have ended as up to date.
    answer(200, manifestText("1.3.0", 5), "\"abc\"");
    const UpdateCheckResult r = runTask(checker().check());
    EXPECT_EQ(r.status, UpdateStatus::failed);
    EXPECT_EQ(r.error, "StateError");
    EXPECT_FALSE(r.manifest);
}

TEST_F(UpdateCheckerTest, NotModifiedUsesTheStoredManifest) {
    answer(200, manifestText("1.4.0", 27), "\"abc\"");
    answer(304);
    runTask(checker().check());
    // The second checker poses as the program after its update. A 304 brings no manifest, so the
    // verdict has to come from the one that the first check stored.
    const UpdateCheckResult r = runTask(checker(AppVersion(1, 4, 0, 27)).check());
    EXPECT_EQ(r.status, UpdateStatus::upToDate);
    ASSERT_TRUE(r.manifest);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].etag, "\"abc\"");
}

TEST_F(UpdateCheckerTest, NotModifiedWithoutStoredManifestFails) {
    answer(304);
    const UpdateCheckResult r = runTask(checker().check());
    EXPECT_EQ(r.status, UpdateStatus::failed);
    EXPECT_EQ(r.error, "HTTP 304");
    // The installed version was read without trouble, so it is reported although the check failed.
    EXPECT_EQ(r.installed, AppVersion(1, 3, 0, 5));
    EXPECT_FALSE(r.manifest);
}

TEST_F(UpdateCheckerTest, StoredManifestThatNoLongerParsesIsIgnored) {
    // A stored manifest that is refused, beside a stored ETag that looks usable.
    Preferences().write({{"update.manifest", QString("{\"schema_version\": 0}")}, {"update.etag", QString("\"x\"")}});
    answer(200, manifestText("1.4.0", 27));
    const UpdateCheckResult r = runTask(checker().check());
    EXPECT_EQ(r.status, UpdateStatus::available);
    // Sending the ETag could bring a 304, which would leave the checker without a readable
    // manifest, so the request goes out without it.
    EXPECT_FALSE(calls_.at(0).etag);
    // An answer without an ETag removes the stored one.
    EXPECT_FALSE(Preferences().contains("update.etag"));
}

TEST_F(UpdateCheckerTest, InvalidManifestKeepsTheStoredOne) {
    answer(200, manifestText("1.4.0", 27), "\"abc\"");
    // Readable JSON, but for another product, so it is the content that is refused.
    answer(200, "{\"schema_version\": 1, \"product\": \"OTHER\"}", "\"def\"");
    runTask(checker().check());
    const UpdateCheckResult r = runTask(checker().check());
    EXPECT_EQ(r.status, UpdateStatus::failed);
    EXPECT_EQ(r.error, "Manifest is for another product.");
    // Manifest and ETag stay together as a pair. With "def" stored beside the old text, a later
    // 304 would confirm a manifest that was never kept.
    EXPECT_EQ(Preferences().text("update.manifest"), manifestText("1.4.0", 27));
    EXPECT_EQ(Preferences().text("update.etag"), "\"abc\"");
}

TEST_F(UpdateCheckerTest, ComparesVersions) {
    struct Case {
        AppVersion installed;
        UpdateStatus status;
    };
    // The build number decides between equal versions: 26 is offered 27. An installed version
    // newer than the manifest counts as up to date, so no downgrade is offered.
    const Case cases[] = {
        {AppVersion(1, 4, 0, 26), UpdateStatus::available},
        {AppVersion(1, 4, 0, 27), UpdateStatus::upToDate},
        {AppVersion(1, 5, 0, 1), UpdateStatus::upToDate},
    };
    for (const Case& c : cases) {
        answer(200, manifestText("1.4.0", 27));
        EXPECT_EQ(runTask(checker(c.installed).check()).status, c.status) << c.installed.label();
    }
}

TEST_F(UpdateCheckerTest, DescribesEachFailure) {
    struct Case {
        std::function<UpdateHttpResponse()> answer;
        std::string text;
    };
    // An HttpError is described by its kind, so words such as "slow" or "refused" do not show. A
    // FormatError passes its own message on, while the other exceptions are reduced to a type
    // name. A redirect is not followed but reported by its status.
    const Case cases[] = {
        {[]() -> UpdateHttpResponse { throw HttpError(HttpFailure::timeout, "slow"); }, "timed out"},
        {[]() -> UpdateHttpResponse {
             throw HttpError(HttpFailure::tls, "tls", 0, HttpPhase::none, QAbstractSocket::SslHandshakeFailedError);
         },
         "TLS error"},
        {[]() -> UpdateHttpResponse {
             throw HttpError(HttpFailure::io, "refused", 0, HttpPhase::none, QAbstractSocket::ConnectionRefusedError);
         },
         "network unavailable"},
        {[]() -> UpdateHttpResponse { throw FormatError("Manifest is too large."); }, "Manifest is too large."},
        {[]() -> UpdateHttpResponse { throw ArgumentError("uri", "must be HTTPS"); }, "ArgumentError"},
        {[]() -> UpdateHttpResponse { throw std::runtime_error("odd"); }, "Exception"},
        {[] {
             return UpdateHttpResponse{302, "", std::nullopt};
         },
         "HTTP 302"},
        {[] {
             return UpdateHttpResponse{500, "", std::nullopt};
         },
         "HTTP 500"},
    };
    for (const Case& c : cases) {
        fail(c.answer);
        const UpdateCheckResult r = runTask(checker().check());
        EXPECT_EQ(r.status, UpdateStatus::failed);
        EXPECT_EQ(r.error, c.text);
        // None of these answers stores a manifest, so there is no earlier one to fall back on in
        // any round.
        EXPECT_FALSE(r.manifest);
    }
}

TEST_F(UpdateCheckerTest, AFetchThatNeverEndsTimesOut) {
    // Declared before the checker, whose fetch holds a reference to it, so it is destroyed after
    // the checker.
    telvor::testing::Stall stall;
    UpdateChecker slow({
        .fetch = [&stall](QUrl, std::optional<std::string>,
                          std::chrono::milliseconds) -> QCoro::Task<UpdateHttpResponse> {
            co_await stall.wait();
            co_return UpdateHttpResponse{200, "", std::nullopt};
        },
        .installedVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion(1, 0, 0, 1); },
        .timeout = std::chrono::milliseconds(100),
    });
    // The scripted fetch ignores the time limit it is given, so it is the checker itself that has
    // to stop waiting after 100 ms.
    const UpdateCheckResult r = runTask(slow.check());
    EXPECT_EQ(r.error, "timed out");
    stall.release();  // while the checker still exists
}

TEST_F(UpdateCheckerTest, InstalledVersionFailureHasNoInstalledVersion) {
    UpdateChecker broken({
        .installedVersion = []() -> QCoro::Task<AppVersion> {
            throw FormatError("Build must be a positive integer.");
            // Never reached, but needed: co_return makes the lambda a coroutine, so the exception
            // travels in the task and does not escape from the call itself.
            co_return AppVersion(0, 0, 0, 0);
        },
    });
    const UpdateCheckResult r = runTask(broken.check());
    EXPECT_EQ(r.status, UpdateStatus::failed);
    // Unlike after a failed fetch, there is no version to report here.
    EXPECT_FALSE(r.installed);
    EXPECT_EQ(r.error, "Build must be a positive integer.");
}

TEST_F(UpdateCheckerTest, DismissStoresTheRelease) {
    runTask(checker().dismiss(UpdateManifest::parse(manifestText("1.4.0", 27))));
    // The release is stored as version+build, so a later build of 1.4.0 has a different text.
    EXPECT_EQ(Preferences().text("update.dismissed"), "1.4.0+27");
    EXPECT_EQ(updateStatusName(UpdateStatus::upToDate), "upToDate");
    EXPECT_EQ(updateStatusName(UpdateStatus::available), "available");
    EXPECT_EQ(updateStatusName(UpdateStatus::failed), "failed");
}

TEST(InstalledVersion, IsTheBuildsVersion) {
    const AppVersion v = runTask(installedAppVersion());
    // The same version+build form as the stored dismissal, put together from the values of the
    // build.
    EXPECT_EQ(v.toString(), std::string(TELVOR_VERSION) + "+" + TELVOR_BUILD_NUMBER);
}

}  // namespace
}  // namespace telvor
