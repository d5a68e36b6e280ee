// What the three task-manager tabs share: a page that is either a centred placeholder text or a vertically
// scrolling content, the chart series helpers (one value per sample, ages in seconds) and a chart card with its
// chart. Built once; a sync only switches the page and fills in texts and data, so the scroll position stays.
#pragma once

#include "task_manager/board_perf.h"
#include "task_manager/chart_card.h"
#include "task_manager/perf_chart.h"

#include <QColor>
#include <QStackedWidget>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace telvor {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// The colours the tabs use, as the board task manager names them.
namespace tmcolor {
inline const QColor green{0x66, 0xBB, 0x6A};
inline const QColor blue{0x42, 0xA5, 0xF5};
inline const QColor amber{0xFF, 0xB3, 0x00};
inline const QColor red{0xEF, 0x53, 0x50};
inline const QColor orange{0xFF, 0xA7, 0x26};
inline const QColor purple{0xAB, 0x47, 0xBC};
inline const QColor teal{0x26, 0xA6, 0x9A};
inline const QColor pink{0xEC, 0x40, 0x7A};
inline const QColor grey{0x9E, 0x9E, 0x9E};
}  // namespace tmcolor

// Ages of the samples in seconds before the newest one (which has age 0); empty for no samples.
std::vector<double> sampleAges(const SampleList& samples);
// One value (or none) per sample, in sample order.
std::vector<OptReal> sampleValues(const SampleList& samples,
                                  const std::function<OptReal(const BoardPerfSample&)>& value);

class TabPage : public QStackedWidget {
    Q_OBJECT

public:
    explicit TabPage(QWidget* parent = nullptr);

    void showEmpty(const QString& text);
    void showContent();
    bool showsEmpty() const { return currentIndex() == 0; }
    QString emptyText() const;
    // The scrolling content's widget and its column layout.
    QWidget* content() const { return content_; }
    QVBoxLayout* column() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    QLabel* empty_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
};

// A chart card holding one chart, named by `name` (the card) and `name` + "Chart" (the chart).
struct ChartCardView {
    ChartCard* card = nullptr;
    PerfChart* chart = nullptr;

    static ChartCardView make(const QString& name, const QString& title, QWidget* parent);
};

}  // namespace telvor
