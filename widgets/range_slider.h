// A slider with two handles over whole steps 0..divisions: the start handle never passes the end handle.
// Mouse: press moves the nearer handle, dragging follows. Keyboard: Left/Right move the active handle by one
// step, Tab-free switching with Home (start handle) and End (end handle).
#pragma once

#include <QString>
#include <QWidget>

namespace telvor {

class RangeSlider : public QWidget {
    Q_OBJECT
public:
    RangeSlider(const QString& name, int divisions, QWidget* parent = nullptr);

    // Clamped and ordered; no signal.
    void setSteps(int start, int end);
    int start() const { return start_; }
    int end() const { return end_; }
    int divisions() const { return divisions_; }
    // The handle being moved by the keyboard: 0 start, 1 end.
    int activeHandle() const { return active_; }

    // x of a step's handle centre in a widget `width` wide.
    static double handleX(int step, int divisions, int width);
    // The step nearest to x.
    static int stepAt(double x, int divisions, int width);

    QSize sizeHint() const override { return {200, 24}; }

Q_SIGNALS:
    // Only for the operator's moves.
    void stepsChanged(int start, int end);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void moveActive(int step);

    int divisions_;
    int start_ = 0;
    int end_ = 0;
    int active_ = 0;
};

}  // namespace telvor
