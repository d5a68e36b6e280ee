// An indeterminate progress spinner: a turning arc in the palette's highlight colour, animated only while shown.
#pragma once

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace telvor {

class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget* parent = nullptr, int diameter = 32);

    QSize sizeHint() const override { return QSize(diameter_, diameter_); }
    bool isSpinning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int diameter_;
    int angle_ = 0;
    // The arc at each of its twelve angles, drawn once for one size, pixel ratio and colour: a turn then copies
    // a picture instead of stroking an antialiased arc 20 times a second.
    std::vector<QImage> frames_;
    QSize framesSize_;
    qreal framesRatio_ = 0;
    QColor framesColour_;
};

}  // namespace telvor
