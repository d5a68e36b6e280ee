// The performance chart: its geometry as pure functions, and frames rendered into a fixed-size image checked by
// pixel probes at computed coordinates (each frame is kept as an artefact).
#include "task_manager/chart_card.h"
#include "task_manager/perf_chart.h"

#include "support/fixtures.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

using namespace telvor;
using namespace telvor::perfchart;

namespace {

constexpr int kW = 380;
constexpr double kH = 110;

std::vector<double> agesEvery(double step, int count) {
    std::vector<double> ages;
    for (int i = count - 1; i >= 0; --i) ages.push_back(i * step);
    return ages;
}

std::vector<std::optional<double>> constant(double v, std::size_t n) {
    return std::vector<std::optional<double>>(n, v);
}

ChartSeries series(QString label, QColor color, std::vector<std::optional<double>> values, bool stacked = false) {
    ChartSeries s;
    s.label = std::move(label);
    s.color = color;
    s.values = std::move(values);
    s.stacked = stacked;
    return s;
}

// Renders the chart on black with a fixed palette and keeps the frame.
QImage render(PerfChart& chart, const QString& name) {
    QPalette pal;
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Mid, QColor(60, 60, 60));
    pal.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    chart.setPalette(pal);
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    chart.setFont(font);
    chart.resize(kW, chart.heightForWidth(kW));
    QImage image(kW, chart.height(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    chart.paintChart(painter, kW);
    painter.end();
    image.save(telvor::testing::artefactPath("perf_chart_" + name + ".png"));
    return image;
}

QColor at(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x), static_cast<int>(y));
}

bool near(const QColor& c, int r, int g, int b, int tolerance = 12) {
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
           std::abs(c.blue() - b) <= tolerance;
}

}  // namespace

TEST(PerfChartGeometry, TheTopIsAOneTwoFiveStepAtLeastTenPercentAboveTheLargestValue) {
    struct Case {
        std::vector<std::optional<double>> values;
        std::optional<double> minTop;
        double top;
    };
    const Case cases[] = {
        {{37.0}, std::nullopt, 50},
        {{45.0}, std::nullopt, 50},
        {{46.0}, std::nullopt, 100},
        {{0.004}, std::nullopt, 0.005},
        {{std::nullopt, 0.0}, std::nullopt, 1},
        {{}, std::nullopt, 1},
        {{50.0}, 90.0, 100},
        {{-5.0}, std::nullopt, 1},
        {{1.5}, std::nullopt, 2},
        {{9.0}, std::nullopt, 10},
        {{DBL_MAX}, std::nullopt, DBL_MAX},
        {{DBL_MAX / 1.05}, std::nullopt, DBL_MAX},
    };
    for (const auto& c : cases) {
        PerfChartData d;
        d.ages = agesEvery(1, static_cast<int>(std::max<std::size_t>(c.values.size(), 1)));
        d.series = {series("a", Qt::red, c.values)};
        d.minTop = c.minTop;
        const double t = top(d);
        EXPECT_TRUE(std::isfinite(t));
        EXPECT_DOUBLE_EQ(t, c.top) << (c.values.empty() || !c.values[0] ? -1 : *c.values[0]);
    }
    PerfChartData fixed;
    fixed.max = 7;
    fixed.ages = {0};
    fixed.series = {series("a", Qt::red, {500.0})};
    EXPECT_EQ(top(fixed), 7);

    // Stacked series add up per sample; an unstacked total beside them sets the scale when larger.
    PerfChartData stacked;
    stacked.ages = {1, 0};
    stacked.series = {series("user", Qt::red, {30.0, 30.0}, true), series("sys", Qt::green, {20.0, 20.0}, true),
                      series("irq", Qt::blue, {5.0, 5.0}, true), series("total", Qt::white, {56.0, 56.0})};
    EXPECT_EQ(top(stacked), 100);
    stacked.series.pop_back();
    EXPECT_EQ(top(stacked), 100);  // 55 -> 60.5 -> 100
    // Ages beyond the window still count toward the scale while in the list.
    PerfChartData old;
    old.ages = {200, 0};
    old.series = {series("a", Qt::red, {80.0, 1.0})};
    EXPECT_EQ(top(old), 100);
    // Stacked sums that overflow a double keep a finite top.
    PerfChartData huge;
    huge.ages = {0};
    huge.series = {series("a", Qt::red, {DBL_MAX}, true), series("b", Qt::red, {DBL_MAX}, true)};
    EXPECT_EQ(top(huge), DBL_MAX);
}

TEST(PerfChartGeometry, CoordinatesLabelsAndPicking) {
    EXPECT_DOUBLE_EQ(xOf(0, 600), 600);
    EXPECT_DOUBLE_EQ(xOf(120, 600), 0);
    EXPECT_DOUBLE_EQ(xOf(30, 600), 450);
    EXPECT_DOUBLE_EQ(yOf(75, 0, 100, false, kH), 27.5);
    EXPECT_DOUBLE_EQ(yOf(500, 0, 100, false, kH), 0);
    EXPECT_DOUBLE_EQ(yOf(-5, 0, 100, false, kH), kH);
    EXPECT_DOUBLE_EQ(yOf(5, 5, 5, false, kH), kH);  // an empty scale
    EXPECT_DOUBLE_EQ(yOf(1e-10, 1e-8, 1e-3, true, kH), kH);
    EXPECT_NEAR(yOf(1e-5, 1e-8, 1e-3, true, kH), kH * 2 / 5, 1e-9);
    EXPECT_DOUBLE_EQ(yOf(1, 0, 1, true, kH), kH);  // a log scale without a positive bottom stays drawable

    PerfChartData d;
    d.unit = "%";
    EXPECT_EQ(topLabel(d, 100), "100 %");
    d.unit = "Mbit/s";
    EXPECT_EQ(topLabel(d, 20), "20.0 Mbit/s");
    d.unit = "V";
    EXPECT_EQ(topLabel(d, 0.5), "0.50 V");
    d.format = [](double v) { return "fmt " + std::to_string(static_cast<int>(v)); };
    EXPECT_EQ(topLabel(d, 3), "fmt 3");

    EXPECT_EQ(hoverAt({60, 30.5, 29.5, 0}, 450, 600), 1u);  // equally near: the earlier one stays
    EXPECT_EQ(hoverAt({60, 30, 0}, 0, 600), 0u);
    EXPECT_EQ(hoverAt({60, 30, 0}, 600, 600), 2u);
    EXPECT_FALSE(hoverAt({}, 10, 600));
    EXPECT_FALSE(hoverAt({1}, 10, 0));

    EXPECT_DOUBLE_EQ(readoutLeft(100, 600), 110);
    EXPECT_DOUBLE_EQ(readoutLeft(590, 600), 430);
    EXPECT_DOUBLE_EQ(readoutLeft(-50, 600), 0);
    EXPECT_DOUBLE_EQ(readoutLeft(50, 150), 0);

    const auto d8 = dashes(21);
    ASSERT_EQ(d8.size(), 3u);
    EXPECT_EQ(d8[0], std::make_pair(0.0, 4.0));
    EXPECT_EQ(d8[2], std::make_pair(16.0, 20.0));
    EXPECT_EQ(dashes(18).back(), std::make_pair(16.0, 18.0));  // the last one cut at the edge

    const std::vector<double> ages{130, 100, 90, 80, 70, 60};
    const std::vector<bool> present{true, true, true, false, true, true};
    const auto r = runs(ages, 120, [&](std::size_t i) { return present[i]; });
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, 1u);  // 130 s is outside the window
    EXPECT_EQ(r[0].last, 2u);
    EXPECT_EQ(r[1].first, 4u);
    EXPECT_EQ(r[1].last, 5u);
}

TEST(PerfChartGeometry, ReadoutLinesUseTheExactValueAndSkipShortSeries) {
    PerfChartData d;
    d.ages = {61.6, 0};
    d.unit = "Mbit/s";
    d.series = {series("in", Qt::red, {12.0, std::nullopt}), series("out", Qt::green, {0.00000015}),
                series("none", Qt::blue, {})};
    const auto first = readoutLines(d, 0);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "62 s ago");
    EXPECT_EQ(first[1], "in: 12.0 Mbit/s");
    EXPECT_EQ(first[2], "out: 1.5e-7 Mbit/s");
    const auto second = readoutLines(d, 1);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1], "in: \u2013");
    EXPECT_TRUE(readoutLines(d, 2).empty());
}

TEST(PerfChartPaint, LinesBandsThresholdsAndDots) {
    const auto ages = agesEvery(1, 121);  // 120 s .. 0 s, oldest first
    const std::size_t n = ages.size();
    PerfChart chart;
    PerfChartData d;
    d.ages = ages;
    d.series = {series("user", QColor(255, 0, 0), constant(30, n), true),
                series("system", QColor(0, 255, 0), constant(20, n), true),
                series("irq", QColor(0, 0, 255), constant(5, n), true),
                series("total", QColor(255, 255, 0), constant(56, n))};
    d.thresholds = {{75, QColor(255, 0, 255)}, {150, QColor(0, 255, 255)}};
    chart.setData(d);
    const QImage image = render(chart, "stacked");
    const double x = xOf(45, kW);  // off the grid lines
    auto y = [](double v) { return yOf(v, 0, 100, false, kH); };
    // Bands at 35 % over black: 0-30 red, 30-50 green, 50-55 blue; the total as a line.
    EXPECT_TRUE(near(at(image, x, (y(0) + y(30)) / 2), 89, 0, 0))
        << at(image, x, (y(0) + y(30)) / 2).name().toStdString();
    EXPECT_TRUE(near(at(image, x, (y(30) + y(50)) / 2), 0, 89, 0));
    EXPECT_TRUE(near(at(image, x, (y(50) + y(55)) / 2), 0, 0, 89));
    EXPECT_TRUE(near(at(image, x + 3, y(56)), 255, 255, 0, 40));
    EXPECT_TRUE(near(at(image, x, y(80)), 0, 0, 0));  // nothing above the total but the grid
    // The 75 threshold is a dashed line three quarters up, in its colour at 80 %; the 150 one lies above the top.
    const double ty = std::floor(y(75));
    EXPECT_TRUE(near(at(image, 1, ty), 204, 0, 204, 30)) << at(image, 1, ty).name().toStdString();
    EXPECT_TRUE(near(at(image, 9, ty), 204, 0, 204, 30));
    EXPECT_TRUE(near(at(image, 6, ty), 0, 0, 0, 70));  // between two dashes: the background (or the grid at 0 s)
    for (int row = 0; row < kH; ++row) EXPECT_FALSE(near(at(image, 5, row), 0, 204, 204, 40)) << row;
    // Grid: the top line and the 30 s line.
    EXPECT_GT(at(image, 200, 0).red(), 20);
    EXPECT_GT(at(image, xOf(30, kW), 20).red(), 20);
}

TEST(PerfChartPaint, AStackedGapBreaksOnlyItsOwnBand) {
    const auto ages = agesEvery(1, 121);
    auto lower = constant(30, ages.size());
    for (std::size_t i = 55; i <= 65; ++i) lower[i].reset();  // around 60 s
    PerfChart chart;
    PerfChartData d;
    d.ages = ages;
    d.max = 100;
    d.series = {series("lower", QColor(255, 0, 0), lower, true),
                series("upper", QColor(0, 255, 0), constant(20, ages.size()), true)};
    chart.setData(d);
    const QImage image = render(chart, "stacked_gap");
    const double x = xOf(60, kW) + 2;  // off the 60 s grid line
    auto y = [](double v) { return yOf(v, 0, 100, false, kH); };
    EXPECT_TRUE(near(at(image, x, y(23)), 0, 0, 0));                    // no lower band at the gap
    EXPECT_TRUE(near(at(image, x, (y(0) + y(20)) / 2 + 4), 0, 89, 0));  // the upper band rests on 0 there
    EXPECT_TRUE(near(at(image, xOf(80, kW), (y(30) + y(50)) / 2), 0, 89, 0));
}

TEST(PerfChartPaint, LoneSamplesAreDotsAndAFilledLineShadesDownToTheBottom) {
    const auto ages = agesEvery(10, 13);  // 120, 110, ... 0
    std::vector<std::optional<double>> every;
    for (std::size_t i = 0; i < ages.size(); ++i)
        every.push_back(i % 2 == 0 ? std::optional<double>(50) : std::nullopt);
    PerfChart chart;
    PerfChartData d;
    d.ages = ages;
    d.max = 100;
    ChartSeries filled = series("filled", QColor(0, 0, 255), constant(20, ages.size()));
    filled.fill = true;
    d.series = {series("dots", QColor(255, 0, 0), every), filled};
    chart.setData(d);
    const QImage image = render(chart, "dots");
    auto y = [](double v) { return yOf(v, 0, 100, false, kH); };
    EXPECT_TRUE(near(at(image, xOf(60, kW), y(50)), 255, 0, 0, 40));          // a dot on an even sample
    EXPECT_TRUE(near(at(image, xOf(50, kW) + 0.5, y(50) - 1), 0, 0, 0, 30));  // nothing at an absent one
    EXPECT_TRUE(near(at(image, xOf(55, kW), y(50) - 1), 0, 0, 0, 30));        // no line between dots
    EXPECT_TRUE(near(at(image, xOf(45, kW), y(10)), 0, 0, 56, 12));           // 22 % fill under the line
    // Two series: a legend under the axis labels.
    EXPECT_GT(chart.heightForWidth(kW), kH + 25);
    PerfChart single;
    PerfChartData one;
    one.series = {series("only", Qt::red, {})};
    single.setData(one);
    EXPECT_LT(single.heightForWidth(kW), kH + 25);
}

TEST(PerfChartPaint, LogScaleAndTheHoverReadout) {
    const auto ages = agesEvery(1, 121);
    PerfChart chart;
    PerfChartData d;
    d.ages = ages;
    d.logScale = true;
    d.min = 1e-8;
    d.max = 1e-3;
    auto values = constant(1e-5, ages.size());
    for (std::size_t i = 0; i < 60; ++i) values[i] = 1e-10;
    d.series = {series("BER", QColor(255, 167, 38), values)};
    chart.setData(d);
    QImage image = render(chart, "log");
    EXPECT_TRUE(near(at(image, xOf(30, kW), std::round(kH * 2 / 5)), 255, 167, 38, 60));
    EXPECT_TRUE(near(at(image, xOf(90, kW), kH - 1), 255, 167, 38, 60));

    chart.resize(kW, chart.heightForWidth(kW));
    chart.hoverAtX(xOf(30, kW));
    ASSERT_EQ(chart.hovered(), 90u);
    image = render(chart, "log_hover");
    const double left = readoutLeft(xOf(30, kW), kW);
    EXPECT_TRUE(near(at(image, left + 2, 6), 255, 255, 255));  // the inverse-coloured box
    EXPECT_TRUE(near(at(image, left - 3, 6), 0, 0, 0, 70));
    // The hover line runs across the whole plot in the label colour.
    const int hx = static_cast<int>(xOf(30, kW));
    EXPECT_TRUE(near(at(image, hx, kH - 3), 150, 150, 150, 40) || near(at(image, hx - 1, kH - 3), 150, 150, 150, 40));
    // Fewer ages than the hovered index: none.
    d.ages = {0};
    d.series[0].values = {1e-5};
    chart.setData(d);
    EXPECT_FALSE(chart.hovered());
}

TEST(ChartCard, TitleHeadlineAccentAndCaption) {
    auto* chart = new PerfChart;
    ChartCard card("CPU", chart);
    card.resize(380, 200);
    card.setHeadline("42.0 %", QColor(0xFFEF5350));
    card.setCaption(QString("load 0.42 / 0.37 / 0.30"));
    card.show();
    EXPECT_EQ(card.title(), "CPU");
    EXPECT_EQ(card.headline(), "42.0 %");
    EXPECT_EQ(card.child(), chart);
    EXPECT_TRUE(card.findChild<QWidget*>("chartCardCaption")->isVisibleTo(&card));
    card.setCaption(std::nullopt);
    EXPECT_FALSE(card.findChild<QWidget*>("chartCardCaption")->isVisibleTo(&card));
    const QImage shot = telvor::testing::saveScreenshot(&card, "chart_card");
    // The card's frame is seen on the window.
    EXPECT_GE(telvor::testing::contrast(shot.pixelColor(0, shot.height() / 2), telvor::stationColors().background), 3);
}
