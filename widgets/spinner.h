// An indeterminate progress spinner: a turning arc in the palette's highlight colour, animated only while shown.
#pragma once

#include <QTimer>
#include <QWidget>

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
};

}  // namespace telvor
