#include "task_manager/tab_page.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace telvor {

std::vector<double> sampleAges(const SampleList& samples) {
    std::vector<double> ages;
    if (samples.empty()) return ages;
    const double newest = static_cast<double>(samples.back()->tMs);
    ages.reserve(samples.size());
    for (const auto& s : samples) ages.push_back((newest - static_cast<double>(s->tMs)) / 1000.0);
    return ages;
}

std::vector<OptReal> sampleValues(const SampleList& samples,
                                  const std::function<OptReal(const BoardPerfSample&)>& value) {
    std::vector<OptReal> out;
    out.reserve(samples.size());
    for (const auto& s : samples) out.push_back(value(*s));
    return out;
}

TabPage::TabPage(QWidget* parent) : QStackedWidget(parent) {
    empty_ = new QLabel(this);
    empty_->setObjectName("emptyText");
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    addWidget(empty_);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("tabScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(scroll_);
    content_->setObjectName("tabContent");
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(12, 12, 12, 12);
    column_->setSpacing(8);
    scroll_->setWidget(content_);
    // The screen's surface shows through, also in the rounded corners of the floating panel.
    scroll_->viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);
    addWidget(scroll_);
    setCurrentIndex(0);
}

void TabPage::showEmpty(const QString& text) {
    if (empty_->text() != text) empty_->setText(text);
    setCurrentIndex(0);
}

void TabPage::showContent() { setCurrentIndex(1); }

QString TabPage::emptyText() const { return empty_->text(); }

ChartCardView ChartCardView::make(const QString& name, const QString& title, QWidget* parent) {
    ChartCardView v;
    v.chart = new PerfChart();
    v.chart->setObjectName(name + "Chart");
    v.card = new ChartCard(title, v.chart, parent);
    v.card->setObjectName(name);
    return v;
}

}  // namespace telvor
