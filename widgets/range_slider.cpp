/*
 * Turns mouse and key input into whole steps for two handles and paints them over a groove. Input
 * picks the active handle, then goes through moveActive, which limits the step, repaints and emits
 * stepsChanged. The static handleX and stepAt map between steps and pixels for both painting and
 * hit testing. The state keeps 0 <= start_ <= end_ <= divisions_ throughout.
 */
#include "widgets/range_slider.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace telvor {
namespace {

constexpr double margin = 8.0;  // room for half a handle at each end

}  // namespace

RangeSlider::RangeSlider(const QString& name, int divisions, QWidget* parent)
    : QWidget(parent), divisions_(std::max(1, divisions)), end_(divisions_) {
    setObjectName(name);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(24);
}

// Width 200 leaves a track of 184, so step 3 of 10 lies at 8 + 55.2 = 63.2. A width too small for
// both margins counts as a track of 1, which keeps stepAt from dividing by zero.
double RangeSlider::handleX(int step, int divisions, int width) {
    const double track = std::max(1.0, width - 2 * margin);
    return margin + track * std::clamp(step, 0, divisions) / std::max(1, divisions);
}

int RangeSlider::stepAt(double x, int divisions, int width) {
    const double track = std::max(1.0, width - 2 * margin);
    const double step = (x - margin) / track * divisions;
    return std::clamp(static_cast<int>(std::lround(step)), 0, divisions);
}

void RangeSlider::setSteps(int start, int end) {
    start = std::clamp(start, 0, divisions_);
    end = std::clamp(end, 0, divisions_);
    // With 10 divisions, (12, -3) is clamped to (10, 0) and swapped to (0, 10).
    if (start > end) std::swap(start, end);
    if (start == start_ && end == end_) return;
    start_ = start;
    end_ = end;
    update();
}

void RangeSlider::moveActive(int step) {
    int start = start_;
    int end = end_;
    if (active_ == 0) {
        // The other handle is the limit: with steps 3 and 7, dragging start to 9 stops it at 7.
        // The clamp bounds are valid only while start_ <= end_.
        start = std::clamp(step, 0, end_);
    } else {
        end = std::clamp(step, start_, divisions_);
    }
    if (start == start_ && end == end_) return;
    start_ = start;
    end_ = end;
    update();
    Q_EMIT stepsChanged(start_, end_);
}

void RangeSlider::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled()) return;
    const double x = event->position().x();
    const double toStart = std::abs(x - handleX(start_, divisions_, width()));
    const double toEnd = std::abs(x - handleX(end_, divisions_, width()));
    // Equal distances (handles on one step): the side of the press decides.
    if (toStart < toEnd || (toStart == toEnd && x < handleX(start_, divisions_, width()))) {
        active_ = 0;
    } else {
        active_ = 1;
    }
    moveActive(stepAt(x, divisions_, width()));
}

void RangeSlider::mouseMoveEvent(QMouseEvent* event) {
    // The handle picked by the press stays active for the whole drag, even when the pointer passes
    // the other one.
    if (!isEnabled() || !(event->buttons() & Qt::LeftButton)) return;
    moveActive(stepAt(event->position().x(), divisions_, width()));
}

void RangeSlider::keyPressEvent(QKeyEvent* event) {
    if (!isEnabled()) return QWidget::keyPressEvent(event);
    switch (event->key()) {
        case Qt::Key_Home:
            active_ = 0;
            update();
            break;
        case Qt::Key_End:
            active_ = 1;
            update();
            break;
        case Qt::Key_Left:
        case Qt::Key_Down: moveActive((active_ == 0 ? start_ : end_) - 1); break;
        case Qt::Key_Right:
        case Qt::Key_Up: moveActive((active_ == 0 ? start_ : end_) + 1); break;
        // The base class ignores the event, so the parent can still use the key.
        default: QWidget::keyPressEvent(event);
    }
}

void RangeSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double mid = height() / 2.0;
    const QColor groove = palette().color(QPalette::Mid);
    const QColor fill = isEnabled() ? palette().color(QPalette::Highlight) : palette().color(QPalette::Dark);
    painter.setPen(Qt::NoPen);
    painter.setBrush(groove);
    painter.drawRoundedRect(QRectF(margin, mid - 2, width() - 2 * margin, 4), 2, 2);
    const double x0 = handleX(start_, divisions_, width());
    const double x1 = handleX(end_, divisions_, width());
    painter.setBrush(fill);
    painter.drawRect(QRectF(x0, mid - 2, x1 - x0, 4));
    for (int handle = 0; handle < 2; ++handle) {
        const double x = handle == 0 ? x0 : x1;
        painter.setBrush(fill);
        painter.setPen(hasFocus() && handle == active_ ? QPen(palette().color(QPalette::Text), 2) : Qt::NoPen);
        // Radius 7 plus half the 2 pixel focus pen makes 8, exactly the margin, so a handle at
        // either end is not cut off.
        painter.drawEllipse(QPointF(x, mid), 7, 7);
    }
}

}  // namespace telvor
