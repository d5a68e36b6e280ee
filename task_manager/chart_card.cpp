#include "task_manager/chart_card.h"

#include "widgets/accent.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace telvor {

// Right-aligned bold text cut with an ellipsis to the width it gets (a QLabel would widen the card instead).
class ChartCard::Headline : public QWidget {
public:
    explicit Headline(QWidget* parent) : QWidget(parent) {
        QFont f = font();
        f.setBold(true);
        if (f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * 1.25);
        setFont(f);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void set(const QString& text, std::optional<QColor> color) {
        text_ = text;
        color_ = color;
        update();
    }
    QSize sizeHint() const override { return QSize(fontMetrics().horizontalAdvance(text_), fontMetrics().height()); }
    QSize minimumSizeHint() const override { return QSize(0, fontMetrics().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(color_ ? foreground(*color_, isDarkScheme(palette())) : palette().color(QPalette::WindowText));
        p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideRight, width()));
    }

private:
    QString text_;
    std::optional<QColor> color_;
};

ChartCard::ChartCard(const QString& title, QWidget* child, QWidget* parent) : QFrame(parent) {
    setObjectName("chartCard");
    setFrameShape(QFrame::StyledPanel);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(10, 8, 10, 8);
    layout_->setSpacing(4);
    auto* row = new QHBoxLayout();
    title_ = new QLabel(title, this);
    title_->setTextFormat(Qt::PlainText);
    title_->setObjectName("chartCardTitle");
    headlineLabel_ = new Headline(this);
    headlineLabel_->setObjectName("chartCardHeadline");
    row->addWidget(title_);
    row->addWidget(headlineLabel_, 1);
    layout_->addLayout(row);
    caption_ = new QLabel(this);
    caption_->setObjectName("chartCardCaption");
    caption_->setTextFormat(Qt::PlainText);
    // A long line (the FPGA's static resources) wraps in a narrow card instead of being cut.
    caption_->setWordWrap(true);
    QFont small = caption_->font();
    if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.8);
    caption_->setFont(small);
    caption_->setForegroundRole(QPalette::PlaceholderText);
    caption_->hide();
    layout_->addWidget(caption_);
    setChild(child);
}

void ChartCard::setTitle(const QString& title) { title_->setText(title); }
QString ChartCard::title() const { return title_->text(); }

void ChartCard::setHeadline(const QString& headline, std::optional<QColor> accent) {
    headline_ = headline;
    accent_ = accent;
    headlineLabel_->set(headline, accent);
    headlineLabel_->updateGeometry();
}

void ChartCard::setCaption(std::optional<QString> caption) {
    caption_->setText(caption.value_or(QString()));
    caption_->setVisible(caption.has_value());
}

void ChartCard::setChild(QWidget* child) {
    if (child == child_) return;
    if (child_) {
        layout_->removeWidget(child_);
        child_->deleteLater();
    }
    child_ = child;
    if (child_) layout_->addWidget(child_);
}

}  // namespace telvor
