// The board task manager screen against the fake board's performance interface, driven as a person would: the
// pairing's token on the stream request, tab switches, pause, sorting by a header click, export through the save
// dialog and its replace question, and state that survives the refreshes. Screenshots of each tab are artefacts.
#include "task_manager/board_task_manager.h"
#include "task_manager/board_task_manager_app.h"
#include "task_manager/board_task_manager_args.h"
#include "task_manager/chart_card.h"
#include "task_manager/processes_tab.h"
#include "task_manager/summary_tile.h"
#include "widgets/banner.h"
#include "widgets/chip.h"
#include "widgets/station_theme.h"

#include "core/station_settings.h"
#include "dvb/sdr_pairing.h"
#include "fake_board.h"
#include "support/keyring_session.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "2a3b4c5d-6e7f-4081-9293-a4b5c6d7e8f9";
const std::string kToken(64, 'c');

// Short limits bring the retry, polling and reconnect states within the waits of the tests. A
// board that never answers is given up after one second, and a warming-up one is asked again after
// 50 ms.
BoardPerfFeedOptions quick() {
    BoardPerfFeedOptions t;
    t.connect = 1000ms;
    t.head = 1000ms;
    t.idle = 2000ms;
    t.reconnect = 100ms;
    t.warmingUpRetry = 50ms;
    t.pollGap = 50ms;
    t.body = 1000ms;
    return t;
}

// Holds one fake board, one in-memory store with the pairing in it, and at most one screen that a
// test opens. Tests change the board's behaviour first and call open() afterwards, because the
// feed starts connecting when the screen is opened.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The layout checks measure text, and text sizes depend on the font, so the font is fixed
        // before a widget exists.
        QApplication::setFont(QFont("DejaVu Sans", 9));
        board.perf.period = 100ms;
        ASSERT_TRUE(board.listen(fake::loopbackForTest()));
        // The entry lies under the service name that the scoped store uses and the key made from
        // kUuid. It has to be there before open(), or the feed would start without a token.
        store->entries[{"telvor-tm-test", StationSettings::pairingKey(kUuid)}] =
            dumpJson(SdrPairing(kToken, "0badc0de", "station", board.host().toStdString()).toJson());
    }
    void TearDown() override {
        // The screen goes first, while the board and the store it works with are still alive; the
        // events left over from closing it are then handled.
        screen.reset();
        QApplication::processEvents();
    }

    // The device takes the way through the command line and back, so the screen gets what the
    // started application would get: the API address of the fake board and no model. The markup in
    // the name is there for the tooltip check.
    DvbDevice device(const std::string& name = "Roof <b>board</b>") const {
        const auto d = boardFromTaskManagerArgs(boardTaskManagerArgs(DvbDevice(
            kUuid, name, "roof.local", "", false, true, QUrl(), QUrl(), QUrl(), board.url("/api/tx/"), QUrl())));
        EXPECT_TRUE(d.has_value());
        return *d;
    }

    // The new screen is built before the assignment destroys the old one. A test that opens a
    // second screen therefore resets the first, or two feeds would ask the same board for a
    // moment.
    BoardTaskManager& open(std::function<void()> onClose = [] {}) {
        BoardTaskManagerOptions options;
        options.timings = quick();
        screen = std::make_unique<BoardTaskManager>(device(), std::move(onClose), nullptr, options);
        screen->resize(1200, 800);
        screen->show();
        // Mouse clicks and screenshots need a window that is really on the display, so the wait
        // comes before the screen is handed out.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        return *screen;
    }

    Chip* status() const { return findNamed<Chip>(screen.get(), "statusChip"); }
    // Counts what the feed holds, not what the charts show, so it goes on growing during a pause.
    std::size_t liveSamples() const { return screen->feed()->value().samples->size(); }
    bool waitSamples(std::size_t n) {
        return waitUntil([&] { return liveSamples() >= n; }, 10s);
    }
    QString headline(const QString& card) const { return findNamed<ChartCard>(screen.get(), card)->headline(); }
    // Clicks the middle of the tab as an operator would, so the tab bar's own handling is part of
    // the test, unlike a call to setCurrentIndex.
    void clickTab(int index) {
        auto* bar = findNamed<QTabWidget>(screen.get(), "tabs")->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    }
    // Throws when no tile has the label, so a renamed tile fails the test with its name instead of
    // a null pointer being dereferenced.
    SummaryTile* armTile(const QString& label) const {
        for (auto* tile : findNamed<QWidget>(screen.get(), "armSummary")->findChildren<SummaryTile*>()) {
            if (tile->label() == label) return tile;
        }
        throw std::runtime_error("no tile " + label.toStdString());
    }
    void clickButton(const QString& name) {
        QTest::mouseClick(findNamed<QToolButton>(screen.get(), name), Qt::LeftButton);
    }

    // Members are destroyed from the last to the first: the screen, then the scoped store, then
    // the store it was given, then the board. Moving screen further up would let it outlive what
    // it uses, and scoped must stay below store because it is initialised from it.
    fake::FakeBoard board;
    std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
    ScopedSecureStore scoped{"telvor-tm-test", store};
    std::unique_ptr<BoardTaskManager> screen;
};

}  // namespace

TEST_F(ScreenTest, ConnectsWithThePairingsTokenAndFillsEveryTab) {
    board.perf.period = 3600s;  // nothing arrives: the waiting state stays
    open();
    // The board's name is its own text: the tooltip shows it as it is, never as markup.
    EXPECT_EQ(shownAsText(findNamed<QWidget>(screen.get(), "title")->toolTip()),
              QString::fromUtf8("Board Task Manager \u2014 Roof <b>board</b>"));
    EXPECT_EQ(status()->text(), "Connecting");
    auto* banner = findNamed<Banner>(screen.get(), "messageBanner");
    EXPECT_EQ(banner->text(), QString::fromUtf8("Connecting to the board\u2026"));
    EXPECT_FALSE(banner->isError());
    // With no sample yet there is nothing to export.
    EXPECT_FALSE(findNamed<QToolButton>(screen.get(), "exportButton")->isEnabled());
    auto* tabs = findNamed<QTabWidget>(screen.get(), "tabs");
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), "Performance");
    EXPECT_EQ(tabs->tabText(1), "DVB-T pipeline");
    EXPECT_EQ(tabs->tabText(2), "Processes");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(findNamed<QLabel>(findNamed<QWidget>(screen.get(), "performanceTab"), "emptyText")->text(),
              QString::fromUtf8("Waiting for data from the board\u2026"));
    EXPECT_EQ(findNamed<QLabel>(findNamed<QWidget>(screen.get(), "processesTab"), "emptyText")->text(),
              "The board reports no processes.");
    // The request reaches the board only while the event loop runs, so the test waits for it
    // before reading the list; front() on an empty list would be undefined.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/perf/stream") > 0; }));
    const auto request = board.requests("/api/perf/stream").front();
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer " + QByteArray::fromStdString(kToken)));
    saveScreenshot(screen.get(), "task_manager_connecting");

    // The first screen is closed before the board's pace changes, so that the second one connects
    // anew and gets a sample every 100 ms.
    screen.reset();
    board.perf.period = 100ms;
    open();
    ASSERT_TRUE(waitSamples(3));
    EXPECT_EQ(status()->text(), "Live");
    EXPECT_TRUE(findNamed<Banner>(screen.get(), "messageBanner")->isHidden());
    EXPECT_TRUE(findNamed<QToolButton>(screen.get(), "exportButton")->isEnabled());
    EXPECT_NE(headline("cpuCard"), "");
    saveScreenshot(screen.get(), "task_manager_performance");
    clickTab(1);
    EXPECT_EQ(findNamed<QTabWidget>(screen.get(), "tabs")->currentIndex(), 1);
    EXPECT_EQ(findNamed<Chip>(findNamed<QWidget>(screen.get(), "transmitterSection"), "sectionChip")->text(), "ON AIR");
    saveScreenshot(screen.get(), "task_manager_pipeline");
    clickTab(2);
    auto* table = findNamed<QTableWidget>(screen.get(), "processTable");
    EXPECT_EQ(table->item(0, 0)->text(), "dvbt_tx");
    saveScreenshot(screen.get(), "task_manager_processes");
}

// At the window's default size (900 x 640) every text and table is whole.
TEST_F(ScreenTest, AtTheDefaultSizeNothingIsCut) {
    open();
    screen->resize(900, 640);
    ASSERT_TRUE(waitSamples(3));
    // Widget sizes are right only after the layout has dealt with the resize and the new samples.
    settleLayout();
    auto* caption = findNamed<QLabel>(findNamed<ChartCard>(screen.get(), "fpgaCard"), "chartCardCaption");
    ASSERT_TRUE(caption->text().contains("Static resources")) << caption->text().toStdString();
    // heightForWidth gives the height the wrapped text needs at the label's present width. If that
    // were more than the label's height, the last line would be cut.
    EXPECT_LE(caption->heightForWidth(caption->width()), caption->height()) << "the FPGA caption wraps, whole";
    // The caption's right edge, taken in window coordinates, must not lie beyond the window.
    EXPECT_LE(caption->mapTo(screen.get(), QPoint(caption->width(), 0)).x(), screen->width());
    saveScreenshot(screen.get(), "task_manager_default_size");

    clickTab(2);
    settleLayout();
    for (const char* name : {"processTable", "blockTable"}) {
        auto* table = findNamed<QTableWidget>(screen.get(), name);
        // The header ends where the table does, and the table ends below its last row.
        EXPECT_GE(table->horizontalHeader()->length(), table->viewport()->width()) << name;
        // The viewport leaves out the header, so its height has to equal the sum of the row
        // heights: more would be an empty band, less would hide rows.
        int rows = 0;
        for (int r = 0; r < table->rowCount(); ++r) rows += table->rowHeight(r);
        EXPECT_EQ(table->viewport()->height(), rows) << name << ": no empty band below the rows";
    }
    saveScreenshot(screen.get(), "task_manager_processes_default_size");
}

TEST_F(ScreenTest, PauseFreezesTheChartTabsOnly) {
    open();
    ASSERT_TRUE(waitSamples(2));
    clickButton("pauseButton");
    // Read from the chart after the click, not from the feed before it, since another sample may
    // arrive in between.
    const std::size_t frozen = findNamed<PerfChart>(screen.get(), "cpuCardChart")->data().ages.size();
    EXPECT_TRUE(screen->paused());
    EXPECT_FALSE(findNamed<Chip>(screen.get(), "pausedChip")->isHidden());
    EXPECT_EQ(findNamed<QToolButton>(screen.get(), "pauseButton")->toolTip(), "Resume charts");
    const QString uptime = armTile("Up time")->value();
    // Waiting for three samples more than the frozen count shows that the feed went on collecting
    // while the charts stood still.
    ASSERT_TRUE(waitSamples(frozen + 3));
    // The charts keep the frozen list; the processes tab and the status go on with live data.
    EXPECT_EQ(findNamed<PerfChart>(screen.get(), "cpuCardChart")->data().ages.size(), frozen);
    EXPECT_EQ(findNamed<PerfChart>(screen.get(), "snrCardChart")->data().ages.size(), frozen);
    EXPECT_EQ(status()->text(), "Live");
    EXPECT_NE(armTile("Up time")->value(), uptime);
    clickButton("pauseButton");
    EXPECT_FALSE(screen->paused());
    EXPECT_TRUE(findNamed<Chip>(screen.get(), "pausedChip")->isHidden());
    EXPECT_EQ(findNamed<QToolButton>(screen.get(), "pauseButton")->toolTip(), "Pause charts");
    // There is no wait between the click and this check: the samples collected during the pause
    // are on the chart as soon as it ends.
    EXPECT_GT(findNamed<PerfChart>(screen.get(), "cpuCardChart")->data().ages.size(), frozen);
}

TEST_F(ScreenTest, PausingAnEmptyHistoryKeepsWaiting) {
    // A slower pace leaves time to press pause before the first sample arrives.
    board.perf.period = 300ms;
    open();
    clickButton("pauseButton");
    ASSERT_TRUE(waitSamples(2));
    // Export follows the frozen list, which is empty here, even though the feed already holds two
    // samples.
    EXPECT_FALSE(findNamed<QToolButton>(screen.get(), "exportButton")->isEnabled());
    // Page 0 is the waiting page. The two chart tabs stay on it, while the processes tab, which
    // pausing does not hold back, has moved on to page 1.
    EXPECT_TRUE(findNamed<QStackedWidget>(screen.get(), "performanceTab")->currentIndex() == 0);
    EXPECT_TRUE(findNamed<QStackedWidget>(screen.get(), "pipelineTab")->currentIndex() == 0);
    EXPECT_TRUE(findNamed<QStackedWidget>(screen.get(), "processesTab")->currentIndex() == 1);
}

TEST_F(ScreenTest, HeaderClicksSortAndEveryChoiceSurvivesTheRefresh) {
    // Forty workers with the same CPU load and only five memory sizes: many equal keys show
    // whether sorting keeps the board's order, and the rows are enough to make the page scroll.
    board.perf.sampleOf = [](std::int64_t t) {
        Json j = fake::PerfState::fullSample(t);
        j["procs"] = Json::array();
        for (int i = 0; i < 40; ++i) {
            j["procs"].push_back(
                Json{{"name", "worker" + std::to_string(i)}, {"cpu_pct", 1.0}, {"rss_kb", 1024 * (i % 5)}});
        }
        return j;
    };
    open();
    ASSERT_TRUE(waitSamples(1));
    clickTab(2);
    auto* table = findNamed<QTableWidget>(screen.get(), "processTable");
    auto* header = table->horizontalHeader();
    // The click goes to the middle of the section, in viewport coordinates. Near the border
    // between two sections a press can start resizing the column instead of sorting.
    auto clickHeader = [&](int column) {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, {},
            QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2));
    };
    // Equal CPU values: the board's order, and it stays so on every refresh.
    EXPECT_EQ(table->item(0, 0)->text(), "worker0");
    EXPECT_EQ(table->item(1, 0)->text(), "worker1");
    clickHeader(2);  // Memory, ascending
    EXPECT_EQ(screen->sortColumn(), 2);
    EXPECT_TRUE(screen->sortAscending());
    // Workers whose number divides by five have 0 kB and come first, in the board's order:
    // worker0, then worker5.
    EXPECT_EQ(table->item(0, 0)->text(), "worker0");
    EXPECT_EQ(table->item(1, 0)->text(), "worker5");
    EXPECT_EQ(header->sortIndicatorSection(), 2);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    clickHeader(2);  // the same header again: descending
    EXPECT_FALSE(screen->sortAscending());
    // The largest size, 4096 kB, belongs to worker4, worker9 and so on. Equal rows keep the
    // board's order here too; simply reversing the ascending list would put worker39 on top.
    EXPECT_EQ(table->item(0, 0)->text(), "worker4");
    EXPECT_EQ(table->item(1, 0)->text(), "worker9");

    // A row selected, the page scrolled and the focus on the table: all of it survives the next snapshots.
    table->setFocus();
    table->selectRow(3);
    auto* scroll = findNamed<QScrollArea>(findNamed<QWidget>(screen.get(), "processesTab"), "tabScroll");
    // Without room to scroll, the position would be 0 before and after, and the comparison below
    // would prove nothing.
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    const int scrolled = scroll->verticalScrollBar()->value();
    const std::size_t before = liveSamples();
    // Three more snapshots mean the table has been refreshed several times since the row was
    // selected.
    ASSERT_TRUE(waitSamples(before + 3));
    EXPECT_EQ(findNamed<QTabWidget>(screen.get(), "tabs")->currentIndex(), 2);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(QApplication::focusWidget(), table);
    EXPECT_EQ(table->currentRow(), 3);
    EXPECT_EQ(table->item(0, 0)->text(), "worker4");
    EXPECT_EQ(screen->sortColumn(), 2);
    saveScreenshot(screen.get(), "task_manager_sorted");
}

TEST_F(ScreenTest, ExportThroughTheSaveDialogAsksBeforeReplacing) {
    QTemporaryDir dir;
    open();
    ASSERT_TRUE(waitSamples(3));
    const QString target = dir.filePath("run");
    // The first export opens in the Documents folder (the home folder where there is none), later ones where
    // the last one went.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QString folder = QFileInfo(documents).isDir() ? documents : QDir::homePath();
    // One whole export as the operator does it. The lambda holds folder by reference: each call
    // checks that the dialog opens there and then sets it to the temporary folder, where the next
    // dialog is expected.
    auto exportTo = [&](const QString& typed) {
        clickButton("exportButton");
        auto* dialog = waitForModal<QFileDialog>();
        EXPECT_NE(dialog, nullptr);
        // EXPECT_NE only records the failure, so the lambda has to leave before it uses the null
        // pointer.
        if (!dialog) return;
        EXPECT_EQ(dialog->windowTitle(), "Export board performance");
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(folder).absolutePath());
        folder = dir.path();
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        EXPECT_NE(name, nullptr);
        if (!name) return;
        EXPECT_TRUE(name->text().startsWith("board-perf ")) << name->text().toStdString();
        EXPECT_TRUE(name->text().endsWith(".csv"));
        // Set whole: typed key by key, the dialog's completer turns every "/" into a choice of its own.
        name->setText(typed);
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        EXPECT_NE(buttons, nullptr);
        if (buttons) QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
    };

    // The suffix is added; the written file holds the samples of the moment the button was pressed.
    exportTo(target);
    auto* message = findNamed<QLabel>(screen.get(), "statusMessage");
    // The message comes once the export has finished, so the file is opened only after it shows.
    ASSERT_TRUE(waitUntil([&] { return message->isVisible(); }));
    QFile written(target + ".csv");
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray first = written.readAll();
    written.close();
    EXPECT_TRUE(first.startsWith("t_ms,"));
    // The text is taken apart at its spaces into "Saved", the count, "samples", "to" and the path,
    // so five words also mean that the path has no space in it.
    const QStringList words = message->text().split(' ');
    ASSERT_EQ(words.size(), 5);
    EXPECT_EQ(words[0], "Saved");
    // The file has one header line, and each line ends with a newline, so the newlines less one
    // are the samples. The count in the message must agree with it.
    EXPECT_EQ(first.count('\n') - 1, words[1].toInt());
    EXPECT_EQ(message->text(), "Saved " + words[1] + " samples to " + target + ".csv");
    const QImage shot = saveScreenshot(screen.get(), "task_manager_exported");
    // The message is a dark card of the theme, not a light strip.
    EXPECT_EQ(shot.pixelColor(message->mapTo(screen.get(), QPoint(4, message->height() / 2))), stationColors().raised);

    // "run" again: the suffix points at the existing file, so the operator is asked; No keeps it.
    exportTo(target);
    auto* ask = waitForModal<QMessageBox>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), "run.csv already exists. Replace it?");
    QTest::mouseClick(findNamed<QAbstractButton>(ask, "replaceNo"), Qt::LeftButton);
    // After No there is no sign to wait for. A fixed time lets a wrongly started write happen
    // before the file is compared with its first content.
    spinFor(200ms);
    QFile kept(target + ".csv");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), first);
    kept.close();

    // Upper-case .CSV stays as it is; Yes replaces the file.
    QFile upper(dir.filePath("RUN2.CSV"));
    ASSERT_TRUE(upper.open(QIODevice::WriteOnly));
    upper.write("old");
    upper.close();
    exportTo(dir.filePath("RUN2.CSV"));
    ask = waitForModal<QMessageBox>();
    ASSERT_NE(ask, nullptr);
    QTest::mouseClick(findNamed<QAbstractButton>(ask, "replaceYes"), Qt::LeftButton);
    // The message from the first export ends in "run.csv", and the comparison minds the case, so
    // the old text cannot end this wait early.
    ASSERT_TRUE(waitUntil([&] { return message->text().endsWith("RUN2.CSV"); }));
    ASSERT_TRUE(upper.open(QIODevice::ReadOnly));
    // The file held "old" before, so a header at its start shows that the content was replaced and
    // not added to.
    EXPECT_TRUE(upper.readAll().startsWith("t_ms,"));
    EXPECT_FALSE(QFile::exists(dir.filePath("RUN2.CSV.csv")));

    // A folder that cannot be written: the failure is told, nothing else changes.
    exportTo(dir.filePath("missing/folder/x.csv"));
    ASSERT_TRUE(waitUntil([&] { return message->text().startsWith("Export failed: "); }));
    // A failed export is told in the status message only; the feed's state stays as it was.
    EXPECT_EQ(status()->text(), "Live");
}

TEST_F(ScreenTest, RefusalsShowAsChipAndBanner) {
    struct Case {
        int status;
        const char* chip;
        const char* banner;
    };
    for (const Case c :
         {Case{401, "Not logged in", "Log in to the board to see performance"},
          Case{404, "Not supported", "This board firmware has no performance API (update the board software)"}}) {
        // Set before open(), so that the very first request of the new screen is refused.
        board.perf.refuseStatus = c.status;
        open();
        ASSERT_TRUE(waitUntil([&] { return status()->text() == c.chip; })) << c.status;
        auto* banner = findNamed<Banner>(screen.get(), "messageBanner");
        EXPECT_EQ(banner->text(), c.banner);
        EXPECT_TRUE(banner->isError());
        EXPECT_FALSE(banner->isHidden());
        // Closes this case's screen before the next status is set, so the chip read in the next
        // round belongs to a new feed.
        screen.reset();
    }
}

TEST_F(ScreenTest, WarmingUpPollingAndReconnectingShowTheirChips) {
    // Warming up: amber chip and the information banner.
    board.perf.warmingUpAnswers = 1000000;
    open();
    ASSERT_TRUE(waitUntil([&] { return status()->text() == "Warming up"; }));
    // The chip's colour is checked with its text because it marks the kind of state: amber for
    // waiting here, blue for polling and red for a refusal.
    EXPECT_EQ(status()->color(), QColor(0xFF, 0xB3, 0x00));
    auto* banner = findNamed<Banner>(screen.get(), "messageBanner");
    EXPECT_EQ(banner->text(), QString::fromUtf8("The board is warming up; retrying\u2026"));
    EXPECT_FALSE(banner->isError());
    screen.reset();

    // Streams that end without a sample: the feed polls, and the chip says so.
    board.perf.warmingUpAnswers = 0;
    // Each stream now ends without an event, which makes the feed turn to single requests.
    board.perf.eventsPerStream = 0;
    open();
    ASSERT_TRUE(waitUntil([&] { return status()->text() == "Polling"; }));
    EXPECT_EQ(status()->color(), QColor(0x42, 0xA5, 0xF5));
    ASSERT_TRUE(waitSamples(2));
    // Polling still delivers samples, so it is a working state and shows no banner.
    EXPECT_TRUE(findNamed<Banner>(screen.get(), "messageBanner")->isHidden());
    screen.reset();

    // The board stops answering after a stream of two samples: "Reconnecting", and the samples already shown stay
    // on the charts.
    board.perf.eventsPerStream = 2;
    open();
    ASSERT_TRUE(waitSamples(1));
    // The scripts are set only after the first sample has come through, since the first stream has
    // to be answered. The stream ends after its second event, and from then on neither a new
    // stream nor a poll gets a reply.
    board.script("/api/perf/stream", fake::Reply::never());
    board.script("/api/perf", fake::Reply::never());
    ASSERT_TRUE(waitSamples(2));
    const std::size_t shown = findNamed<PerfChart>(screen.get(), "cpuCardChart")->data().ages.size();
    ASSERT_TRUE(waitUntil([&] { return status()->text() == "Reconnecting"; }));
    // At least as many, not exactly as many: a late sample may still be added, but losing the
    // connection must not take samples away.
    EXPECT_GE(findNamed<PerfChart>(screen.get(), "cpuCardChart")->data().ages.size(), shown);
    EXPECT_EQ(findNamed<Banner>(screen.get(), "messageBanner")->text(),
              QString::fromUtf8("The board is not answering; reconnecting\u2026"));
}

TEST_F(ScreenTest, AnUnreadableStoreStartsTheFeedWithoutAToken) {
    // Uses the fixture's service name and is created after its store, so the screen reads the
    // pairing from the failing one.
    ScopedSecureStore failing("telvor-tm-test", std::make_shared<FailingSecureStore>());
    open();
    ASSERT_TRUE(waitSamples(1));
    const auto request = board.requests("/api/perf/stream").front();
    // The header is missing altogether, not sent with an empty token. Samples still arrive because
    // this board does not ask for a token.
    EXPECT_EQ(request.header("authorization"), std::nullopt);
}

// Where the pairing is looked for: a store that answers but has no entry, a keyring that is
// locked, and a session without a secret service. The first means there is no pairing; the other
// two leave that open.
enum class PairingStore { missing, lockedKeyring, noSecretService };

struct TokenRefusalCase {
    const char* name;
    PairingStore store;
    const char* chip;
    const char* banner;
};

class ATokenRefusal : public ScreenTest, public ::testing::WithParamInterface<TokenRefusalCase> {};

// A board that wants a token refuses the feed that runs without one. Only a pairing that is not there sends the
// operator to log in; one the keyring could not give may be intact, and the operator is sent to the keyring.
TEST_P(ATokenRefusal, TellsAMissingPairingFromOneTheKeyringCouldNotGive) {
    const TokenRefusalCase& c = GetParam();
    // The keyring cases run in a session of their own with the secret service named here, so this
    // comes before the test changes its board and stores.
    if (c.store == PairingStore::lockedKeyring) RUN_IN_OWN_SESSION(SecretService::keyring);
    if (c.store == PairingStore::noSecretService) RUN_IN_OWN_SESSION(SecretService::none);
    // The token is one the board accepts, so a refusal can only come from a request that carries
    // none, not from a wrong one.
    board.requireToken = true;
    board.tokens.insert(kToken);
    // The real secret service of this session, holding the pairing; or the fixture's store, holding none.
    std::optional<ScopedSecureStore> keyring;
    if (c.store == PairingStore::missing) {
        store->entries.clear();
    } else {
        // Given no store of its own, unlike the fixture's, so the real secret service is used in
        // its place. The optional keeps it in force until the test ends.
        keyring.emplace("telvor-tm-test");
    }
    // The order matters: the pairing is saved while the keyring is open, and only then is it
    // locked, with the prompt's display taken away first. The pairing is thus intact but cannot be
    // read when the screen opens.
    if (c.store == PairingStore::lockedKeyring) {
        runTask(StationSettings::saveBoardPairing(
            kUuid, SdrPairing(kToken, "0badc0de", "station", board.host().toStdString())));
        // The unlock prompt has nowhere to show: the keyring takes it as dismissed.
        ASSERT_TRUE(setPrompterDisplay(""));
        ASSERT_TRUE(lockLoginKeyring());
    }
    open();
    ASSERT_TRUE(waitUntil([&] { return status()->text() == c.chip; }, 30s)) << status()->text().toStdString();
    EXPECT_EQ(status()->color(), QColor(0xEF, 0x53, 0x50));
    auto* banner = findNamed<Banner>(screen.get(), "messageBanner");
    EXPECT_EQ(banner->text(), c.banner);
    EXPECT_TRUE(banner->isError());
    EXPECT_FALSE(banner->isHidden());
    // Without a token in every case.
    ASSERT_GE(board.requestCount("/api/perf/stream"), 1);
    EXPECT_EQ(board.requests("/api/perf/stream").front().header("authorization"), std::nullopt);
    saveScreenshot(screen.get(), QStringLiteral("task_manager_refused_") + c.name);
}

// Both keyring cases expect the same texts, since the operator has to do the same thing. The names
// become part of the test names, where only letters, digits and underscores may stand, and part of
// the screenshot names.
INSTANTIATE_TEST_SUITE_P(
    Stores, ATokenRefusal,
    ::testing::Values(
        TokenRefusalCase{"PairingMissing", PairingStore::missing, "Not logged in",
                         "Log in to the board to see performance"},
        TokenRefusalCase{"KeyringLocked", PairingStore::lockedKeyring, "Pairing not readable",
                         "The board pairing could not be read from the keyring. Unlock your keyring, then open the "
                         "task manager again."},
        TokenRefusalCase{"NoSecretService", PairingStore::noSecretService, "Pairing not readable",
                         "The board pairing could not be read from the keyring. Unlock your keyring, then open the "
                         "task manager again."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenTest, ApplicationPageClosesThroughTheExitRequest) {
    // The theme is the whole process's: put the test program's own look back afterwards.
    struct RestoreLook {
        QPalette palette = QApplication::palette();
        QString sheet = qApp->styleSheet();
        QString style = QApplication::style()->name();
        ~RestoreLook() {
            // The style goes back first, because setting one can bring its own palette, which the
            // next line then overrides. An empty or unknown style name gives a null pointer, and
            // the current style stays.
            if (QStyle* previous = style.isEmpty() ? nullptr : QStyleFactory::create(style))
                QApplication::setStyle(previous);
            QApplication::setPalette(palette);
            qApp->setStyleSheet(sheet);
        }
    } restore;
    const QString displayName = QGuiApplication::applicationDisplayName();
    QWidget window;
    window.setWindowTitle("TELVOR - Board Task Manager");
    std::vector<int> exits;
    BoardTaskManagerHost host;
    // The window becomes the content's parent and so its owner. Content that is given a parent
    // before the window is shown appears together with it; in a window already visible it would
    // need a show() of its own.
    host.setContent = [&window](QWidget* content) {
        content->setParent(&window);
        content->resize(900, 640);
    };
    // The code is recorded instead of ending the process, so the test can see how often an exit
    // was requested and with what value.
    host.requestExit = [&exits](int code) { exits.push_back(code); };
    const BoardTaskManagerApp app(device("Roof"));
    EXPECT_EQ(app.title(), QString::fromUtf8("Board Task Manager \u2014 Roof"));
    QWidget* page = app.run(host);
    // run returns the page it passed to setContent, already placed in the window.
    ASSERT_EQ(page->parentWidget(), &window);
    window.resize(900, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* manager = findNamed<BoardTaskManager>(page, "boardTaskManager");
    EXPECT_EQ(manager->title(), app.title());
    QTest::mouseClick(findNamed<QToolButton>(page, "closeButton"), Qt::LeftButton);
    // Exactly one request with code 0: a second one from the same click would make the vector
    // longer.
    EXPECT_EQ(exits, std::vector<int>{0});
    // The board's name goes into the page's title only; the window's title and the application's
    // display name stay as they were.
    EXPECT_EQ(window.windowTitle(), "TELVOR - Board Task Manager");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), displayName);
    // run has set the theme for the whole process: the style sheet is in place, and the window
    // colour is dark, with a lightness under 40 of 255.
    EXPECT_TRUE(qApp->styleSheet().contains("border-radius: 4px"));
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 40);
}
