// A movable, resizable panel floating over an area of a window: the station places the board task manager in
// it when the separate task-manager process cannot start. It knows nothing of boards: it places, sizes and
// clamps whatever its builder returns, and follows its area's size (shown smaller and shifted while the area is
// too small, back to its stored size and place when the area grows again).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

namespace telvor {

namespace floatingpanel {
// The effective size: each side the larger of the wished side and the minimum, but never beyond the area.
QSize fit(QSize wished, QSize available, QSize minimum);
// The effective position: inside 0..max(0, available − size) on each axis.
QPoint clamp(QPoint position, QSize size, QSize available);
}  // namespace floatingpanel

class FloatingPanel : public QWidget {
    Q_OBJECT

public:
    // The move action takes a drag delta and moves the panel.
    using MoveAction = std::function<void(QPoint delta)>;
    // Builds the content once, as a child of the panel.
    using Builder = std::function<QWidget*(QWidget* parent, MoveAction move)>;

    // `area` is the parent whose whole rectangle is the available area.
    FloatingPanel(Builder builder, QWidget* area, QSize initialSize = QSize(900, 640), QSize minSize = QSize(420, 320));

    QWidget* content() const { return content_; }
    QWidget* resizeGrip() const { return grip_; }
    std::optional<QPoint> offset() const { return offset_; }
    QSize wishedSize() const { return size_; }
    // The effective rectangle of the last layout.
    QRect effectiveGeometry() const { return effective_; }

    // The move action: the offset becomes the last layout's position plus the delta, clamped.
    void moveBy(QPoint delta);
    // One drag step of the resize grip.
    void resizeBy(QPoint delta);
    // Lays the panel out against its area's current size.
    void relayout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize minSize_;
    std::optional<QPoint> offset_;
    QSize size_;
    QSize available_;
    QRect effective_;
    QWidget* content_ = nullptr;
    QWidget* grip_ = nullptr;
};

}  // namespace telvor
