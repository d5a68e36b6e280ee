// The floating panel: fitting and clamping as pure functions, and the panel over a real area, moved by the task
// manager's header and resized by its grip with the mouse, following its area as the window shrinks and grows.
#include "task_manager/board_task_manager.h"
#include "task_manager/floating_panel.h"

#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace telvor;
using telvor::testing::findNamed;

namespace {

const QSize kMin(420, 320);

// A person's drag: press, moves in steps, release. The pointer moves on the screen; the widget under it may
// move along (a grip, a header), so every step is placed from the screen position.
void drag(QWidget* widget, QPoint from, QPoint delta, int steps = 4) {
    const QPoint start = widget->mapToGlobal(from);
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    for (int i = 1; i <= steps; ++i) {
        const QPoint global = start + delta * i / steps;
        QMouseEvent move(QEvent::MouseMove, QPointF(widget->mapFromGlobal(global)), QPointF(global), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
    }
    QTest::mouseRelease(widget, Qt::LeftButton, {}, widget->mapFromGlobal(start + delta));
}

}  // namespace

TEST(FloatingPanelGeometry, FitAndClamp) {
    struct FitCase {
        QSize wished, available, result;
    };
    for (const FitCase& c : {FitCase{{900, 640}, {1280, 720}, {900, 640}}, FitCase{{900, 640}, {600, 400}, {600, 400}},
                             FitCase{{100, 100}, {1280, 720}, {420, 320}}, FitCase{{100, 100}, {300, 200}, {300, 200}},
                             FitCase{{2000, 2000}, {1280, 720}, {1280, 720}}}) {
        EXPECT_EQ(floatingpanel::fit(c.wished, c.available, kMin), c.result)
            << c.wished.width() << "x" << c.available.width();
    }
    struct ClampCase {
        QPoint position;
        QSize size, available;
        QPoint result;
    };
    for (const ClampCase& c : {ClampCase{{190, 40}, {900, 640}, {1280, 720}, {190, 40}},
                               ClampCase{{-50, 900}, {900, 640}, {1280, 720}, {0, 80}},
                               ClampCase{{5000, -3}, {900, 640}, {1280, 720}, {380, 0}},
                               ClampCase{{10, 10}, {600, 400}, {500, 300}, {0, 0}}}) {
        EXPECT_EQ(floatingpanel::clamp(c.position, c.size, c.available), c.result);
    }
}

TEST(FloatingPanel, CentredMovedResizedAndKeptInsideItsArea) {
    QWidget area;
    area.resize(1280, 720);
    QWidget* built = nullptr;
    FloatingPanel::MoveAction move;
    auto* panel = new FloatingPanel(
        [&](QWidget* parent, FloatingPanel::MoveAction m) {
            move = m;
            return built = new QWidget(parent);
        },
        &area);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    EXPECT_EQ(panel->content(), built);
    EXPECT_EQ(panel->geometry(), QRect(190, 40, 900, 640));
    EXPECT_EQ(built->geometry(), QRect(0, 0, 900, 640));
    EXPECT_FALSE(panel->offset().has_value());
    auto* grip = panel->resizeGrip();
    EXPECT_EQ(grip->geometry(), QRect(880, 620, 20, 20));
    EXPECT_EQ(grip->toolTip(), "Resize");
    EXPECT_EQ(grip->cursor().shape(), Qt::SizeFDiagCursor);

    // Dragging far beyond an edge stops flush with it.
    move(QPoint(-5000, 30));
    EXPECT_EQ(panel->geometry(), QRect(0, 70, 900, 640));
    move(QPoint(10000, 10000));
    EXPECT_EQ(panel->geometry(), QRect(380, 80, 900, 640));

    // The grip: a large shrink stops at the minimum, a large growth at the area's right and bottom edges.
    move(QPoint(-300, -40));
    EXPECT_EQ(panel->geometry().topLeft(), QPoint(80, 40));
    drag(grip, QPoint(10, 10), QPoint(-3000, -3000));
    EXPECT_EQ(panel->geometry(), QRect(80, 40, 420, 320));
    drag(panel->resizeGrip(), QPoint(10, 10), QPoint(5000, 5000));
    EXPECT_EQ(panel->geometry(), QRect(80, 40, 1200, 680));

    // The window shrinks to 500 x 300 and comes back: shown smaller meanwhile, then as stored.
    drag(panel->resizeGrip(), QPoint(10, 10), QPoint(-500, -300));
    const QRect stored = panel->geometry();
    EXPECT_EQ(stored, QRect(80, 40, 700, 380));
    area.resize(500, 300);
    QApplication::processEvents();
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 500, 300));
    area.resize(1280, 720);
    QApplication::processEvents();
    EXPECT_EQ(panel->geometry(), stored);
    const QImage shot = telvor::testing::saveScreenshot(&area, "floating_panel_area");
    // The grip's arrow stands out from what it is drawn on.
    const QPoint arrow = panel->resizeGrip()->mapTo(&area, QPoint(10, 10));
    const QPoint ground = panel->resizeGrip()->mapTo(&area, QPoint(3, 17));
    EXPECT_GE(telvor::testing::contrast(shot.pixelColor(arrow), shot.pixelColor(ground)), 2);
}

TEST(FloatingPanel, FirstLayoutInASmallAreaAndTheTaskManagerHeaderAsHandle) {
    QWidget area;
    area.resize(600, 400);
    BoardTaskManager* manager = nullptr;
    bool closed = false;
    const DvbDevice board("3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b", "Panel board", "127.0.0.1", "", false, true, QUrl(),
                          QUrl(), QUrl(), QUrl("http://127.0.0.1:9/api/tx/"), QUrl());
    auto* panel = new FloatingPanel(
        [&](QWidget* parent, FloatingPanel::MoveAction move) {
            manager = new BoardTaskManager(
                board, [&closed] { closed = true; }, move, {}, parent);
            return manager;
        },
        &area);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 600, 400));
    area.resize(1280, 720);
    QApplication::processEvents();
    EXPECT_EQ(panel->geometry(), QRect(190, 40, 900, 640));

    auto* handle = findNamed<QWidget>(manager, "titleArea");
    EXPECT_EQ(handle->cursor().shape(), Qt::SizeAllCursor);
    EXPECT_GE(handle->height(), 44);
    drag(handle, QPoint(20, 20), QPoint(-100, 25));
    EXPECT_EQ(panel->geometry(), QRect(90, 65, 900, 640));
    drag(findNamed<QWidget>(manager, "titleArea"), QPoint(20, 20), QPoint(-4000, -4000));
    EXPECT_EQ(panel->geometry().topLeft(), QPoint(0, 0));
    const QImage shot = telvor::testing::saveScreenshot(&area, "floating_panel_task_manager");
    // A lifted surface with rounded corners: the corner shows the window behind, just inside it the surface.
    EXPECT_EQ(shot.pixelColor(panel->mapTo(&area, QPoint(6, 6))), stationColors().surface);
    EXPECT_NE(shot.pixelColor(panel->mapTo(&area, QPoint(0, 0))), stationColors().surface);
    QTest::mouseClick(findNamed<QWidget>(manager, "closeButton"), Qt::LeftButton);
    EXPECT_TRUE(closed);
}
