// The manifest fetch and the installer download against the local HTTPS fixture on port 443, reached by
// the update server's own name through the client factory.
#include "services/update_checker.h"
#include "services/windows_update.h"

#include "core/errors.h"
#include "core/preferences.h"
#include "support/online_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/update_manifests.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using fake::TlsReply;
using testing::OnlineFixture;
using testing::runTask;

const QString updateHost = QString::fromStdString(updateServerHost());

// What a call raised, as one comparable text.
template <typename F>
std::string failureOf(F&& call) {
    // Each failure becomes a kind, with the message where one is compared, so that a table can
    // check it with ==. std::exception comes last because handlers are tried in order and it would
    // take any type derived from it first. A call that throws nothing gives "ok".
    try {
        call();
    } catch (const FormatError& e) {
        return "format: " + e.message();
    } catch (const ArgumentError& e) {
        return "argument " + e.name() + ": " + e.message();
    } catch (const HttpError& e) {
        switch (e.kind()) {
            case HttpFailure::timeout: return "timeout";
            case HttpFailure::io: return "io";
            case HttpFailure::tls: return "tls";
            case HttpFailure::status: return "status: " + e.message();
            case HttpFailure::invalidReply: return "invalid: " + e.message();
            case HttpFailure::cancelled: return "cancelled";
        }
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "ok";
}

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave just the helper, and the test would go on without a server.
#define REQUIRE_FIXTURE(f) \
    if (!(f).ok()) GTEST_SKIP() << (f).problem().toStdString()

TEST(ManifestFetch, SendsTheConditionalRequestAndReadsTheAnswer) {
    OnlineFixture f(updateHost, "127.0.0.61");
    REQUIRE_FIXTURE(f);
    TlsReply ok = TlsReply::text(200, QByteArray::fromStdString(testing::manifestText()), "application/json");
    ok.headers.append(fake::TlsHeader{"ETag", "\"v27\""});
    // The 304 is given for exactly this tag, quotes included, so the second answer shows that the
    // tag came back unchanged.
    f.server().handle("/telvor/latest.json", [ok](const fake::TlsRequest& r) {
        if (r.header("if-none-match") == "\"v27\"") return TlsReply::text(304, "");
        return ok;
    });
    const UpdateHttpResponse first =
        runTask(fetchUpdateManifest(updateManifestUrl(), std::nullopt, std::chrono::seconds(5), f.factory()));
    EXPECT_EQ(first.statusCode, 200);
    EXPECT_EQ(first.body, testing::manifestText());
    EXPECT_EQ(first.etag, "\"v27\"");
    const UpdateHttpResponse second =
        runTask(fetchUpdateManifest(updateManifestUrl(), std::string("\"v27\""), std::chrono::seconds(5), f.factory()));
    EXPECT_EQ(second.statusCode, 304);

    // ASSERT instead of EXPECT, since the lines below index the first two requests.
    ASSERT_EQ(f.server().requests().size(), 2u);
    const fake::TlsRequest& r = f.server().requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("user-agent"), "TELVOR update check");
    EXPECT_EQ(r.header("host"), updateHost.toUtf8());
    EXPECT_FALSE(r.header("if-none-match"));
    EXPECT_EQ(f.server().requests()[1].header("if-none-match"), "\"v27\"");
}

TEST(ManifestFetch, HandlesEachAnswer) {
    OnlineFixture f(updateHost, "127.0.0.62");
    REQUIRE_FIXTURE(f);
    struct Case {
        const char* what;
        TlsReply reply;
        std::string outcome;
    };
    // Three bytes per chunk cut the 8-byte body into several pieces, which the fetch has to join
    // again.
    TlsReply chunked = TlsReply::text(200, "{\"a\": 1}");
    chunked.chunked = true;
    chunked.chunkSize = 3;
    TlsReply late = TlsReply::text(200, "{}");
    // The delay is about twice the 700 ms that the fetch below is given.
    late.delay = std::chrono::milliseconds(1500);
    // One redirect has a relative target and the next an absolute one on the same host. Both must
    // come back as plain status codes.
    TlsReply moved = TlsReply::text(301, "");
    moved.headers.append(fake::TlsHeader{"Location", "/telvor/elsewhere.json"});
    TlsReply found = TlsReply::text(302, "");
    found.headers.append(fake::TlsHeader{"Location", "https://" + updateHost.toUtf8() + "/telvor/elsewhere.json"});
    // A body of 65536 bytes is still accepted and one byte more is an error. In the third row 0xC3
    // opens a two-byte UTF-8 sequence that 0x28 cannot continue. Statuses such as 301 or 500 do
    // not throw at this level: they are returned for the caller to judge.
    const Case cases[] = {
        {"exactly 65536", TlsReply::text(200, QByteArray(65536, 'x')), "200"},
        {"65537", TlsReply::text(200, QByteArray(65537, 'x')), "format: Manifest is too large."},
        {"not UTF-8", TlsReply::text(200, "{\"a\": \"\xC3\x28\"}"), "format: Manifest is not valid UTF-8."},
        {"chunked", chunked, "200"},
        {"301", moved, "301"},
        {"302", found, "302"},
        {"500", TlsReply::text(500, "oops"), "500"},
        {"too late", late, "timeout"},
    };
    for (const Case& c : cases) {
        f.server().script("/telvor/latest.json", c.reply);
        std::string outcome = failureOf([&] {
            const UpdateHttpResponse r = runTask(
                fetchUpdateManifest(updateManifestUrl(), std::nullopt, std::chrono::milliseconds(700), f.factory()));
            // A fetch that returns is turned into an exception too, so that both outcomes leave
            // failureOf() as text. Status 200 becomes "other: 200", and cutting seven characters
            // below leaves "200".
            throw std::runtime_error(std::to_string(r.statusCode));
        });
        if (outcome.rfind("other: ", 0) == 0) outcome = outcome.substr(7);
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
    EXPECT_EQ(f.server().requestCount("/telvor/elsewhere.json"), 0) << "no redirect is followed";
}

TEST(ManifestFetch, TellsConnectionFailuresApart) {
    OnlineFixture f(updateHost, "127.0.0.63");
    REQUIRE_FIXTURE(f);
    f.server().script("/telvor/latest.json", TlsReply::text(200, "{}"));
    const auto fetchWith = [](HttpClientFactory factory) {
        return failureOf(
            [&] { runTask(fetchUpdateManifest(updateManifestUrl(), std::nullopt, std::chrono::seconds(3), factory)); });
    };
    EXPECT_EQ(fetchWith(f.untrustingFactory()), "tls");
    EXPECT_EQ(fetchWith(f.refusedFactory("127.0.0.64")), "io");
    EXPECT_EQ(failureOf([&] {
                  runTask(fetchUpdateManifest(QUrl("http://" + updateHost + "/telvor/latest.json"), std::nullopt,
                                              std::chrono::seconds(3), f.factory()));
              }),
              "argument uri: must be HTTPS");
    // Only the update server's name is mapped: any other host cannot be reached at all.
    EXPECT_EQ(fetchWith(testing::fixtureClientFactory("other.example", f.address(), QSslConfiguration())), "io");
    // None of the attempts above may get as far as an HTTP request, including the plain HTTP
    // address, which is refused as an argument.
    EXPECT_EQ(f.server().requests().size(), 0u);
}

TEST(UpdateCheckOnline, ChecksAgainstTheServer) {
    OnlineFixture f(updateHost, "127.0.0.65");
    REQUIRE_FIXTURE(f);
    QTemporaryDir prefs;
    const ScopedPreferencesFile prefsFile(prefs.filePath("prefs.json"));
    TlsReply ok = TlsReply::text(200, QByteArray::fromStdString(testing::manifestText("1.4.0", 27)));
    ok.headers.append(fake::TlsHeader{"ETag", "\"e\""});
    f.server().handle("/telvor/latest.json", [ok](const fake::TlsRequest& r) {
        return r.header("if-none-match") ? TlsReply::text(304, "") : ok;
    });
    // Each call builds a new checker. The factory is captured by value because the parameter is
    // gone by the time the fetch runs. In the statements below the checker is a temporary that
    // lives until the full expression ends, and so until runTask() has returned; storing the task
    // from check() and running it later would lose that.
    const auto checker = [&](HttpClientFactory factory) {
        return UpdateChecker({
            .fetch =
                [factory](QUrl address, std::optional<std::string> etag, std::chrono::milliseconds timeout) {
                    return fetchUpdateManifest(std::move(address), std::move(etag), timeout, factory);
                },
            .installedVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion(1, 3, 0, 1); },
            .timeout = std::chrono::seconds(3),
        });
    };
    EXPECT_EQ(runTask(checker(f.factory()).check()).status, UpdateStatus::available);
    // This is a new checker object, yet it sends the tag and gets a result from a 304 without a
    // body. Both must therefore come from state kept outside the first object.
    EXPECT_EQ(runTask(checker(f.factory()).check()).status, UpdateStatus::available) << "from the 304";
    EXPECT_EQ(f.server().requests().back().header("if-none-match"), "\"e\"");
    EXPECT_EQ(runTask(checker(f.untrustingFactory()).check()).error, "TLS error");
    EXPECT_EQ(runTask(checker(f.refusedFactory("127.0.0.66")).check()).error, "network unavailable");
}

// The asset describes bytes_ exactly and staging goes into a temporary root, so a test can break
// one thing at a time: the reply, the asset or the client factory. stagingEmpty() then tells
// whether a failed download cleaned up after itself.
class InstallerDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(staging_.isValid());
        bytes_ = QByteArray(300000, '\0');
        // i * 7 alone would repeat every 256 bytes, and i / 251 shifts the pattern. Byte 0 is 0,
        // while byte 256 is 1792 + 1 = 1793, which is 1 modulo 256, so a block written twice
        // differs from the block that belongs there.
        for (qsizetype i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(i * 7 + i / 251);
        asset_.url = WindowsUpdateAsset::expectedUrl("v1.4.0", "x64");
        asset_.sha256 = QCryptographicHash::hash(bytes_, QCryptographicHash::Sha256).toHex().toStdString();
        asset_.size = bytes_.size();
    }
    QByteArray path() const { return asset_.url.path().toUtf8(); }
    WindowsUpdateDownloadOptions options(OnlineFixture& f,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        WindowsUpdateDownloadOptions o;
        o.clientFactory = f.factory();
        o.stagingRoot = staging_.path();
        o.timeout = timeout;
        return o;
    }
    bool stagingEmpty() const {
        return QDir(staging_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty();
    }

    QTemporaryDir staging_;
    QByteArray bytes_;
    WindowsUpdateAsset asset_;
};

TEST_F(InstallerDownload, WritesAVerifiedInstallerIntoAPrivateFolder) {
    OnlineFixture f(updateHost, "127.0.0.67");
    REQUIRE_FIXTURE(f);
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength);
        TlsReply reply = TlsReply::text(200, bytes_, "application/octet-stream");
        // Without a stated length the end of the body shows only in the end of the stream, and the
        // result must be the same.
        reply.noLength = !withLength;
        f.server().script(path(), reply);
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        const QString file = runTask(downloadWindowsUpdate(
            asset_, [&](std::int64_t got, std::int64_t of) { progress.emplace_back(got, of); }, options(f)));
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), bytes_);
        EXPECT_EQ(QFileInfo(file).fileName(), "setup");
        // In Qt's permission bits the low byte holds the group (0x70) and others (0x07), so zero
        // means that neither has access.
        EXPECT_EQ(QFileInfo(QFileInfo(file).path()).permissions() & 0x00FF, 0) << "the staging folder is private";
        EXPECT_TRUE(QFileInfo(file).path().startsWith(staging_.path()));
        ASSERT_FALSE(progress.empty());
        // The last report is (300000, 300000), also in the round where the reply states no length,
        // so the total cannot depend on that header.
        EXPECT_EQ(progress.back(), std::make_pair(asset_.size, asset_.size));
        for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
        // After a success the folder stays for the caller, so the test removes it itself.
        QDir(QFileInfo(file).path()).removeRecursively();
    }
}

TEST_F(InstallerDownload, EachFailureLeavesNothingBehind) {
    OnlineFixture f(updateHost, "127.0.0.68");
    REQUIRE_FIXTURE(f);
    struct Case {
        const char* what;
        TlsReply reply;
        std::string outcome;
    };
    const auto reply = [&](QByteArray body) {
        return TlsReply::text(200, std::move(body), "application/octet-stream");
    };
    TlsReply wrongLength = reply(bytes_);
    // The reply claims 299999 bytes for a release of 300000, so the stated length already gives
    // the mismatch away.
    wrongLength.contentLength = bytes_.size() - 1;
    TlsReply tooMany = reply(bytes_ + "x");
    // With no length stated, the excess shows only when byte 300001 arrives.
    tooMany.noLength = true;
    TlsReply tooManyChunked = reply(bytes_ + "x");
    tooManyChunked.chunked = true;
    // The body ends in the regular way after 1000 of 300000 bytes, so the loss has to be found by
    // counting.
    TlsReply cutShort = reply(bytes_.left(1000));
    cutShort.noLength = true;
    QByteArray other = bytes_;
    // Flipping the lowest bit turns byte 5 from 35 into 34. The size stays right, so only the
    // digest can tell.
    other[5] = static_cast<char>(other[5] ^ 1);
    TlsReply redirect = TlsReply::text(302, "");
    redirect.headers.append(fake::TlsHeader{"Location", "/elsewhere"});
    TlsReply stall = reply(bytes_);
    // The body stops after 1000 bytes without ending, which leaves the 1500 ms limit to end the
    // download.
    stall.stallAfter = 1000;
    const Case cases[] = {
        {"wrong length", wrongLength, "format: Installer download size does not match the release."},
        {"one byte too many", tooMany, "format: Installer download exceeds the release size."},
        {"one byte too many, chunked", tooManyChunked, "format: Installer download exceeds the release size."},
        {"cut short", cutShort, "format: Installer download was incomplete."},
        {"wrong bytes", reply(other), "format: Installer integrity check failed. Nothing was installed."},
        {"302", redirect, "status: Installer download returned HTTP 302."},
        {"404", TlsReply::text(404, "gone"), "status: Installer download returned HTTP 404."},
        {"stall mid-body", stall, "timeout"},
    };
    for (const Case& c : cases) {
        f.server().script(path(), c.reply);
        // Keeps the highest progress value, which must stay within the release size even when the
        // server sends one byte more.
        std::int64_t most = 0;
        EXPECT_EQ(failureOf([&] {
                      runTask(downloadWindowsUpdate(
                          asset_, [&](std::int64_t got, std::int64_t) { most = std::max(most, got); },
                          options(f, std::chrono::milliseconds(1500))));
                  }),
                  c.outcome)
            << c.what;
        EXPECT_LE(most, asset_.size) << c.what;
        EXPECT_TRUE(stagingEmpty()) << c.what;
    }
    EXPECT_EQ(f.server().requestCount("/elsewhere"), 0);

    WindowsUpdateDownloadOptions o = options(f);
    o.clientFactory = f.untrustingFactory();
    EXPECT_EQ(failureOf([&] { runTask(downloadWindowsUpdate(asset_, {}, o)); }), "tls");
    o.clientFactory = f.refusedFactory("127.0.0.69");
    EXPECT_EQ(failureOf([&] { runTask(downloadWindowsUpdate(asset_, {}, o)); }), "io");
    EXPECT_TRUE(stagingEmpty());
}

TEST_F(InstallerDownload, RefusesAnAssetOffTheUpdateServer) {
    OnlineFixture f(updateHost, "127.0.0.70");
    REQUIRE_FIXTURE(f);
    const auto broken = [&](std::function<void(WindowsUpdateAsset&)> change) {
        // Each call changes one field of a copy, so a refusal can be put down to that field alone.
        WindowsUpdateAsset a = asset_;
        change(a);
        return failureOf([&] { runTask(downloadWindowsUpdate(a, {}, options(f))); });
    };
    const std::string invalid = "format: Windows installer metadata is invalid.";
    EXPECT_EQ(broken([](auto& a) { a.url = QUrl("https://example.org/setup"); }), invalid);
    EXPECT_EQ(broken([](auto& a) { a.url.setScheme("http"); }), invalid);
    // Port 443 is the HTTPS default, yet writing it out is refused: the address must have the
    // expected form, not merely lead to the same server.
    EXPECT_EQ(broken([](auto& a) { a.url.setPort(443); }), invalid);
    EXPECT_EQ(broken([](auto& a) { a.url.setUserName("me"); }), invalid);
    EXPECT_EQ(broken([](auto& a) { a.size = 0; }), invalid);
    EXPECT_EQ(broken([](auto& a) { a.size = WindowsUpdateAsset::maxInstallerSize + 1; }), invalid);
    // 64 characters are the right length for a SHA-256 in hex, but "G" is not a hex digit.
    EXPECT_EQ(broken([](auto& a) { a.sha256 = std::string(64, 'G'); }), invalid);
    EXPECT_TRUE(stagingEmpty());
    EXPECT_EQ(f.server().requests().size(), 0u);
}

TEST_F(InstallerDownload, CancellingAbortsTheTransfer) {
    OnlineFixture f(updateHost, "127.0.0.71");
    REQUIRE_FIXTURE(f);
    TlsReply stall = TlsReply::text(200, bytes_, "application/octet-stream");
    // The server stops after 5000 of the 300000 bytes, so the transfer is still unfinished when
    // the first progress report cancels it.
    stall.stallAfter = 5000;
    f.server().script(path(), stall);
    WindowsUpdateDownloadOptions o = options(f);
    const std::string outcome = failureOf([&] {
        runTask(downloadWindowsUpdate(
            asset_, [&](std::int64_t, std::int64_t) { o.cancel.cancel(); }, o));
    });
    EXPECT_NE(outcome, "ok");
    EXPECT_TRUE(stagingEmpty());
}

}  // namespace
}  // namespace telvor
