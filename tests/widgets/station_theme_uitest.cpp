// The station theme as the operator sees it: the palette's pairs readable, every state of a control told apart
// at a glance in the pixels the style draws, the one glyph set, and texts shown without mnemonics. The test
// entry point has applied the theme to the whole process, as both program modes do.
#include "widgets/glyph_icon.h"
#include "widgets/literal_text.h"
#include "widgets/segmented_choice.h"
#include "widgets/station_style.h"
#include "widgets/station_theme.h"

#include "support/widget_helpers.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSlider>
#include <QTabBar>
#include <QStyleOption>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>

namespace telvor {
namespace {

using testing::contrast;
using testing::saveScreenshot;
using testing::strongestContrast;

// Only for failure messages: QColor::name() gives "#rrggbb", so alpha is dropped, and the
// std::string can be streamed into a gtest message.
std::string name(const QColor& c) { return c.name().toStdString(); }

// The colour that covers most of `area` in `image`.
QColor commonColour(const QImage& image, const QRect& area) {
    // The area must hold at least one pixel and lie inside the image: with nothing counted there
    // would be no entry to return. QRect's right() and bottom() are the last column and row inside
    // the rectangle, hence the <= in both loops.
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    // On a tie the first entry in map order wins, the one with the lowest QRgb value, so the
    // answer doesn't depend on the order of the scan.
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return QColor::fromRgb(most->first);
}

// Each channel is compared on its own and the limit is inclusive: with the default 6, a red of 95
// matches 101 but not 102. Alpha plays no part. A larger tolerance loosens an EXPECT_TRUE but
// makes an EXPECT_FALSE stricter, as some channel must then differ by more than that amount.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The layout is settled first, so that the widget is drawn at its final size. The tests read the
// image at widget coordinates, which are the same as pixel coordinates only while the device pixel
// ratio is 1.
QImage grabSettled(QWidget* widget) {
    testing::settleLayout();
    return widget->grab().toImage();
}

TEST(StationTheme, IsTheWholeProcesssLookAndApplyingItAgainChangesNothing) {
    const StationColors c = stationColors();
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), c.background);
    QDialog dialog;  // any window of either program mode
    EXPECT_EQ(dialog.palette().color(QPalette::Window), c.background);
    EXPECT_EQ(dialog.palette().color(QPalette::Base), c.surface);
    // Kept for comparison only and not dereferenced: QApplication::setStyle() deletes the style it
    // replaces, so an unchanged pointer shows that the second call left the installed style in
    // place.
    const QStyle* style = QApplication::style();
    applyStationTheme(*qApp);
    EXPECT_EQ(QApplication::style(), style);
    EXPECT_EQ(qApp->styleSheet(), stationStyleSheet());
}

TEST(StationTheme, TextAndStateMarksStandOutFromWhatTheyAreDrawnOn) {
    const QPalette p = stationPalette();
    const StationColors c = stationColors();
    // `least` is an inclusive lower bound on the contrast of `front` against `back`; `what` names
    // the pair when it fails.
    struct Pair {
        const char* what;
        QColor front;
        QColor back;
        double least;
    };
    // The group defaults to Active, so the rows for disabled text measure a disabled front on an
    // active ground. The disabled selection is the exception and takes both its colours from the
    // Disabled group.
    const auto role = [&p](QPalette::ColorRole r, QPalette::ColorGroup g = QPalette::Active) { return p.color(g, r); };
    const std::vector<Pair> pairs{
        {"text on the window", role(QPalette::WindowText), role(QPalette::Window), 4.5},
        {"text in a field", role(QPalette::Text), role(QPalette::Base), 4.5},
        {"hint in a field", role(QPalette::PlaceholderText), role(QPalette::Base), 4.5},
        {"button text", role(QPalette::ButtonText), role(QPalette::Button), 4.5},
        {"tooltip", role(QPalette::ToolTipText), role(QPalette::ToolTipBase), 4.5},
        {"selected row", role(QPalette::HighlightedText), role(QPalette::Highlight), 4.5},
        {"link", role(QPalette::Link), role(QPalette::Window), 4.5},
        {"error", role(QPalette::BrightText), role(QPalette::Base), 4.5},
        {"disabled text on the window", role(QPalette::WindowText, QPalette::Disabled), role(QPalette::Window), 4.5},
        {"disabled text in a field", role(QPalette::Text, QPalette::Disabled), role(QPalette::Base), 4.5},
        {"disabled button text", role(QPalette::ButtonText, QPalette::Disabled), role(QPalette::Button), 4.5},
        {"disabled selection", role(QPalette::HighlightedText, QPalette::Disabled),
         role(QPalette::Highlight, QPalette::Disabled), 4.5},
        {"checked mark on the window", c.primary, c.background, 4.5},
        {"checked mark on a surface", c.primary, c.surface, 4.5},
        {"checked segment against a resting one", c.primary, c.raised, 4.5},
        {"text on a filled button", c.onPrimary, c.primary, 4.5},
        {"unchecked box on the window", c.onSurfaceVariant, c.background, 4.5},
        {"unchecked box on a raised row", c.onSurfaceVariant, c.raised, 4.5},
        {"hovered edge", c.outline, c.raised, 4.5},
        {"disabled mark on the window", c.disabled, c.background, 4.5},
        {"disabled mark on a surface", c.disabled, c.surface, 4.5},
        {"menu divider", c.outline, c.surface.lighter(108), 4.5},
        {"frame on the window", c.outlineVariant, c.background, 3},
        {"frame on a surface", c.outlineVariant, c.surface, 3},
        {"warning row", warningColor(), c.background, 4.5},
        {"muted icon", mutedColor(), c.raised, 4.5},
        // Disabled must read as disabled, not merely as another text colour.
        {"enabled text against disabled text", c.onSurface, c.disabled, 2},
    };
    // EXPECT rather than ASSERT, so one run reports each pair that falls short, with both of its
    // colours.
    for (const Pair& pair : pairs) {
        EXPECT_GE(contrast(pair.front, pair.back), pair.least)
            << pair.what << ": " << name(pair.front) << " on " << name(pair.back);
    }
}

// Panels of a push button in each state, drawn by the style itself.
TEST(StationStyle, EveryButtonStateHasItsOwnLook) {
    // The button is never shown. It serves as the widget handed to the style, which is how the
    // style can find out that it is filled, and its size matches the rectangle drawn below.
    QPushButton button("Save");
    button.resize(120, 32);
    // `flags` go into the style option, whereas `filled` has no QStyle flag and is set on the
    // button itself.
    struct State {
        const char* what;
        QStyle::State flags;
        bool filled;
    };
    // A state is disabled here simply by lacking State_Enabled, so State_None is the plain
    // disabled button and State_On alone a disabled one that is checked.
    const std::vector<State> states{
        {"resting", QStyle::State_Enabled | QStyle::State_Raised, false},
        {"hovered", QStyle::State_Enabled | QStyle::State_MouseOver, false},
        {"pressed", QStyle::State_Enabled | QStyle::State_Sunken, false},
        {"checked", QStyle::State_Enabled | QStyle::State_On, false},
        {"filled", QStyle::State_Enabled | QStyle::State_Raised, true},
        {"disabled", QStyle::State_None, false},
        {"disabled and checked", QStyle::State_On, false},
    };
    // Keyed by the `what` texts above. The checks below must spell them the same way: operator[]
    // gives an invalid QColor for an unknown key instead of failing.
    std::map<std::string, QColor> fills;
    for (const State& state : states) {
        // Set anew for each state, since the same button is reused and would otherwise stay filled
        // after the "filled" row.
        setFilled(&button, state.filled);
        QStyleOptionButton option;
        // initFrom() must come first: it copies palette, rectangle and state from the hidden
        // button, and the next two lines then replace the state and the rectangle with those under
        // test.
        option.initFrom(&button);
        option.state = state.flags;
        option.rect = QRect(0, 0, 120, 32);
        QImage image(120, 32, QImage::Format_ARGB32);
        // Starting from the window colour lets a panel that paints no fill read back as the
        // background, which is what the disabled state is checked for.
        image.fill(stationColors().background);
        QPainter painter(&image);
        button.style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &painter, &button);
        painter.end();
        // The primitive draws the panel without the label, so the centre of the 120x32 image is
        // the fill and not a letter.
        fills[state.what] = image.pixelColor(60, 16);
    }
    const StationColors c = stationColors();
    EXPECT_TRUE(near(fills["checked"], c.primary)) << name(fills["checked"]);
    EXPECT_TRUE(near(fills["filled"], c.primary)) << name(fills["filled"]);
    EXPECT_TRUE(near(fills["disabled"], c.background)) << "a disabled button has no fill";
    EXPECT_TRUE(near(fills["disabled and checked"], c.disabled)) << "a disabled selection is grey";
    // 1.15 asks only for a visible step from the resting fill. The "filled" and "disabled and
    // checked" states are left out because their exact colours are checked above.
    for (const char* other : {"hovered", "pressed", "checked", "disabled"}) {
        EXPECT_GE(contrast(fills[other], fills["resting"]), 1.15) << other << " looks like resting";
    }
    // The checked fill has to stand out far more than a hover does, so it gets the stricter limit
    // on top of the 1.15.
    EXPECT_GE(contrast(fills["checked"], fills["resting"]), 4.5);
}

TEST(StationStyle, CheckBoxesShowBothValuesAndTheirDisabledForm) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    std::vector<QCheckBox*> boxes;
    // The order fixes the indexes used below: 0 is unchecked, 1 checked, 2 unchecked and disabled,
    // 3 checked and disabled.
    for (const auto& [checked, enabled] :
         std::vector<std::pair<bool, bool>>{{false, true}, {true, true}, {false, false}, {true, false}}) {
        auto* box = new QCheckBox("TX inhibit", &window);
        box->setChecked(checked);
        box->setEnabled(enabled);
        column->addWidget(box);
        boxes.push_back(box);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const StationColors c = stationColors();
    // Asks the style where it puts the indicator instead of assuming a position. The rectangle is
    // in the box's own coordinates, so it can be applied directly to the grabbed image of that
    // box.
    const auto indicator = [](QCheckBox* box) {
        QStyleOptionButton option;
        option.initFrom(box);
        return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    };
    std::vector<QImage> images;
    for (QCheckBox* box : boxes) images.push_back(grabSettled(box));
    // One rectangle serves all four images, because the boxes have the same text and share one
    // column, so their geometry is the same.
    const QRect mark = indicator(boxes[0]);
    // An ASSERT, because an empty indicator rectangle would leave commonColour() with no pixels to
    // count.
    ASSERT_GE(mark.width(), 10);
    // An outline is only a few pixels of the indicator, so the strongest contrast finds it, while
    // the most common colour tells whether the inside is filled. The same two measures are used on
    // the other boxes.
    EXPECT_GE(strongestContrast(images[0], mark, c.background), 4.5) << "an unchecked box shows its outline";
    EXPECT_TRUE(near(commonColour(images[0], mark), c.background)) << "and is empty";
    EXPECT_TRUE(near(commonColour(images[1], mark), c.primary)) << "a checked box is filled";
    EXPECT_GE(strongestContrast(images[2], mark, c.background), 4.5) << "a disabled box is still seen";
    EXPECT_TRUE(near(commonColour(images[3], mark), c.disabled)) << "a disabled checked box is grey";
    // The label says which boxes are disabled.
    const QRect label(mark.right() + 8, 0, boxes[0]->width() - mark.right() - 8, boxes[0]->height());
    // The enabled label must beat the disabled one by more than 4 in contrast: 12 against 7
    // passes, 10 against 7 doesn't.
    EXPECT_GT(strongestContrast(images[0], label, c.background), strongestContrast(images[2], label, c.background) + 4);
    saveScreenshot(&window, "theme-check-boxes");
}

TEST(StationStyle, TheSelectedSegmentIsPlainlyTheOneThatIsOn) {
    SegmentedChoice choice("theme-segments", "Bars", "Line");
    choice.resize(240, 36);
    // Indexes start at 0, so this selects "Line", and button(1) is the one expected to be on.
    choice.setSelected(1);
    choice.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&choice));
    const QImage off = grabSettled(choice.button(0));
    const QImage on = grabSettled(choice.button(1));
    // Column 5 at half height is meant to hit the fill: inside the edge and left of the label,
    // which is looked for from column 8 on.
    const QColor offFill = off.pixelColor(5, off.height() / 2);
    const QColor onFill = on.pixelColor(5, on.height() / 2);
    EXPECT_TRUE(near(onFill, stationColors().primary)) << name(onFill);
    EXPECT_GE(contrast(onFill, offFill), 4.5) << name(onFill) << " against " << name(offFill);
    // Its label is dark on the fill, and readable.
    EXPECT_GE(strongestContrast(on, on.rect().adjusted(8, 4, -8, -4), onFill), 4.5);
}

TEST(StationStyle, ADisabledSliderDiffersFromAnEnabledOne) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* enabled = new QSlider(Qt::Horizontal, &window);
    auto* disabled = new QSlider(Qt::Horizontal, &window);
    // Both sliders get the same range, value and width, so that a position worked out for one also
    // holds for the other. Value 5 of 0 to 10 puts the handle in the middle and leaves track on
    // both sides.
    for (QSlider* s : {enabled, disabled}) {
        s->setRange(0, 10);
        s->setValue(5);
        s->setFixedWidth(200);
        column->addWidget(s);
    }
    disabled->setEnabled(false);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The option is filled by hand because QSlider::initStyleOption() is protected. The style
    // needs the range and the slider position to place the handle; without them the rectangle
    // wouldn't follow the value.
    const auto handleCentre = [](QSlider* s) {
        QStyleOptionSlider option;
        option.initFrom(s);
        option.orientation = s->orientation();
        option.minimum = s->minimum();
        option.maximum = s->maximum();
        option.sliderPosition = s->sliderPosition();
        option.sliderValue = s->value();
        return s->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, s).center();
    };
    const QImage on = grabSettled(enabled);
    const QImage off = grabSettled(disabled);
    const StationColors c = stationColors();
    EXPECT_TRUE(near(on.pixelColor(handleCentre(enabled)), c.primary));
    // The wide tolerance makes this strict: at least one channel must be more than 40 away from
    // the primary colour, so a slightly dimmed handle would fail.
    EXPECT_FALSE(near(off.pixelColor(handleCentre(disabled)), c.primary, 40)) << "no primary handle when disabled";
    // The filled part of the track, left of the handle.
    const QPoint track(handleCentre(enabled).x() - 30, handleCentre(enabled).y());
    EXPECT_TRUE(near(on.pixelColor(track), c.primary));
    // The point comes from the enabled slider and is valid here because both sliders have the same
    // geometry and value.
    EXPECT_TRUE(near(off.pixelColor(track), c.disabled));
    EXPECT_GE(contrast(off.pixelColor(track), c.background), 4.5) << "the disabled value is still readable";
    saveScreenshot(&window, "theme-sliders");
}

TEST(StationStyle, KeyboardFocusRingsTheButton) {
    QWidget window;
    auto* row = new QVBoxLayout(&window);
    auto* first = new QPushButton("Discover boards", &window);
    auto* second = new QPushButton("Connect", &window);
    row->addWidget(first);
    row->addWidget(second);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Only a widget in the active window can have the focus; otherwise setFocus() merely notes it
    // for later and hasFocus() stays false.
    QApplication::setActiveWindow(&window);
    // The starting point for the Tab below. The tab order follows the order of creation, so one
    // Tab leads from the first button to the second.
    first->setFocus(Qt::TabFocusReason);
    // A real key press rather than setFocus() on the second button, since Qt marks the window for
    // focus changes made by keyboard and a style may draw the ring only then.
    QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->hasFocus(); }));
    const QImage focused = grabSettled(second);
    // Grabbed after the focus has moved on, so this button shows its look without a ring.
    const QImage resting = grabSettled(first);
    // One pixel in from the left edge, at half height. The tolerance of 30 allows for a ring pixel
    // blended with its neighbours.
    const QPoint edge(1, focused.height() / 2);
    EXPECT_TRUE(near(focused.pixelColor(edge), stationColors().primary, 30)) << name(focused.pixelColor(edge));
    EXPECT_FALSE(near(resting.pixelColor(edge), stationColors().primary, 30));
}

TEST(StationStyle, FramesAndMenuDividersAreSeen) {
    const StationColors c = stationColors();
    QFrame frame;
    frame.setFrameShape(QFrame::StyledPanel);
    frame.resize(120, 60);
    // The frame needs no show(): grab() also renders a hidden widget. Column 0 at row 30, half of
    // the height of 60, is then on the left frame line.
    const QImage framed = grabSettled(&frame);
    EXPECT_GE(contrast(framed.pixelColor(0, 30), c.background), 3) << name(framed.pixelColor(0, 30));

    QMenu menu;
    menu.addAction("Lower 435.250 MHz");
    QAction* divider = menu.addSeparator();
    menu.addAction("Mute microphone");
    // popup() returns at once, whereas exec() would block the test until the menu was closed.
    menu.popup(QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    const QImage image = grabSettled(&menu);
    const QRect line = menu.actionGeometry(divider);
    // The ground is sampled from the menu itself, beside the start of the divider line, so the
    // next check compares the line with what really surrounds it. The 12 pixels taken off each end
    // keep the menu's margins out of that check.
    const QColor ground = image.pixelColor(line.left() + 2, line.top());
    EXPECT_GE(strongestContrast(image, line.adjusted(12, 0, -12, 0), ground), 4.5) << "the divider is plain";
    EXPECT_GE(contrast(image.pixelColor(0, image.height() / 2), c.background), 3) << "the menu has an edge";
    saveScreenshot(&menu, "theme-menu");
    menu.close();
}

TEST(StationStyle, TheSelectedTabIsMarked) {
    QTabBar tabs;
    tabs.setDocumentMode(true);
    tabs.addTab("Performance");
    tabs.addTab("Processes");
    tabs.setCurrentIndex(1);
    // No layout sizes the bar here, so it is given its preferred size, at which both tabs fit.
    tabs.resize(tabs.sizeHint());
    tabs.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tabs));
    const QImage image = grabSettled(&tabs);
    // bottom() is the last row inside the tab, so this reads the row above it: for a tab of height
    // 30 at the top, row 28. The selection mark is expected there, under the middle of the text.
    const auto foot = [&](int index) {
        const QRect r = tabs.tabRect(index);
        return image.pixelColor(r.center().x(), r.bottom() - 1);
    };
    EXPECT_TRUE(near(foot(1), stationColors().primary)) << name(foot(1));
    EXPECT_FALSE(near(foot(0), stationColors().primary, 40)) << name(foot(0));
}

// Every state side by side, for a person to look at.
TEST(StationStyle, ControlSheet) {
    // Nothing here checks a colour; apart from the window having to appear, the result is the
    // screenshot. The controls are children of the sheet and are deleted with it.
    QWidget sheet;
    sheet.setObjectName("theme-sheet");
    auto* grid = new QGridLayout(&sheet);
    int row = 0;
    // Each call fills one grid row, with the caption in column 0 and the widgets from column 1,
    // and then moves `row` on for the next call.
    const auto add = [&](const QString& caption, std::vector<QWidget*> widgets) {
        grid->addWidget(new QLabel(caption, &sheet), row, 0);
        int column = 1;
        for (QWidget* w : widgets) grid->addWidget(w, row, column++);
        ++row;
    };
    auto button = [&](const QString& text, bool enabled, bool checked = false, bool filled = false) {
        auto* b = new QPushButton(text, &sheet);
        // Must precede setChecked(), which has no effect on a button that isn't checkable. Buttons
        // that start unchecked stay plain push buttons.
        b->setCheckable(checked);
        b->setChecked(checked);
        b->setEnabled(enabled);
        setFilled(b, filled);
        return b;
    };
    add("Buttons", {button("Resting", true), button("Checked", true, true), button("Filled", true, false, true),
                    button("Disabled", false), button("Off and on", false, true)});
    auto box = [&](bool checked, bool enabled) {
        auto* b = new QCheckBox(enabled ? "Enabled" : "Disabled", &sheet);
        b->setChecked(checked);
        b->setEnabled(enabled);
        return b;
    };
    add("Check boxes", {box(false, true), box(true, true), box(false, false), box(true, false)});
    auto radio = [&](bool checked, bool enabled) {
        auto* b = new QRadioButton(checked ? "On" : "Off", &sheet);
        // Radio buttons with the same parent exclude each other by default, so without this the
        // last checked one would switch off the earlier one and the row would lose its enabled
        // "On".
        b->setAutoExclusive(false);
        b->setChecked(checked);
        b->setEnabled(enabled);
        return b;
    };
    add("Radio buttons", {radio(false, true), radio(true, true), radio(false, false), radio(true, false)});
    auto slider = [&](bool enabled) {
        auto* s = new QSlider(Qt::Horizontal, &sheet);
        // On QSlider's default range of 0 to 99, so there is track on both sides of the handle.
        s->setValue(60);
        s->setEnabled(enabled);
        return s;
    };
    add("Sliders", {slider(true), slider(false)});
    auto tool = [&](Glyph glyph, bool checked, bool enabled) {
        auto* t = new QToolButton(&sheet);
        t->setIcon(glyphIcon(glyph));
        t->setCheckable(true);
        t->setChecked(checked);
        t->setEnabled(enabled);
        t->setIconSize(QSize(24, 24));
        return t;
    };
    add("Tool buttons", {tool(Glyph::screenShare, false, true), tool(Glyph::screenShare, true, true),
                         tool(Glyph::record, false, false), tool(Glyph::record, true, false)});
    auto* frame = new QFrame(&sheet);
    frame->setFrameShape(QFrame::StyledPanel);
    // An empty frame has no content to give it a size, so it needs a minimum to be visible in the
    // grid.
    frame->setMinimumSize(120, 40);
    add("Frame", {frame});
    sheet.resize(720, 320);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    saveScreenshot(&sheet, "theme-controls");
}

TEST(GlyphIcon, EveryGlyphIsItsOwnPictureInOneColour) {
    const QColor ink(0x5F, 0xDB, 0xB4);
    QSet<QByteArray> seen;
    const int size = 48;
    // Ten columns by five rows of 48-pixel cells, which is room for 50 glyphs; a glyph beyond that
    // would be drawn outside the sheet.
    QImage sheet(size * 10, size * 5, QImage::Format_ARGB32);
    sheet.fill(stationColors().background);
    QPainter painter(&sheet);
    for (std::size_t i = 0; i < allGlyphs.size(); ++i) {
        const Glyph glyph = allGlyphs[i];
        // ARGB32 stores colours not multiplied by alpha, so a partly transparent pixel still shows
        // its true colour, and the raw bytes compared below have the same layout for each glyph.
        const QImage image = glyphPixmap(glyph, ink, size).toImage().convertToFormat(QImage::Format_ARGB32);
        int inked = 0;
        bool oneColour = true;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Soft edge pixels are left out of both the count and the colour check; near()
                // ignores alpha and wouldn't tell them apart.
                if (c.alpha() < 200) continue;
                ++inked;
                oneColour = oneColour && near(c, ink, 3);
            }
        }
        // Of 48 * 48 = 2304 pixels, more than 57 and, by the next check, fewer than 1728 must be
        // inked. This catches both a blank picture and a solid block.
        EXPECT_GT(inked, size * size / 40) << "glyph " << i << " draws next to nothing";
        EXPECT_LT(inked, size * size * 3 / 4) << "glyph " << i << " floods its box";
        EXPECT_TRUE(oneColour) << "glyph " << i << " is not in the colour asked for";
        // This constructor copies the bytes, 48 * 48 * 4 = 9216 of them, so the set may keep them
        // after the image is gone. Two glyphs count as alike only if all bytes match.
        const QByteArray bits(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
        EXPECT_FALSE(seen.contains(bits)) << "glyph " << i << " looks like another";
        seen.insert(bits);
        const QImage crossed = glyphPixmap(glyph, ink, size, true).toImage();
        EXPECT_NE(crossed, image) << "glyph " << i << " cannot be crossed out";
        // Ten to a row: glyph 23 goes to column 3, row 2, at (144, 96).
        painter.drawPixmap(static_cast<int>(i % 10) * size, static_cast<int>(i / 10) * size,
                           glyphPixmap(glyph, stationColors().onSurface, size));
    }
    painter.end();
    sheet.save(testing::artefactPath("glyphs.png"));
}

TEST(GlyphIcon, ADisabledControlShowsItsIconInTheDisabledColour) {
    // The pixel read below is the centre, so this needs a glyph that is inked at (12, 12).
    const QIcon icon = glyphIcon(Glyph::stop, stationColors().onSurface);
    const QImage normal = icon.pixmap(24, 24, QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(24, 24, QIcon::Disabled).toImage();
    EXPECT_TRUE(near(normal.pixelColor(12, 12), stationColors().onSurface));
    EXPECT_TRUE(near(disabled.pixelColor(12, 12), stationColors().disabled));
}

TEST(LiteralText, AnAmpersandIsShownAsItself) {
    struct Case {
        QString text;
        QString escaped;
    };
    // The second case shows that each ampersand is doubled, even one that already stands in a
    // pair: "&&" becomes "&&&&", because the input is literal text and not something already
    // escaped.
    for (const Case& c : std::vector<Case>{{"Help & encoding information", "Help && encoding information"},
                                           {"R&D && more", "R&&D &&&& more"},
                                           {"Plain", "Plain"}}) {
        EXPECT_EQ(literalText(c.text), c.escaped);
        QPushButton button;
        setLiteralText(&button, c.text);
        // Qt owns the interface, so it isn't deleted here. A button's accessible name has its
        // mnemonic marks resolved, "&&" becoming "&", so comparing it with the original text
        // checks the whole way there and back.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), c.text) << "what the button shows and says";
        EXPECT_TRUE(testing::mnemonicTexts(&button).empty());
    }
}

}  // namespace
// Qt takes a tooltip that looks like markup for rich text: a board named "<img src=...>" would draw a picture.
TEST(LiteralText, ATooltipShowsItsTextAndNoMarkup) {
    // The cases mix plain text, line breaks, double spaces, real tags and stray angle brackets,
    // since escaping one of these can spoil another: markup folds spaces and line breaks unless
    // they are preserved.
    for (const QString& text :
         {QString("Roof board"), QString("Signal 12 dB\nlocked"), testing::kMarkupText,
          QString("<b>bold</b>\nsecond  line & more"), QString("a < b > c"), QString("<qt>x</qt>")}) {
        SCOPED_TRACE(text.toStdString());
        const QString tip = plainToolTip(text);
        EXPECT_EQ(testing::shownAsText(tip), text);
        // The test Qt itself uses to choose between plain and rich text. Where it says plain there
        // is nothing to guard against, so the text must come back unchanged.
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip, text) << "plain text is left as it is";
        }
    }
}

}  // namespace telvor
