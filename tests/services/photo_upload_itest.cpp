// The photo upload against the HTTPS fixture on the service host's name.
#include "services/photo_upload.h"

#include "support/online_fixture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

using fake::TlsReply;
using testing::runTask;
using E = PhotoUploadErrorValue;

const QString serviceHost = photoUploadEndpoint().host();

// A form that passes every check, so a test can spoil one field at a time. The callsign is in
// lower case and the caption padded, as a person might type them. The default photo of 300000
// bytes is larger than four 64 KiB chunks, so the body goes out in several pieces.
PhotoUploadForm form(QByteArray bytes = QByteArray(300000, '\x07')) {
    return PhotoUploadForm{"dl1abc", " shack ", true, PhotoUploadImage{std::move(bytes), "image/jpeg", false}};
}

PhotoUploadOptions options(testing::OnlineFixture& f, std::string key = "key123") {
    PhotoUploadOptions o;
    o.clientFactory = f.factory();
    // The key is captured by value, because the reader runs after options() has returned. The
    // closure holds it, so the options have to live until the upload is done.
    o.readStreamKey = [key]() -> QCoro::Task<std::string> { co_return key; };
    return o;
}

std::string outcome(const std::function<QUrl()>& call) {
    try {
        return "page " + call().toString().toStdString();
    } catch (const PhotoUploadException& e) {
        // Gives "unauthorized 401" when a status was received and the bare name, such as
        // "timeout", when there was none. The missing number shows that the error did not come
        // from an answer.
        return std::string(PhotoUploadError(e.error()).name()) +
               (e.statusCode() ? " " + std::to_string(*e.statusCode()) : std::string());
    }
}

TEST(PhotoUpload, StreamsTheFormAndReportsProgress) {
    testing::OnlineFixture f(serviceHost, "127.0.0.90");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    TlsReply seeOther = TlsReply::text(303, "");
    // A relative address, which must come back resolved against the service's host.
    seeOther.headers.append(fake::TlsHeader{"Location", "/photos/?id=42"});
    f.server().script("/upload/", seeOther);
    std::vector<double> progress;
    const QUrl page = runTask(uploadPhoto(
        std::make_shared<PhotoUploadCancellation>(), form(), [&](double p) { progress.push_back(p); }, options(f)));
    EXPECT_EQ(page.toString().toStdString(), "https://" + serviceHost.toStdString() + "/photos/?id=42");
    ASSERT_EQ(f.server().requests().size(), 1u);
    const fake::TlsRequest& r = f.server().requests()[0];
    const QByteArray type = r.header("content-type").value_or("");
    ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=telvor-"));
    // The boundary is random for each upload, so it is read back from the header and used to
    // rebuild the body that should have arrived.
    const std::string boundary = type.mid(type.indexOf('=') + 1).toStdString();
    PhotoUploadForm sent = form();
    QByteArray expected;
    for (const QByteArray& p : buildPhotoMultipart(sent, "key123", boundary).parts) expected += p;
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.header("content-length"), QByteArray::number(expected.size()));
    // With a single report, front() and back() would be the same element and could not be both 0.0
    // and 1.0.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
}

TEST(PhotoUpload, MapsEveryAnswer) {
    testing::OnlineFixture f(serviceHost, "127.0.0.91");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    const std::string base = "https://" + serviceHost.toStdString();
    struct Case {
        int status;
        QByteArray location;
        std::string outcome;
    };
    // An absolute Location is returned as it stands, even on another host, a relative one is
    // resolved, and without one the gallery page is used. Among the server errors 507 has a kind
    // of its own; 600, which lies outside the HTTP ranges, counts as unavailable.
    const Case cases[] = {
        {303, "https://elsewhere.example/p", "page https://elsewhere.example/p"},
        {200, "", "page " + base + "/photos/"},
        {201, "/photos/?id=7", "page " + base + "/photos/?id=7"},
        {401, "", "unauthorized 401"},
        {403, "", "unauthorized 403"},
        {404, "", "invalidRequest 404"},
        {413, "", "tooLarge 413"},
        {415, "", "unsupported 415"},
        {429, "", "throttled 429"},
        {500, "", "unavailable 500"},
        {502, "", "unavailable 502"},
        {507, "", "storageFull 507"},
        {600, "", "unavailable 600"},
    };
    for (const Case& c : cases) {
        TlsReply reply = TlsReply::text(c.status, "");
        // An empty location stands for no header at all, not for a header without a value.
        if (!c.location.isEmpty()) reply.headers.append(fake::TlsHeader{"Location", c.location});
        f.server().script("/upload/", reply);
        EXPECT_EQ(outcome([&] {
                      return runTask(uploadPhoto(std::make_shared<PhotoUploadCancellation>(), form(), {}, options(f)));
                  }),
                  c.outcome)
            << c.status;
    }
}

TEST(PhotoUpload, RefusesBeforeContactingTheService) {
    testing::OnlineFixture f(serviceHost, "127.0.0.92");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    const auto run = [&](PhotoUploadForm fm, std::string key = "key123") {
        return outcome(
            [&] { return runTask(uploadPhoto(std::make_shared<PhotoUploadCancellation>(), fm, {}, options(f, key))); });
    };
    PhotoUploadForm caption = form();
    // The text has 242 characters, but 240 after trimming, so it passes: the limit applies to the
    // trimmed caption. The 241 letters further down are one too many.
    caption.caption = " " + std::string(240, 'c') + " ";
    f.server().script("/upload/", TlsReply::text(201, ""));
    EXPECT_EQ(run(caption), "page https://" + serviceHost.toStdString() + "/photos/");
    caption.caption = std::string(241, 'c');
    EXPECT_EQ(run(caption), "invalidRequest");
    PhotoUploadForm noConsent = form();
    noConsent.consent = false;
    EXPECT_EQ(run(noConsent), "invalidRequest");
    PhotoUploadForm badCall = form();
    badCall.callsign = "DL1 ABC";
    EXPECT_EQ(run(badCall), "invalidRequest");
    // A key made of spaces only counts as no key.
    EXPECT_EQ(run(form(), "  "), "missingKey");
    // The photo alone is exactly at the limit, and the form fields around it push the body over.
    EXPECT_EQ(run(form(QByteArray(maxPhotoBytes, 'x'))), "tooLarge") << "the whole body counts";
    // Six uploads were tried, but only the one with the 240-character caption reached the server.
    EXPECT_EQ(f.server().requests().size(), 1u);
}

TEST(PhotoUpload, CancellingDuringTheTransfer) {
    testing::OnlineFixture f(serviceHost, "127.0.0.93");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    f.server().script("/upload/", TlsReply::text(201, ""));
    auto cancellation = std::make_shared<PhotoUploadCancellation>();
    EXPECT_EQ(outcome([&] {
                  return runTask(uploadPhoto(
                      cancellation, form(QByteArray(4000000, 'y')),
                      [&](double p) {
                          // The first report is 0.0, so waiting for more than that puts the cancel
                          // inside the transfer. The photo of 4000000 bytes fills over 61 chunks
                          // of 64 KiB, which leaves plenty still to send.
                          if (p > 0) cancellation->cancel();
                      },
                      options(f)));
              }),
              "cancelled");
    auto early = std::make_shared<PhotoUploadCancellation>();
    // Cancelled before the upload starts, which must give the same result as a cancel on the way.
    early->cancel();
    EXPECT_EQ(outcome([&] { return runTask(uploadPhoto(early, form(), {}, options(f))); }), "cancelled");
}

TEST(PhotoUpload, AServiceThatNeverAnswersTimesOut) {
    testing::OnlineFixture f(serviceHost, "127.0.0.94");
    if (!f.ok()) GTEST_SKIP() << f.problem().toStdString();
    TlsReply stall;
    stall.stall = true;
    f.server().script("/upload/", stall);
    PhotoUploadOptions o = options(f);
    // A short limit keeps the test quick, as the stalled server lets it run out in full.
    o.stepLimit = std::chrono::milliseconds(600);
    EXPECT_EQ(outcome([&] { return runTask(uploadPhoto(std::make_shared<PhotoUploadCancellation>(), form(), {}, o)); }),
              "timeout");
    // A refused connection is told apart from a silent server: it fails as unavailable and does
    // not end in a timeout.
    o.clientFactory = f.refusedFactory("127.0.0.95");
    EXPECT_EQ(outcome([&] { return runTask(uploadPhoto(std::make_shared<PhotoUploadCancellation>(), form(), {}, o)); }),
              "unavailable");
}

}  // namespace
}  // namespace telvor
