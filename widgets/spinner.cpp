/*
 * Shows a turning arc by stepping through twelve pictures. While the widget is visible, a timer
 * adds 30 degrees every 50 ms, so a full turn takes 600 ms. Painting rebuilds the pictures only
 * when the size, pixel ratio or highlight colour differs from the ones they were drawn for.
 */
#include "widgets/spinner.h"

#include <QPainter>

namespace telvor {

Spinner::Spinner(QWidget* parent, int diameter) : QWidget(parent), diameter_(diameter) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QColor colour = palette().color(QPalette::Highlight);
    if (frames_.empty() || framesSize_ != size() || framesRatio_ != ratio || framesColour_ != colour) {
        framesSize_ = size();
        framesRatio_ = ratio;
        framesColour_ = colour;
        frames_.clear();
        const int side = qMin(width(), height());
        const double pen = qMax(2.0, side / 10.0);
        // Inset by half the pen, so the stroke stays inside the widget: side 32 gives a pen of 3.2
        // and a box of 28.8 starting at 1.6.
        const QRectF box((width() - side) / 2.0 + pen / 2, (height() - side) / 2.0 + pen / 2, side - pen, side - pen);
        for (int angle = 0; angle < 360; angle += 30) {
            QImage frame((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            frame.setDevicePixelRatio(ratio);
            frame.fill(Qt::transparent);
            QPainter p(&frame);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(colour, pen, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arcs in sixteenths of a degree, counter-clockwise; turning the start clockwise spins it.
            p.drawArc(box, -angle * 16, 270 * 16);
            frames_.push_back(std::move(frame));
        }
    }
    QPainter p(this);
    // The pictures are stored in order of angle, so 90 degrees is index 3.
    p.drawImage(QPointF(0, 0), frames_[std::size_t(angle_ / 30) % frames_.size()]);
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops the repaints of a hidden widget; angle_ stays, so the arc resumes where it was.
    timer_.stop();
}

}  // namespace telvor
