// The shared small widgets: the flow layout's geometry, chips and banners drawn as the screens need them.
#include "widgets/accent.h"
#include "widgets/banner.h"
#include "widgets/chip.h"
#include "widgets/file_dialog_folder.h"
#include "widgets/flow_layout.h"
#include "widgets/spinner.h"
#include "widgets/station_theme.h"

#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTreeView>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

// The width is 230 with gaps of 10 across and 5 down. The second item ends at 210; the third would
// end at 320, so it wraps to y = 30 + 5 = 35. The fourth goes to 35 + 20 + 5 = 60 and the last to
// 60 + 10 + 5 = 75.
TEST(FlowGeometry, ItemsWrapBeforeTheRightEdge) {
    const std::vector<QSize> sizes{{100, 20}, {100, 30}, {100, 20}, {250, 10}, {30, 10}};
    const auto r = flowGeometry(sizes, 230, 10, 5);
    // An ASSERT, because the lines below index the result.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], QRect(0, 0, 100, 20));
    EXPECT_EQ(r[1], QRect(110, 0, 100, 30));
    EXPECT_EQ(r[2], QRect(0, 35, 100, 20));  // below the tallest item of the first row
    EXPECT_EQ(r[3], QRect(0, 60, 250, 10));  // wider than the area: a row of its own
    EXPECT_EQ(r[4], QRect(0, 75, 30, 10));
    EXPECT_TRUE(flowGeometry({}, 100, 10, 5).empty());
    // Even with no width at all the first item is placed at the origin, without an empty row
    // before it.
    EXPECT_EQ(flowGeometry({{50, 10}}, 0, 10, 5)[0], QRect(0, 0, 50, 10));
}

// `count` labels of 100x20 in `flow`, on `host`.
static std::vector<QLabel*> addFixedLabels(QWidget& host, FlowLayout& flow, int count) {
    // The host owns the labels; the returned pointers are valid only as long as it lives.
    std::vector<QLabel*> labels;
    for (int i = 0; i < count; ++i) {
        auto* l = new QLabel(&host);
        // A fixed size makes the expected geometry independent of the font and of the labels'
        // empty text.
        l->setFixedSize(100, 20);
        flow.addWidget(l);
        labels.push_back(l);
    }
    return labels;
}

TEST(FlowLayout, PlacesVisibleWidgetsAndReportsItsHeightForAWidth) {
    QWidget host;
    auto* flow = new FlowLayout(&host, 10, 5);
    const std::vector<QLabel*> labels = addFixedLabels(host, *flow, 3);
    // Two labels take 100 + 10 + 100 = 210 of the 230, so the third starts a second row: 20 + 5 +
    // 20 = 45. At 400 all three fit, as they need 320.
    EXPECT_EQ(flow->heightForWidth(230), 45);
    EXPECT_EQ(flow->heightForWidth(400), 20);
    // The host hasn't been shown yet, so none of the labels is on screen, but only this one is
    // explicitly hidden. The layout must skip it and still count the others.
    labels[1]->hide();
    EXPECT_EQ(flow->heightForWidth(230), 20);
    host.resize(230, 100);
    host.show();
    // Called directly, so the placement can be checked without waiting for a layout event. The
    // third label takes the place the hidden one left, at x = 100 + 10.
    flow->setGeometry(QRect(0, 0, 230, 100));
    EXPECT_EQ(labels[2]->geometry(), QRect(110, 0, 100, 20));
}

// Rows of a set width wrap the same in any wider room, centred in it, and the layout asks for that width.
TEST(FlowLayout, RowsOfASetWidthWrapTheSameInAWiderRoom) {
    QWidget host;
    auto* flow = new FlowLayout(&host, 10, 5);
    flow->setCentred(true);
    const std::vector<QLabel*> labels = addFixedLabels(host, *flow, 3);
    // The first row is 210 wide and so starts (230 - 210) / 2 = 10 into the set width; the single
    // label of the second starts at (230 - 100) / 2 = 65. In a room of 400 the whole block moves
    // right by 85, which puts them at 95 and 150.
    flow->setRowWidth(230);
    EXPECT_EQ(flow->sizeHint().width(), 230);
    EXPECT_EQ(flow->minimumSize().width(), 230);
    for (const int room : {230, 400}) {
        EXPECT_EQ(flow->heightForWidth(room), 45) << room;
        host.resize(room, 100);
        flow->setGeometry(QRect(0, 0, room, 100));
        const int left = (room - 230) / 2;
        EXPECT_EQ(labels[0]->geometry(), QRect(left + 10, 0, 100, 20)) << room;
        EXPECT_EQ(labels[2]->geometry(), QRect(left + 65, 25, 100, 20)) << room;
    }
    // Narrower than the set width, the room decides.
    EXPECT_EQ(flow->heightForWidth(150), 70);
}

TEST(Accent, DarkensOnlyOnALightScheme) {
    const QColor red(0xEF, 0x53, 0x50);
    EXPECT_EQ(foreground(red, true), red);
    const QColor light = foreground(red, false);
    // 0xEF is 239, and 60 % of it is 143.4; the tolerance of 1 leaves the rounding open.
    EXPECT_NEAR(light.red(), 0xEF * 0.6, 1);
    EXPECT_NEAR(light.green(), 0x53 * 0.6, 1);
    EXPECT_NEAR(light.blue(), 0x50 * 0.6, 1);
}

TEST(Chip, TintBorderAndPlainText) {
    Chip chip("<b>Live</b>", QColor(0xFF66BB6A));
    chip.resize(chip.sizeHint());
    // Were the text taken as rich text, the chip would need room for "Live" alone.
    EXPECT_GT(chip.sizeHint().width(), QFontMetrics(chip.font()).horizontalAdvance("Live") + 16);  // the tags count
    QImage image(chip.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    // DrawChildren without DrawWindowBackground keeps the widget's own background out, so the tint
    // blends with the black filled in above and can be worked out.
    chip.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    image.save(telvor::testing::artefactPath("chip.png"));
    // Inside, near the left end: the 18 % tint of the colour over black.
    const QColor inside = image.pixelColor(chip.height() / 2 + 1, chip.height() - 3);
    // 0xBB is 187, and 18 % of it is about 34; for red, 102 gives about 18.
    EXPECT_NEAR(inside.green(), 0xBB * 0.18, 8);
    EXPECT_NEAR(inside.red(), 0x66 * 0.18, 8);
    chip.set("Polling", QColor(0xFF42A5F5));
    EXPECT_EQ(chip.text(), "Polling");
}

TEST(Banner, ErrorAndInformationStyles) {
    Banner banner;
    banner.set("Log in to the board to see performance", true);
    EXPECT_TRUE(banner.isError());
    EXPECT_EQ(banner.color(), QColor(0xFFEF5350));
    // Found by object name, so renaming the label inside the banner breaks this test.
    auto* text = banner.findChild<QLabel*>("bannerText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // The same banner is reused, so this also checks that the error colour gives way to the other
    // one.
    banner.set("The board is warming up; retrying\u2026", false);
    EXPECT_EQ(banner.color(), QColor(0xFFFFB300));
    EXPECT_EQ(banner.text(), "The board is warming up; retrying\u2026");
    banner.resize(400, 40);
    QImage image(banner.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    banner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    image.save(telvor::testing::artefactPath("banner.png"));
    // Five pixels from the right end, where the text must not reach, so only the tint is read: 14
    // % of 255 is about 36, and of 179 about 25.
    const QColor tint = image.pixelColor(banner.width() - 5, banner.height() / 2);
    EXPECT_NEAR(tint.red(), 0xFF * 0.14, 8);
    EXPECT_NEAR(tint.green(), 0xB3 * 0.14, 8);
}

TEST(StationTheme, DarkPaletteFromTheGivenColoursAndAccentsFollowIt) {
    const QPalette p = stationPalette();
    EXPECT_EQ(p.color(QPalette::Window), QColor(0x07, 0x0C, 0x12));
    EXPECT_EQ(p.color(QPalette::Base), QColor(0x11, 0x1B, 0x25));
    EXPECT_TRUE(isDarkScheme(p));
    // A palette built from white derives its other colours from it and so stands for a light
    // scheme.
    EXPECT_FALSE(isDarkScheme(QPalette(Qt::white)));
    EXPECT_TRUE(stationStyleSheet().contains("1px solid"));
    EXPECT_TRUE(stationStyleSheet().contains("border-radius: 4px"));
    // A chip on the theme draws its accent unchanged; on a light palette 40 % darker.
    const QColor red(0xEF, 0x53, 0x50);
    // The dark round expects the full red of 239, the light one int(143.4) = 143.
    for (const bool dark : {true, false}) {
        Chip chip("XXXXXXXX", red);
        chip.setPalette(dark ? p : QPalette(Qt::white));
        QFont f = chip.font();
        // Large bold letters have strokes thick enough to contain pixels in the pure text colour;
        // small text could be all blended edges.
        f.setPixelSize(24);
        f.setBold(true);
        chip.setFont(f);
        chip.resize(chip.sizeHint());
        QImage image(chip.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        chip.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // On black the tint and blended edges are darker than the accent itself, so the highest
        // red found is the accent's.
        int reddest = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) reddest = std::max(reddest, image.pixelColor(x, y).red());
        }
        EXPECT_NEAR(reddest, dark ? 0xEF : int(0xEF * 0.6), 12) << dark;
    }
}

namespace {

// The spinner as drawn on a black ground, and how many of its pixels are (nearly) `colour`.
QImage drawn(Spinner& spinner) {
    QImage image(spinner.size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    spinner.render(&image);
    return image;
}

int pixelsOf(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The three channel differences are added up and must stay below 24: 8 + 8 + 7 counts,
            // 8 + 8 + 8 doesn't.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                24)
                ++count;
        }
    }
    return count;
}

}  // namespace

// The spinner turns while shown, its arc in the palette's highlight colour, and follows a new colour and a new
// size at once.
TEST(Spinner, TurnsInTheHighlightColourAndFollowsItsPaletteAndSize) {
    QWidget host;
    auto* spinner = new Spinner(&host, 24);
    // The host has no layout, so the size must be set by hand.
    spinner->resize(24, 24);
    QPalette palette = spinner->palette();
    palette.setColor(QPalette::Highlight, QColor(0, 200, 255));
    spinner->setPalette(palette);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_TRUE(spinner->isSpinning());
    const QImage first = drawn(*spinner);
    EXPECT_GT(pixelsOf(first, QColor(0, 200, 255)), 20);
    // The arc is moved by the running event loop, so the picture is drawn again until it differs
    // from the first, for up to 5 seconds.
    EXPECT_TRUE(waitUntil([&] { return drawn(*spinner) != first; }, 5s)) << "the arc did not turn";

    palette.setColor(QPalette::Highlight, QColor(255, 120, 0));
    spinner->setPalette(palette);
    // Drawn straight after setPalette(), with no waiting, so a colour kept from before would show
    // up here.
    const QImage orange = drawn(*spinner);
    EXPECT_EQ(pixelsOf(orange, QColor(0, 200, 255)), 0);
    EXPECT_GT(pixelsOf(orange, QColor(255, 120, 0)), 20);

    spinner->resize(48, 48);
    // Doubling the side must more than double the coloured pixels. The two strips checked below
    // are the outer 6 columns on each side, added together because the turning arc need not touch
    // both at once.
    const QImage large = drawn(*spinner);
    EXPECT_GT(pixelsOf(large, QColor(255, 120, 0)), 2 * pixelsOf(orange, QColor(255, 120, 0)));
    // The arc reaches the edges of the larger box.
    EXPECT_GT(pixelsOf(large.copy(0, 20, 6, 8), QColor(255, 120, 0)) +
                  pixelsOf(large.copy(42, 20, 6, 8), QColor(255, 120, 0)),
              0);

    // Only the host is hidden; the spinner goes with it as its child and must stop by itself.
    host.hide();
    EXPECT_FALSE(spinner->isSpinning());
}

// The station's file dialogs show a file's size, type and date whole ("16.0 KiB", "PNG image", the full date),
// not cut to "16....KiB".
TEST(StationFileDialog, TheDetailColumnsAreAsWideAsWhatTheyShow) {
    // This sets the font of the whole application, so it comes before the dialog is built and
    // fixes the widths that are measured.
    QApplication::setFont(QFont("DejaVu Sans", 9));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("a picture of the station with a long name.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(16 * 1024, 'x'));
    // Closing writes out what is still buffered, so the dialog finds the full 16 KiB.
    file.close();
    QFileDialog dialog(nullptr, "Attach picture", dir.path());
    useStationFileDialog(&dialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // A file dialog can hold more than one tree view; in Detail mode the visible one is the list
    // of files.
    QTreeView* details = nullptr;
    for (QTreeView* view : dialog.findChildren<QTreeView*>())
        if (view->isVisible()) details = view;
    ASSERT_NE(details, nullptr);
    // The file system model reads the folder in the background, so the row for the file appears
    // some time after the dialog.
    ASSERT_TRUE(waitUntil([&] { return details->model()->rowCount(details->rootIndex()) == 1; }, 10s));
    // Lets the events that follow the new row run, so that column widths are up to date before
    // they are measured.
    QCoreApplication::processEvents();
    dialog.grab().save(artefactPath("station-file-dialog.png"));
    // Starts at 1 because column 0 is the name, which may be cut.
    for (int column = 1; column < details->header()->count(); ++column) {
        // A hidden section reports a size of 0 and would fail the check for no reason.
        if (details->header()->isSectionHidden(column)) continue;
        const QString shown = details->model()->index(0, column, details->rootIndex()).data(Qt::DisplayRole).toString();
        EXPECT_GE(details->header()->sectionSize(column), details->fontMetrics().horizontalAdvance(shown))
            << "column " << column << ": " << shown.toStdString();
    }
}
