#include "task_manager/floating_panel.h"

#include "widgets/glyph_icon.h"
#include "widgets/station_theme.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>

namespace telvor {

namespace floatingpanel {

QSize fit(QSize wished, QSize available, QSize minimum) {
    return QSize(std::min(std::max(wished.width(), minimum.width()), available.width()),
                 std::min(std::max(wished.height(), minimum.height()), available.height()));
}

QPoint clamp(QPoint position, QSize size, QSize available) {
    return QPoint(std::clamp(position.x(), 0, std::max(0, available.width() - size.width())),
                  std::clamp(position.y(), 0, std::max(0, available.height() - size.height())));
}

}  // namespace floatingpanel

namespace {

constexpr int kGripSize = 20;
constexpr int kArrowSize = 14;

// The 20 x 20 handle in the bottom-right corner: a south-east arrow in the outline colour.
class ResizeGrip : public QWidget {
public:
    explicit ResizeGrip(FloatingPanel* panel) : QWidget(panel), panel_(panel) {
        setObjectName("resizeGrip");
        setFixedSize(kGripSize, kGripSize);
        setToolTip("Resize");
        setCursor(Qt::SizeFDiagCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int m = (kGripSize - kArrowSize) / 2;
        p.drawPixmap(m, m,
                     glyphPixmap(Glyph::resizeCorner, stationColors().outline, kArrowSize, false, devicePixelRatioF()));
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
        last_ = e->globalPosition().toPoint();
        dragging_ = true;
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!dragging_) return;
        const QPoint now = e->globalPosition().toPoint();
        const QPoint delta = now - last_;
        last_ = now;
        if (!delta.isNull()) panel_->resizeBy(delta);
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

private:
    FloatingPanel* panel_;
    QPoint last_;
    bool dragging_ = false;
};

}  // namespace

FloatingPanel::FloatingPanel(Builder builder, QWidget* area, QSize initialSize, QSize minSize)
    : QWidget(area), minSize_(minSize), size_(initialSize) {
    setObjectName("floatingPanel");
    QPointer<FloatingPanel> self(this);
    content_ = builder ? builder(this,
                                 [self](QPoint delta) {
                                     if (self) self->moveBy(delta);
                                 })
                       : nullptr;
    grip_ = new ResizeGrip(this);
    grip_->raise();
    if (area) area->installEventFilter(this);
    relayout();
}

void FloatingPanel::relayout() {
    available_ = parentWidget() ? parentWidget()->size() : QSize(0, 0);
    const QSize size = floatingpanel::fit(size_, available_, minSize_);
    const QPoint position =
        offset_.value_or(QPoint((available_.width() - size.width()) / 2, (available_.height() - size.height()) / 2));
    effective_ = QRect(floatingpanel::clamp(position, size, available_), size);
    setGeometry(effective_);
    if (content_) content_->setGeometry(QRect(QPoint(0, 0), size));
    grip_->move(size.width() - kGripSize, size.height() - kGripSize);
    grip_->raise();
}

void FloatingPanel::moveBy(QPoint delta) {
    offset_ = floatingpanel::clamp(effective_.topLeft() + delta, effective_.size(), available_);
    relayout();
}

void FloatingPanel::resizeBy(QPoint delta) {
    const QPoint at = effective_.topLeft();
    offset_ = at;
    const QSize wished = effective_.size() + QSize(delta.x(), delta.y());
    size_ = floatingpanel::fit(wished, QSize(available_.width() - at.x(), available_.height() - at.y()), minSize_);
    relayout();
}

bool FloatingPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) relayout();
    return QWidget::eventFilter(watched, event);
}

}  // namespace telvor
