// The window picker driven as a person would, against a scripted backend whose listings, thumbnails and
// preparations complete when the test says: loading, cells, pictures one by one, refreshes that overtake,
// failures, choosing (a minimized window too), pick by click, Cancel and Escape.
#include "media/window_picker.h"

#include "core/errors.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <deque>
#include <set>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// What the dialog asks for, answered by the test through the promises.
struct Backend {
    // A deque keeps references to its elements valid while emplace_back adds more, so a promise
    // handed out by listing() can still be used after later calls have lengthened the queue.
    std::deque<SharedPromise<std::vector<CaptureWindow>>> listings;
    std::deque<SharedPromise<std::map<qint64, WindowThumbnail>>> batches;
    std::set<qint64> minimized;
    // Holds only preparations that ran to their end. One that fails through prepareFails leaves no
    // entry.
    std::vector<qint64> prepared;
    bool prepareFails = false;
    // Counts the calls and also gives the next call its index: the first listing waits on
    // listing(0), the second on listing(1). Dialogs that share this backend share the count, so a
    // second dialog in a test starts at index 1.
    int listCalls = 0;
    int thumbnailCalls = 0;

    // Makes promises up to the index on demand, so it doesn't matter whether the test or the
    // dialog comes first: both get the same promise. On an empty queue, listing(2) makes three.
    SharedPromise<std::vector<CaptureWindow>>& listing(int index) {
        while (int(listings.size()) <= index) listings.emplace_back();
        return listings[size_t(index)];
    }
    SharedPromise<std::map<qint64, WindowThumbnail>>& batch(int index) {
        while (int(batches.size()) <= index) batches.emplace_back();
        return batches[size_t(index)];
    }
    // What the test left unanswered ends empty, so no refresh waits on it after the test.
    ~Backend() {
        // Runs over the whole queue, including promises the test has already settled, so it relies
        // on resolve() being accepted a second time.
        for (auto& pending : listings) pending.resolve();
        for (auto& pending : batches) pending.resolve();
    }
};

// Free coroutines whose parameters live in their frames (a lambda object may be gone when they resume);
// plain pointers only, as failures leave them after a wait.
QCoro::Task<std::vector<CaptureWindow>> listFrom(Backend* backend) {
    // The index is taken and counted before the wait, so overlapping calls wait on different
    // promises. After the wait only the local result is used, which lives in the coroutine's
    // frame, and the backend is not touched again.
    const SharedResult<std::vector<CaptureWindow>> result = backend->listing(backend->listCalls++).result();
    co_return co_await result;
}
QCoro::Task<std::map<qint64, WindowThumbnail>> thumbnailsFrom(Backend* backend) {
    const SharedResult<std::map<qint64, WindowThumbnail>> result = backend->batch(backend->thumbnailCalls++).result();
    co_return co_await result;
}
QCoro::Task<> prepareIn(Backend* backend, qint64 hwnd) {
    // Thrown inside a coroutine, so the error reaches whoever awaits the task. The flag is read at
    // the call, which lets a test switch failures on and off while the dialog is open.
    if (backend->prepareFails) throw StateError("The window cannot be restored.");
    // The pause makes the preparation end after the click has returned, so a test has to wait for
    // its outcome. Unlike the two functions above, this one uses the backend after its wait, so
    // the backend must still exist then.
    co_await sleepFor(10ms);
    backend->prepared.push_back(hwnd);
    backend->minimized.erase(hwnd);
}

// The functions hold a plain pointer, so the backend must outlive the dialog that gets them. The
// thumbnail function ignores the windows it is asked for: the test alone decides which pictures a
// batch contains. The minimized state is looked up at each call, so a window that prepareIn has
// erased counts as restored from then on.
WindowPickerDialog::Functions functionsOf(Backend* backend) {
    WindowPickerDialog::Functions functions;
    functions.listWindows = [backend] { return listFrom(backend); };
    functions.thumbnails = [backend](std::vector<CaptureWindow>) { return thumbnailsFrom(backend); };
    functions.prepareCapture = [backend](qint64 hwnd) { return prepareIn(backend, hwnd); };
    functions.minimized = [backend](qint64 hwnd) { return backend->minimized.count(hwnd) > 0; };
    return functions;
}

WindowThumbnail solid(int width, int height, QRgb colour) {
    WindowThumbnail thumbnail{width, height, QByteArray()};
    for (int i = 0; i < width * height; ++i) {
        // Four bytes a pixel in the order blue, green, red, opaque alpha, with no padding between
        // rows. qRgb(200, 30, 30) becomes 30, 30, 200, 255, and a 320x180 picture takes 230400
        // bytes.
        thumbnail.pixels += char(qBlue(colour));
        thumbnail.pixels += char(qGreen(colour));
        thumbnail.pixels += char(qRed(colour));
        thumbnail.pixels += char(0xff);
    }
    return thumbnail;
}

// Between them the three cover the cell variants: an ordinary window, a title too long for its
// cell, and a window without a process name, which SetUp also marks as minimized.
const std::vector<CaptureWindow> threeWindows{
    {101, "Logbook — 20 m", "logbook"},
    {102, "A rather long window title that cannot fit into one cell", "editor"},
    {103, "Minimized notes", ""}};

class WindowPickerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend->minimized.insert(103);
        dialog = std::make_unique<WindowPickerDialog>(functionsOf(backend.get()));
        finished = std::make_unique<QSignalSpy>(dialog.get(), &QDialog::finished);
        dialog->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    QWidget* currentPage() const { return findNamed<QStackedWidget>(dialog.get(), "windowGrid")->currentWidget(); }
    // The widget has to exist, not be hidden inside the dialog, and lie on the stack's current
    // page. isAncestorOf is false for the page itself, so the name must belong to something within
    // the page.
    bool showing(const QString& name) const {
        QWidget* named = dialog->findChild<QWidget*>(name);
        return named && named->isVisibleTo(dialog.get()) && currentPage()->isAncestorOf(named);
    }
    // Searches the whole dialog, not just the current page, so the number of cells alone doesn't
    // prove that the grid is on view.
    QList<QWidget*> cells() const { return dialog->findChildren<QWidget*>("windowCell"); }
    QWidget* cell(qint64 hwnd) const {
        for (QWidget* c : cells()) {
            if (c->property("identityKey").toString() == QString::number(hwnd)) return c;
        }
        throw std::runtime_error("no cell for window " + std::to_string(hwnd));
    }
    // Renders the widget as it would be painted. The centre is computed from the image's own size,
    // because on a scaled display the grabbed image has more pixels than the widget's logical
    // size.
    QRgb pictureCentre(qint64 hwnd) const {
        QWidget* picture = findNamed(cell(hwnd), "cellPicture");
        const QImage image = picture->grab().toImage();
        return image.pixel(image.width() / 2, image.height() / 2);
    }
    // Answers only the first listing and leaves batch(0) open, so the cells are there without
    // pictures until the test resolves that batch. Listings after a refresh have index 1 and up.
    void listAndShow() {
        backend->listing(0).resolve(threeWindows);
        ASSERT_TRUE(waitUntil([&] { return cells().size() == 3; }, 3s));
    }

    // Members are destroyed in reverse order: the spy, then the dialog, then the backend. That
    // keeps the plain pointer inside the dialog's functions valid for the dialog's whole life, so
    // this must stay declared before the dialog.
    std::shared_ptr<Backend> backend = std::make_shared<Backend>();
    std::unique_ptr<WindowPickerDialog> dialog;
    std::unique_ptr<QSignalSpy> finished;
};

}  // namespace

TEST_F(WindowPickerFixture, ShowsProgressThenTheCellsThenThePictures) {
    EXPECT_EQ(dialog->windowTitle(), "Share a window");
    EXPECT_EQ(findNamed<QToolButton>(dialog.get(), "refreshWindows")->toolTip(), "Refresh");
    EXPECT_TRUE(showing("loading"));
    EXPECT_FALSE(findNamed(dialog.get(), "previewError")->isVisibleTo(dialog.get()));
    EXPECT_EQ(findNamed<QLabel>(dialog.get(), "hint")->text(),
              "TELVOR minimizes; click the window you want to share (or its taskbar button). Esc cancels.");
    const QImage loading = saveScreenshot(dialog.get(), "window-picker-loading");
    // "Click the window to share" is the filled button.
    auto* click = findNamed<QPushButton>(dialog.get(), "clickToShare");
    // Samples the button's fill three pixels in from its left edge at half height, away from the
    // corners. mapTo turns the point into dialog coordinates, because the screenshot covers the
    // whole dialog.
    EXPECT_EQ(loading.pixelColor(click->mapTo(dialog.get(), QPoint(3, click->height() / 2))), stationColors().primary);

    listAndShow();
    // The cells appear before any picture does: batch(0) is still open here, so what follows looks
    // at the placeholders.
    EXPECT_EQ(dialog->pictureCount(), 0u);
    EXPECT_EQ(findNamed<QLabel>(cell(103), "cellPlaceholder")->text(), "Minimized\n(restored when chosen)");
    EXPECT_TRUE(findNamed<QLabel>(cell(101), "cellPlaceholder")->text().isEmpty());
    // The size is taken without the display's scale factor, so it is 40x40 on a scaled screen too.
    EXPECT_EQ(findNamed<QLabel>(cell(101), "cellPlaceholder")->pixmap().deviceIndependentSize(), QSizeF(40, 40))
        << "the window glyph";
    EXPECT_EQ(cell(101)->toolTip(), "Logbook — 20 m\nlogbook");
    // Without a process name the tooltip is the title alone, with no line feed left at its end.
    EXPECT_EQ(cell(103)->toolTip(), "Minimized notes");
    EXPECT_FALSE(findNamed(cell(103), "cellProcess")->isVisibleTo(cell(103)));
    const QString shownTitle = findNamed<QLabel>(cell(102), "cellTitle")->text();
    EXPECT_TRUE(shownTitle.endsWith(QStringLiteral("…"))) << shownTitle.toStdString();
    for (QWidget* c : cells()) {
        EXPECT_LE(c->width(), 210);
        // The tolerance leaves room for whole pixels: a cell 210 wide would be 182.6 high, and 182
        // or 183 gives a ratio of 1.154 or 1.148.
        EXPECT_NEAR(double(c->width()) / c->height(), 1.15, 0.02);
    }
    EXPECT_EQ(cell(102)->x() - (cell(101)->x() + cell(101)->width()), 8);

    // One wide picture and one tall one, and none for 103. The count therefore stops at two, and
    // 103 must keep its placeholder text.
    std::map<qint64, WindowThumbnail> batch{{101, solid(320, 180, qRgb(200, 30, 30))},
                                            {102, solid(120, 180, qRgb(30, 30, 200))}};
    backend->batch(0).resolve(batch);
    ASSERT_TRUE(waitUntil([&] { return dialog->pictureCount() == 2; }, 3s));
    EXPECT_EQ(pictureCentre(101), qRgb(200, 30, 30));
    EXPECT_EQ(pictureCentre(102), qRgb(30, 30, 200));
    EXPECT_EQ(findNamed<QLabel>(cell(103), "cellPlaceholder")->text(), "Minimized\n(restored when chosen)");
    saveScreenshot(dialog.get(), "window-picker-grid");
}

TEST_F(WindowPickerFixture, ARefreshDropsTheEarlierPicturesAndShowsProgressAgain) {
    listAndShow();
    std::map<qint64, WindowThumbnail> old{{101, solid(32, 18, qRgb(200, 30, 30))},
                                          {102, solid(32, 18, qRgb(200, 30, 30))},
                                          {103, solid(32, 18, qRgb(200, 30, 30))}};
    // The old batch is answered just before the click, with no wait between them, so its pictures
    // may arrive around the time of the refresh. It has one for each of the three cells, so any
    // that is kept shows in the count.
    backend->batch(0).resolve(old);
    QTest::mouseClick(findNamed(dialog.get(), "refreshWindows"), Qt::LeftButton);
    EXPECT_TRUE(showing("loading"));
    EXPECT_EQ(dialog->pictureCount(), 0u);
    // That nothing arrives cannot be waited for as a condition, so the event loop runs for a fixed
    // time before the count is read again.
    spinFor(100ms);
    EXPECT_EQ(dialog->pictureCount(), 0u) << "a picture of the earlier batch was kept";
    // A single window this time, so the drop from three cells to one shows that the new listing
    // has replaced the old grid.
    backend->listing(1).resolve(std::vector<CaptureWindow>{threeWindows[0]});
    ASSERT_TRUE(waitUntil([&] { return cells().size() == 1; }, 3s));
    std::map<qint64, WindowThumbnail> fresh{{101, solid(32, 18, qRgb(30, 200, 30))}};
    backend->batch(1).resolve(fresh);
    ASSERT_TRUE(waitUntil([&] { return dialog->pictureCount() == 1; }, 3s));
    // Window 101 has a picture in both batches. Green can only come from the new one, as the old
    // one was red.
    EXPECT_EQ(pictureCentre(101), qRgb(30, 200, 30));
}

TEST_F(WindowPickerFixture, NoWindowsAndFailuresShowTheirTexts) {
    backend->listing(0).resolve(std::vector<CaptureWindow>{});
    ASSERT_TRUE(waitUntil([&] { return showing("noWindows"); }, 3s));
    EXPECT_EQ(findNamed<QLabel>(dialog.get(), "noWindows")->text(), "No other windows are open.");
    saveScreenshot(dialog.get(), "window-picker-empty");

    QTest::mouseClick(findNamed(dialog.get(), "refreshWindows"), Qt::LeftButton);
    // The label shows a fixed text, not the message carried by the exception.
    backend->listing(1).reject(std::make_exception_ptr(StateError("The display cannot be opened.")));
    ASSERT_TRUE(waitUntil([&] { return showing("listError"); }, 3s));
    EXPECT_EQ(findNamed<QLabel>(dialog.get(), "listError")->text(),
              "Could not list the windows. Refresh and try again.");

    QTest::mouseClick(findNamed(dialog.get(), "refreshWindows"), Qt::LeftButton);
    EXPECT_TRUE(showing("loading"));
    backend->listing(2).resolve(threeWindows);
    ASSERT_TRUE(waitUntil([&] { return cells().size() == 3; }, 3s));
    // The index is 1 although this is the third listing: the empty listing already took thumbnail
    // call 0, and the failed one asked for no thumbnails.
    backend->batch(1).reject(std::make_exception_ptr(StateError("The worker failed.")));
    ASSERT_TRUE(waitUntil([&] { return findNamed(dialog.get(), "previewError")->isVisibleTo(dialog.get()); }, 3s));
    EXPECT_EQ(findNamed<QLabel>(dialog.get(), "previewError")->text(),
              "Window previews are unavailable. Refresh and try again.");
    EXPECT_EQ(cells().size(), 3);  // the grid stays, with placeholders
    saveScreenshot(dialog.get(), "window-picker-preview-error");
}

TEST_F(WindowPickerFixture, ChoosingAMinimizedWindowRestoresItAndAnswersWithIt) {
    listAndShow();
    QTest::mouseClick(cell(103), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return finished->count() == 1; }, 3s));
    EXPECT_EQ(finished->at(0).at(0).toInt(), int(QDialog::Accepted));
    EXPECT_EQ(backend->prepared, std::vector<qint64>{103});
    ASSERT_TRUE(dialog->choice().has_value());
    // Compares the whole entry from the listing, not just the handle that prepareIn received.
    EXPECT_EQ(dialog->choice()->window, threeWindows[2]);
    EXPECT_EQ(dialog->pictureCount(), 0u);
}

TEST_F(WindowPickerFixture, AFailedPreparationKeepsTheDialogOpenWithTheListingFailure) {
    listAndShow();
    backend->prepareFails = true;
    QTest::mouseClick(cell(101), Qt::LeftButton);
    // A failed preparation leads to the same page as a failed listing. The dialog must not finish,
    // so the person can refresh and choose again.
    ASSERT_TRUE(waitUntil([&] { return showing("listError"); }, 3s));
    EXPECT_EQ(finished->count(), 0);
    EXPECT_TRUE(dialog->isVisible());
    backend->prepareFails = false;
    QTest::mouseClick(findNamed(dialog.get(), "refreshWindows"), Qt::LeftButton);
    backend->listing(1).resolve(threeWindows);
    // Three cells may still exist from the first listing, so the count could be met at once. Only
    // the second condition shows that the grid has replaced the error page.
    ASSERT_TRUE(waitUntil([&] { return cells().size() == 3 && showing("windowCell"); }, 3s));
}

TEST_F(WindowPickerFixture, TheClickButtonAsksForPickByClick) {
    QTest::mouseClick(findNamed(dialog.get(), "clickToShare"), Qt::LeftButton);
    // No listing has been answered and there is no wait: the button finishes the dialog within the
    // click, whatever the state of the list.
    ASSERT_EQ(finished->count(), 1);
    ASSERT_TRUE(dialog->choice().has_value());
    // The two levels of optional differ in meaning: a choice without a window asks for pick by
    // click, while no choice at all means the dialog was cancelled.
    EXPECT_EQ(dialog->choice()->window, std::nullopt);
}

TEST_F(WindowPickerFixture, CancelAndEscapeGiveNoAnswer) {
    listAndShow();
    QTest::mouseClick(findNamed(dialog.get(), "cancel"), Qt::LeftButton);
    ASSERT_EQ(finished->count(), 1);
    EXPECT_EQ(finished->at(0).at(0).toInt(), int(QDialog::Rejected));
    EXPECT_EQ(dialog->choice(), std::nullopt);

    // Shares the backend with the first dialog, so its listing has index 1. Nobody answers it
    // here, so Escape has to work while the list is still loading.
    WindowPickerDialog second(functionsOf(backend.get()));
    QSignalSpy closed(&second, &QDialog::finished);
    second.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    QTest::keyClick(&second, Qt::Key_Escape);
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(second.choice(), std::nullopt);
}

TEST_F(WindowPickerFixture, ClosingWhileThumbnailsAreMadeKeepsNoPicture) {
    listAndShow();
    QTest::mouseClick(findNamed(dialog.get(), "cancel"), Qt::LeftButton);
    std::map<qint64, WindowThumbnail> late{{101, solid(32, 18, qRgb(200, 30, 30))}};
    backend->batch(0).resolve(late);
    spinFor(100ms);
    EXPECT_EQ(dialog->pictureCount(), 0u);
    // Destroyed while a listing still runs: the listing's end finds nobody.
    auto third = std::make_unique<WindowPickerDialog>(functionsOf(backend.get()));
    third->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(third.get()));
    third.reset();
    // The first dialog used index 0, so this answers the destroyed one. There is no expectation
    // afterwards: the test passes if the late answer does no harm while the event loop runs.
    backend->listing(1).resolve(threeWindows);
    spinFor(100ms);
}

// Window titles and process names are other programs' texts: shown as they are, never as markup.
TEST_F(WindowPickerFixture, TitlesAndProcessNamesAreShownAsPlainText) {
    // One window has a process name and the other has none, so both forms of the tooltip are
    // checked with markup in them.
    backend->listing(0).resolve(std::vector<CaptureWindow>{{201, kMarkupText, "<b>proc</b>"}, {202, kMarkupText, ""}});
    ASSERT_TRUE(waitUntil([&] { return cells().size() == 2; }, 3s));
    EXPECT_EQ(shownAsText(cell(201)->toolTip()), kMarkupText + "\n<b>proc</b>");
    EXPECT_EQ(shownAsText(cell(202)->toolTip()), kMarkupText);
    // Goes through whatever labels the cell contains instead of naming them, so a label added
    // later is checked as well. Labels without text, such as one that shows only a picture, are
    // passed over.
    for (auto* label : cell(201)->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }
}
