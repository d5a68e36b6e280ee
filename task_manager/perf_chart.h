// The 120 s time-series chart of the task manager: one or more series over a window that ends at the newest
// sample, with a grid, dashed thresholds, stacked bands, an automatic 1-2-5 or fixed value scale and a read-out of
// the sample under the pointer. The chart knows nothing of samples: the screen hands it ages and value lists.
// The geometry lives in the pure functions of `perfchart`, so it is testable without painting.
#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telvor {

struct ChartSeries {
    QString label;
    QColor color;
    // One entry per sample, in the order of the chart's ages; entries beyond the end count as absent.
    std::vector<std::optional<double>> values;
    bool stacked = false;
    bool fill = false;  // unstacked series only
    double strokeWidth = 1.6;

    std::optional<double> at(std::size_t index) const;
};

struct ChartThreshold {
    double value;
    QColor color;
};

// What one chart shows; the screen builds it anew for every snapshot.
struct PerfChartData {
    std::vector<double> ages;  // seconds before the newest sample, one per sample
    std::vector<ChartSeries> series;
    double min = 0;  // above 0 with logScale
    std::optional<double> max;
    std::optional<double> minTop;
    bool logScale = false;
    std::vector<ChartThreshold> thresholds;
    QString unit;
    std::function<std::string(double)> format;  // replaces the number text of the top label
    double height = 110;
    double window = 120;
};

namespace perfchart {

// A maximal sequence of consecutive samples, inside the window, whose value is present: [first, last].
struct Run {
    std::size_t first;
    std::size_t last;
};

double top(const PerfChartData& chart);
QString topLabel(const PerfChartData& chart, double top);
double xOf(double age, double width, double window = 120);
double yOf(double value, double min, double top, bool logScale, double height);
// Runs of a value list over the ages; `present` tells which indices hold a value.
std::vector<Run> runs(const std::vector<double>& ages, double window, const std::function<bool(std::size_t)>& present);
// The dashes of a threshold line: [x0, x1] pieces 4 px long every 8 px, the last cut at the right edge.
std::vector<std::pair<double, double>> dashes(double width);
// The sample nearest to the pointer at x; nullopt when there are no ages or the width is 0 or less.
std::optional<std::size_t> hoverAt(const std::vector<double>& ages, double x, double width, double window = 120);
// Left edge of the read-out box for a hovered sample at x.
double readoutLeft(double sampleX, double width);
// The read-out lines for a hovered index.
std::vector<QString> readoutLines(const PerfChartData& chart, std::size_t index);

constexpr double kReadoutWidth = 170;

}  // namespace perfchart

class PerfChart : public QWidget {
    Q_OBJECT

public:
    explicit PerfChart(QWidget* parent = nullptr);

    void setData(PerfChartData data);
    const PerfChartData& data() const { return data_; }
    // The hovered sample; an index at or beyond the number of ages counts as none.
    std::optional<std::size_t> hovered() const;
    // Picks the sample nearest to x in the plot (what a pointer move does); a redraw only when it changed.
    void hoverAtX(double x);
    void clearHover();

    // The plot's rectangle in widget coordinates.
    QRectF plotRect() const;
    // Paints the chart, `width` wide, at the painter's origin (the widget paints itself this way).
    void paintChart(QPainter& painter, double width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct LegendItem {
        QRectF swatch;
        QPointF textAt;
        QString label;
        QColor color;
    };
    std::vector<LegendItem> legendLayout(double width, double top) const;
    QFont smallFont() const;

    PerfChartData data_;
    std::optional<std::size_t> hovered_;
};

}  // namespace telvor
