#include "task_manager/perf_chart.h"

#include "task_manager/perf_text.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace telvor {

std::optional<double> ChartSeries::at(std::size_t index) const {
    if (index >= values.size()) return std::nullopt;
    const auto& v = values[index];
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

namespace perfchart {

double top(const PerfChartData& chart) {
    if (chart.max) return *chart.max;
    double m = chart.minTop.value_or(0);
    for (std::size_t j = 0; j < chart.ages.size(); ++j) {
        double sum = 0;
        for (const auto& s : chart.series) {
            const auto v = s.at(j);
            if (s.stacked) {
                sum += v.value_or(0);
                m = std::max(m, sum);
            } else if (v) {
                m = std::max(m, *v);
            }
        }
    }
    if (!(m > 0)) return 1;
    if (!std::isfinite(m)) return DBL_MAX;
    const double v = 1.1 * m;
    if (!std::isfinite(v)) return DBL_MAX;  // within 10 % of the largest double: no step above it exists
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    const double r = v / p;
    const double step = r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10;
    const double t = p * step;
    return std::isfinite(t) ? t : DBL_MAX;
}

QString topLabel(const PerfChartData& chart, double top) {
    if (chart.format) return QString::fromStdString(chart.format(top));
    return QString::fromStdString(perftext::fmt(top, std::fabs(top) >= 10 ? 1 : 2, chart.unit.toStdString()));
}

double xOf(double age, double width, double window) { return width * (1 - age / window); }

double yOf(double value, double min, double top, bool logScale, double height) {
    double a = value, lo = min, hi = top;
    if (logScale) {
        a = std::log10(std::max(value, min));
        lo = std::log10(min);
        hi = std::log10(top);
    }
    double t = hi == lo ? 0 : (a - lo) / (hi - lo);
    if (!std::isfinite(t)) t = 0;
    t = std::clamp(t, 0.0, 1.0);
    return height * (1 - t);
}

std::vector<Run> runs(const std::vector<double>& ages, double window, const std::function<bool(std::size_t)>& present) {
    std::vector<Run> out;
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i <= ages.size(); ++i) {
        const bool in = i < ages.size() && ages[i] <= window && present(i);
        if (in && !start) start = i;
        if (!in && start) {
            out.push_back(Run{*start, i - 1});
            start.reset();
        }
    }
    return out;
}

std::vector<std::pair<double, double>> dashes(double width) {
    std::vector<std::pair<double, double>> out;
    for (double x = 0; x < width; x += 8) out.emplace_back(x, std::min(x + 4, width));
    return out;
}

std::optional<std::size_t> hoverAt(const std::vector<double>& ages, double x, double width, double window) {
    if (ages.empty() || !(width > 0)) return std::nullopt;
    const double target = (1 - x / width) * window;
    std::size_t best = 0;
    double bestDistance = std::fabs(ages[0] - target);
    for (std::size_t i = 1; i < ages.size(); ++i) {
        const double d = std::fabs(ages[i] - target);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

double readoutLeft(double sampleX, double width) {
    if (width < kReadoutWidth) return 0;
    return std::clamp(sampleX + 10, 0.0, width - kReadoutWidth);
}

std::vector<QString> readoutLines(const PerfChartData& chart, std::size_t index) {
    std::vector<QString> lines;
    if (index >= chart.ages.size()) return lines;
    lines.push_back(QString::number(std::llround(chart.ages[index])) + " s ago");
    const std::string unit = chart.unit.isEmpty() ? std::string() : " " + chart.unit.toStdString();
    for (const auto& s : chart.series) {
        if (index >= s.values.size()) continue;
        const auto v = s.at(index);
        const std::string text = v ? perftext::exactValue(*v) + unit : "\u2013";
        lines.push_back(s.label + ": " + QString::fromStdString(text));
    }
    return lines;
}

}  // namespace perfchart

namespace {

constexpr double kAxisGap = 2;
constexpr double kLegendGap = 4;
constexpr double kSwatchWidth = 12;
constexpr double kSwatchHeight = 3;
constexpr double kLegendSpacing = 12;

QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

}  // namespace

PerfChart::PerfChart(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PerfChart::setData(PerfChartData data) {
    data_ = std::move(data);
    updateGeometry();
    update();
}

std::optional<std::size_t> PerfChart::hovered() const {
    if (hovered_ && *hovered_ < data_.ages.size()) return hovered_;
    return std::nullopt;
}

void PerfChart::hoverAtX(double x) {
    const auto picked = perfchart::hoverAt(data_.ages, x, width(), data_.window);
    if (!picked || picked == hovered_) return;
    hovered_ = picked;
    update();
}

void PerfChart::clearHover() {
    if (!hovered_) return;
    hovered_.reset();
    update();
}

QFont PerfChart::smallFont() const {
    QFont f = font();
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * 0.8);
    else
        f.setPixelSize(std::max(8, f.pixelSize() * 4 / 5));
    return f;
}

QRectF PerfChart::plotRect() const { return QRectF(0, 0, width(), data_.height); }

std::vector<PerfChart::LegendItem> PerfChart::legendLayout(double width, double top) const {
    std::vector<LegendItem> items;
    if (data_.series.size() < 2) return items;
    const QFontMetricsF fm(smallFont());
    double x = 0, y = top;
    for (const auto& s : data_.series) {
        const double w = kSwatchWidth + 4 + fm.horizontalAdvance(s.label);
        if (x > 0 && x + w > width) {
            x = 0;
            y += fm.height() + 2;
        }
        const double mid = y + fm.height() / 2;
        items.push_back(LegendItem{QRectF(x, mid - kSwatchHeight / 2, kSwatchWidth, kSwatchHeight),
                                   QPointF(x + kSwatchWidth + 4, y + fm.ascent()), s.label, s.color});
        x += w + kLegendSpacing;
    }
    return items;
}

int PerfChart::heightForWidth(int width) const {
    const QFontMetricsF fm(smallFont());
    double h = data_.height + kAxisGap + fm.height();
    const auto legend = legendLayout(width, 0);
    if (!legend.empty()) h += kLegendGap + legend.back().textAt.y() - fm.ascent() + fm.height();
    return static_cast<int>(std::ceil(h));
}

QSize PerfChart::sizeHint() const { return QSize(380, heightForWidth(380)); }
QSize PerfChart::minimumSizeHint() const { return QSize(120, heightForWidth(120)); }

void PerfChart::paintEvent(QPaintEvent*) {
    // Qt's raster engine cuts every large antialiased fill into pieces for the global thread pool and waits for
    // them, unless it already runs on a thread of that pool; a chart is hundreds of such fills, and handing them
    // over took longer than drawing them. So the chart is drawn into an image on one thread of the pool while
    // this thread waits (the widget does not change meanwhile), and the image is put on the widget. Layers drawn
    // over a transparent image and then over the background come out as if drawn over the background. When no
    // thread of the pool is free, the chart is drawn here as it is.
    const qreal ratio = devicePixelRatioF();
    QImage frame((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(ratio);
    frame.fill(Qt::transparent);
    QSemaphore drawn;
    const bool started = QThreadPool::globalInstance()->tryStart([this, &frame, &drawn] {
        QPainter painter(&frame);
        paintChart(painter, width());
        painter.end();
        drawn.release();
    });
    QPainter painter(this);
    if (!started) {
        paintChart(painter, width());
        return;
    }
    drawn.acquire();
    painter.drawImage(QPointF(0, 0), frame);
}

void PerfChart::paintChart(QPainter& painter, double W) const {
    const double H = data_.height;
    const double window = data_.window;
    const double top = perfchart::top(data_);
    const QPalette& pal = palette();
    const QColor gridColor = withAlpha(pal.color(QPalette::Mid), 0.6);
    const QColor labelColor = pal.color(QPalette::PlaceholderText);
    const QFont small = smallFont();
    auto y = [&](double v) { return perfchart::yOf(v, data_.min, top, data_.logScale, H); };
    auto x = [&](std::size_t i) { return perfchart::xOf(data_.ages[i], W, window); };

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // 1. grid
    painter.setPen(QPen(gridColor, 1));
    for (int i = 0; i <= 4; ++i) {
        const double gy = i * (H - 1) / 4 + 0.5;
        painter.drawLine(QPointF(0, gy), QPointF(W, gy));
    }
    for (double age : {0.0, 30.0, 60.0, 90.0, 120.0}) {
        const double gx = std::clamp(perfchart::xOf(age, W, window), 0.5, W - 0.5);
        painter.drawLine(QPointF(gx, 0), QPointF(gx, H));
    }
    // 2. thresholds
    for (const auto& t : data_.thresholds) {
        if (t.value > top) continue;
        painter.setPen(QPen(withAlpha(t.color, 0.8), 1));
        const double ty = std::clamp(y(t.value), 0.5, H - 0.5);
        for (const auto& [x0, x1] : perfchart::dashes(W)) painter.drawLine(QPointF(x0, ty), QPointF(x1, ty));
    }

    painter.setRenderHint(QPainter::Antialiasing, true);
    // 3. stacked series, each resting on the running sums of those before it
    std::vector<double> sums(data_.ages.size(), 0.0);
    for (const auto& s : data_.series) {
        if (!s.stacked) continue;
        std::vector<double> next(sums.size());
        for (std::size_t i = 0; i < sums.size(); ++i) next[i] = sums[i] + s.at(i).value_or(0);
        for (const auto& run :
             perfchart::runs(data_.ages, window, [&](std::size_t i) { return s.at(i).has_value(); })) {
            QPainterPath band;
            QPainterPath edge;
            for (std::size_t i = run.first; i <= run.last; ++i) {
                const QPointF p(x(i), y(next[i]));
                if (i == run.first) {
                    band.moveTo(p);
                    edge.moveTo(p);
                } else {
                    band.lineTo(p);
                    edge.lineTo(p);
                }
            }
            for (std::size_t i = run.last + 1; i-- > run.first;) band.lineTo(x(i), y(sums[i]));
            band.closeSubpath();
            painter.fillPath(band, withAlpha(s.color, 0.35));
            painter.strokePath(edge, QPen(s.color, 1));
        }
        sums = std::move(next);
    }
    // 4. unstacked series
    for (const auto& s : data_.series) {
        if (s.stacked) continue;
        for (const auto& run :
             perfchart::runs(data_.ages, window, [&](std::size_t i) { return s.at(i).has_value(); })) {
            if (run.first == run.last) {
                const double r = s.strokeWidth + 0.5;
                painter.setPen(Qt::NoPen);
                painter.setBrush(s.color);
                painter.drawEllipse(QPointF(x(run.first), y(*s.at(run.first))), r, r);
                painter.setBrush(Qt::NoBrush);
                continue;
            }
            QPainterPath line;
            for (std::size_t i = run.first; i <= run.last; ++i) {
                const QPointF p(x(i), y(*s.at(i)));
                if (i == run.first)
                    line.moveTo(p);
                else
                    line.lineTo(p);
            }
            if (s.fill) {
                QPainterPath area;
                area.moveTo(x(run.first), H);
                for (std::size_t i = run.first; i <= run.last; ++i) area.lineTo(x(i), y(*s.at(i)));
                area.lineTo(x(run.last), H);
                area.closeSubpath();
                painter.fillPath(area, withAlpha(s.color, 0.22));
            }
            QPen pen(s.color, s.strokeWidth);
            pen.setJoinStyle(Qt::RoundJoin);
            pen.setCapStyle(Qt::RoundCap);
            painter.strokePath(line, pen);
        }
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    // 5. hover line
    const auto hover = hovered();
    if (hover) {
        const double hx = std::clamp(x(*hover), 0.5, W - 0.5);
        painter.setPen(QPen(labelColor.isValid() ? labelColor : gridColor, 1));
        painter.drawLine(QPointF(hx, 0), QPointF(hx, H));
    }
    // 6. top label
    painter.setFont(small);
    painter.setPen(labelColor);
    const QFontMetricsF fm(small);
    painter.drawText(QPointF(3, 2 + fm.ascent()), perfchart::topLabel(data_, top));

    // read-out box over the plot
    if (hover) {
        const auto lines = perfchart::readoutLines(data_, *hover);
        const double left = perfchart::readoutLeft(x(*hover), W);
        const double boxWidth = std::min(perfchart::kReadoutWidth, W);
        const QRectF box(left, 4, boxWidth, 6 + fm.height() * static_cast<double>(lines.size()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(pal.color(QPalette::WindowText));
        painter.drawRoundedRect(box, 3, 3);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(pal.color(QPalette::Window));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const QString text = fm.elidedText(lines[i], Qt::ElideRight, boxWidth - 10);
            painter.drawText(QPointF(left + 5, box.top() + 3 + fm.ascent() + fm.height() * static_cast<double>(i)),
                             text);
        }
    }

    // axis labels under the plot
    painter.setPen(labelColor);
    const double axisBaseline = H + kAxisGap + fm.ascent();
    const QString left = QString::number(std::llround(window)) + " s ago";
    const QString right = QStringLiteral("0 s ago");
    painter.drawText(QPointF(0, axisBaseline), left);
    painter.drawText(QPointF(W - fm.horizontalAdvance(right), axisBaseline), right);

    // legend
    for (const auto& item : legendLayout(W, H + kAxisGap + fm.height() + kLegendGap)) {
        painter.fillRect(item.swatch, item.color);
        painter.setPen(pal.color(QPalette::WindowText));
        painter.drawText(item.textAt, item.label);
    }
    painter.restore();
}

void PerfChart::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    if (plotRect().contains(p))
        hoverAtX(p.x());
    else
        clearHover();
}

void PerfChart::mousePressEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    if (plotRect().contains(p)) hoverAtX(p.x());
}

void PerfChart::leaveEvent(QEvent*) { clearHover(); }

}  // namespace telvor
