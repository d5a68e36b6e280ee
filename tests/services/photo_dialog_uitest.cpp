// The photo dialog driven as a person would, with scripted picking, preparing and uploading.
#include "services/photo_upload_dialog.h"

#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::findNamed;
using testing::saveScreenshot;
using testing::waitUntil;

// Stands in for what the dialog asks of the outside. The two gates hold the key lookup and the
// upload open until a test resolves them, so the states in between can be looked at. nextPick_,
// uploadError_ and page_ feed the next answers; forms_, progress_ and opened_ record what the
// dialog handed over. The callbacks capture this, so a dialog must not outlive the fixture, which
// holds as the dialogs are locals of the test bodies.
class PhotoDialogTest : public ::testing::Test {
protected:
    // The callbacks read the fixture's members when they run, not when they are built, so a test
    // may set nextPick_ or uploadError_ long after the dialog was created.
    PhotoUploadDialogActions actions(bool hasKey = true) {
        PhotoUploadDialogActions a;
        a.hasStreamKey = [this, hasKey]() -> QCoro::Task<bool> {
            // The local share keeps the promise alive in the coroutine's frame while it is
            // suspended.
            auto gate = keyGate_;
            co_await gate->result();
            co_return hasKey;
        };
        // Copies: QCoro moves what a coroutine returns out of an lvalue, which would empty the fixture's values.
        a.pick = [this](QWidget*) -> QCoro::Task<std::optional<QByteArray>> {
            auto pick = nextPick_;
            co_return pick;
        };
        // Nothing is really shrunk: the bytes pass through and their number alone sets the resized
        // flag, so 3355443 bytes count as resized and 1000 do not.
        a.prepare = [](QByteArray bytes) -> QCoro::Task<PhotoUploadImage> {
            if (bytes.startsWith("GIF")) throw PhotoUploadException(PhotoUploadErrorValue::unsupported);
            co_return PhotoUploadImage{bytes, "image/jpeg", bytes.size() > 3000000};
        };
        // Records first and waits second, so a test can read forms_ and call progress_ while the
        // upload hangs at the gate. Cancellation is looked at only once the gate opens and comes
        // before uploadError_, so a cancelled upload ends as cancelled even if an error is set.
        a.upload = [this](std::shared_ptr<PhotoUploadCancellation> c, PhotoUploadForm form,
                          std::function<void(double)> progress) -> QCoro::Task<QUrl> {
            forms_.push_back(form);
            progress_ = progress;
            auto gate = uploadGate_;
            co_await gate->result();
            if (c->isCancelled()) throw PhotoUploadException(PhotoUploadErrorValue::cancelled);
            // A null uploadError_ means that the upload succeeds with page_.
            if (uploadError_) std::rethrow_exception(uploadError_);
            auto page = page_;
            co_return page;
        };
        a.open = [this](const QUrl& url) { opened_.push_back(url); };
        return a;
    }
    std::shared_ptr<SharedPromise<>> keyGate_ = std::make_shared<SharedPromise<>>();
    std::shared_ptr<SharedPromise<>> uploadGate_ = std::make_shared<SharedPromise<>>();
    std::optional<QByteArray> nextPick_;
    std::vector<PhotoUploadForm> forms_;
    std::function<void(double)> progress_;
    std::exception_ptr uploadError_;
    QUrl page_ = QUrl("https://elsewhere.example/p");
    std::vector<QUrl> opened_;
};

// One whole session in order: each step builds on the state that the one before it left in the
// dialog.
TEST_F(PhotoDialogTest, ChoosesChecksUploadsAndLinksToTheGallery) {
    PhotoUploadDialog dialog(" dl1abc ", actions());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* send = findNamed<QPushButton>(&dialog, "photo-send");
    // keyGate_ is still closed, so the lookup has no answer yet and the warning must not flash up
    // for someone who does have a key.
    EXPECT_FALSE(findNamed<QWidget>(&dialog, "photo-missing-key")->isVisible()) << "not known yet";
    EXPECT_FALSE(send->isEnabled());
    keyGate_->resolve();
    // Lets the event loop resume the waiting lookup. With a key present no warning appears, so
    // there is no visible change to wait for.
    testing::spinFor(std::chrono::milliseconds(20));
    auto* callsign = findNamed<QLineEdit>(&dialog, "photo-callsign");
    EXPECT_EQ(callsign->text(), "DL1ABC");

    // Without a photo the box is there, outlined, with its glyph, level with the button beside it.
    const QImage empty = saveScreenshot(&dialog, "photo-empty");
    auto* preview = findNamed<QLabel>(&dialog, "photo-preview");
    auto* pick = findNamed<QPushButton>(&dialog, "photo-pick");
    EXPECT_EQ(preview->size(), QSize(88, 88));
    EXPECT_EQ(preview->mapTo(&dialog, QPoint(0, 0)).y(), pick->mapTo(&dialog, QPoint(0, 0)).y());
    // The left edge at half height: the box is 88 px tall, so y 44 lands on the side of the
    // outline, well away from the corners.
    const QPoint edge = preview->mapTo(&dialog, QPoint(0, 44));
    EXPECT_GE(testing::contrast(empty.pixelColor(edge), stationColors().background), 3) << "the box's outline";
    EXPECT_EQ(preview->accessibleName(), "No photo chosen");
    // The space between the preview's bottom edge and the label's top edge, both in dialog
    // coordinates. With the preview at y 60 its bottom is at 148, and a label at 160 would give
    // 12.
    const int below = findNamed<QWidget>(&dialog, "photo-callsign-label")->mapTo(&dialog, QPoint(0, 0)).y() -
                      preview->mapTo(&dialog, QPoint(0, preview->height())).y();
    EXPECT_LT(below, 24) << "the callsign follows the photo row without a gap";
    EXPECT_FALSE(preview->pixmap().isNull()) << "the photo glyph";

    callsign->clear();
    // The letters are turned to upper case while the space stays in the field, so the person sees
    // the character that the error is about.
    QTest::keyClicks(callsign, "dl1 abc");
    EXPECT_EQ(callsign->text(), "DL1 ABC");
    EXPECT_EQ(findNamed<QLabel>(&dialog, "photo-callsign-error")->text(), "Use only letters, digits and /.");
    callsign->clear();
    // These are 17 letters, a to q, so the q is the one that is dropped.
    QTest::keyClicks(callsign, "abcdefghijklmnopq");
    EXPECT_EQ(callsign->text(), "ABCDEFGHIJKLMNOP") << "a seventeenth character is refused";
    callsign->clear();
    QTest::keyClicks(callsign, "dl1abc");
    EXPECT_FALSE(findNamed<QLabel>(&dialog, "photo-callsign-error")->isVisible());

    // Divided by 1048576 this is 3.2, while a decimal megabyte would give 3.4. It is also over the
    // 3000000 bytes from which the scripted prepare sets the resized flag.
    nextPick_ = QByteArray(3355443, 'j');
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-pick"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return findNamed<QLabel>(&dialog, "photo-size")->isVisible(); }));
    EXPECT_EQ(findNamed<QLabel>(&dialog, "photo-size")->text(), "3.2 MB (resized)");
    EXPECT_EQ(findNamed<QPushButton>(&dialog, "photo-pick")->text(), "Change photo");
    // The prefix makes the scripted prepare throw unsupported, which leads the dialog into its
    // error path.
    nextPick_ = QByteArray("GIF89a");
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-pick"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return findNamed<QLabel>(&dialog, "photo-error")->isVisible(); }));
    EXPECT_EQ(findNamed<QLabel>(&dialog, "photo-error")->text(),
              "This image could not be read. Choose a JPEG, PNG, WebP or HEIC photo.");
    EXPECT_EQ(findNamed<QLabel>(&dialog, "photo-size")->text(), "3.2 MB (resized)") << "the earlier photo stays";

    EXPECT_FALSE(send->isEnabled()) << "no consent yet";
    auto* consent = findNamed<QCheckBox>(&dialog, "photo-consent");
    // Clicks near the left end, where the indicator is: a QCheckBox reacts to its indicator and
    // label, and the middle of a wide box may lie beyond both.
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    EXPECT_TRUE(send->isEnabled());
    saveScreenshot(&dialog, "photo-form");
    QTest::mouseClick(send, Qt::LeftButton);
    // Only the scripted upload fills progress_, so a callable one means that the upload has
    // started and now waits at uploadGate_.
    ASSERT_TRUE(waitUntil([&] { return bool(progress_); }));
    EXPECT_EQ(send->text(), "Uploading...");
    EXPECT_EQ(findNamed<QPushButton>(&dialog, "photo-cancel")->text(), "Cancel upload");
    EXPECT_FALSE(callsign->isEnabled());
    progress_(0.5);
    // The bar counts in thousandths, so 0.5 becomes 500, while assistive technology is told a
    // percentage.
    EXPECT_EQ(findNamed<QProgressBar>(&dialog, "photo-progress")->value(), 500);
    EXPECT_EQ(findNamed<QProgressBar>(&dialog, "photo-progress")->accessibleDescription(), "50 percent");
    saveScreenshot(&dialog, "photo-uploading");
    ASSERT_EQ(forms_.size(), 1u);
    EXPECT_EQ(forms_[0].callsign, "DL1ABC");
    EXPECT_TRUE(forms_[0].consent);

    uploadGate_->resolve();
    ASSERT_TRUE(waitUntil([&] { return dialog.windowTitle() == "Photo uploaded"; }));
    saveScreenshot(&dialog, "photo-uploaded");
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-view"), Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], photoGalleryUrl()) << "a page on another host opens the gallery instead";
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-done"), Qt::LeftButton);
    EXPECT_EQ(dialog.answer(), PhotoUploadDialogResult::uploaded);
}

// A real photo is decoded and shrunk for its preview once: typing, progress reports and redraws show the same
// picture (the same pixmap), never a new decode of the whole photo.
TEST_F(PhotoDialogTest, ThePreviewIsMadeOncePerPhoto) {
    // Far larger than the box and not square, so the preview has to be both shrunk and cropped.
    QImage photo(2560, 1920, QImage::Format_RGB32);
    photo.fill(QColor(200, 40, 40));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "JPEG"));
    PhotoUploadDialog dialog("DL1ABC", actions());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    keyGate_->resolve();
    // The scripted prepare hands these bytes on unchanged, so the dialog has a real JPEG to decode
    // here.
    nextPick_ = jpeg;
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-pick"), Qt::LeftButton);
    auto* preview = findNamed<QLabel>(&dialog, "photo-preview");
    // The box shows a placeholder picture until the photo is in.
    ASSERT_TRUE(waitUntil([&] { return preview->accessibleName() == "Chosen photo"; }));
    // Cropped to fill the inside of the box's 1 px border.
    EXPECT_EQ(preview->pixmap().size(), preview->size() - QSize(2, 2));
    // The middle of the 86 px picture. JPEG is lossy, so the red of 200 is held against a floor
    // and not compared exactly.
    EXPECT_GT(preview->pixmap().toImage().pixelColor(43, 43).red(), 150);
    // Copies of a QPixmap share their cacheKey(), while a newly made one gets another. An equal
    // key later on therefore means the same picture, not a fresh one with equal pixels.
    const qint64 made = preview->pixmap().cacheKey();
    auto* callsign = findNamed<QLineEdit>(&dialog, "photo-callsign");
    // The field opens focused with its text selected: go to its end first, as a person would.
    QTest::keyClick(callsign, Qt::Key_End);
    QTest::keyClicks(callsign, "/P");
    EXPECT_EQ(callsign->text(), "DL1ABC/P");
    auto* consent = findNamed<QCheckBox>(&dialog, "photo-consent");
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    auto* send = findNamed<QPushButton>(&dialog, "photo-send");
    ASSERT_TRUE(waitUntil([&] { return send->isEnabled(); }));
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bool(progress_); }));
    for (double done : {0.25, 0.5, 0.75}) progress_(done);
    EXPECT_EQ(preview->pixmap().cacheKey(), made) << "the preview was made again";
    uploadGate_->resolve();
}

TEST_F(PhotoDialogTest, CancellingAndAMissingKey) {
    keyGate_->resolve();
    PhotoUploadDialog dialog("DL1ABC", actions());
    dialog.show();
    nextPick_ = QByteArray(1000, 'j');
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-pick"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return findNamed<QLabel>(&dialog, "photo-size")->isVisible(); }));
    auto* consent = findNamed<QCheckBox>(&dialog, "photo-consent");
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-send"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog.isUploading(); }));
    // The form must be back at once, although the scripted upload still waits at its gate: the
    // checks below run without waiting.
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-cancel"), Qt::LeftButton);
    EXPECT_EQ(findNamed<QLabel>(&dialog, "photo-error")->text(), "Upload cancelled.");
    EXPECT_TRUE(findNamed<QLineEdit>(&dialog, "photo-callsign")->isEnabled());
    // Only now does the cancelled upload end, by throwing. That late ending must not disturb a
    // dialog that has already reported the cancel.
    uploadGate_->resolve();
    testing::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(findNamed<QLabel>(&dialog, "photo-error")->text(), "Upload cancelled.");

    // The key lookup answered true, so here it is the upload that reports the missing key.
    // uploadGate_ is already resolved, so the second attempt runs through to this error without
    // stopping.
    uploadError_ = std::make_exception_ptr(PhotoUploadException(PhotoUploadErrorValue::missingKey));
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-send"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return findNamed<QWidget>(&dialog, "photo-missing-key")->isVisible(); }));
    EXPECT_FALSE(findNamed<QPushButton>(&dialog, "photo-send")->isEnabled());
    saveScreenshot(&dialog, "photo-missing-key");
    QTest::mouseClick(findNamed<QPushButton>(&dialog, "photo-open-stream-key"), Qt::LeftButton);
    EXPECT_EQ(dialog.answer(), PhotoUploadDialogResult::openStreamKey);
}

}  // namespace
}  // namespace telvor
