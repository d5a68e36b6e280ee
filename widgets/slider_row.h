// A labelled slider over a range in a fixed number of steps ("0..100 in 20 steps"): a label of fixed width,
// the slider, and room for trailing buttons. The slider moves in whole steps, so keyboard and mouse give the
// same values; a value outside the range is shown at the slider's end.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QSlider;

namespace telvor {

class SliderRow : public QWidget {
    Q_OBJECT
public:
    // objectName of the slider is `name`; the label is `name` + "-label".
    SliderRow(const QString& name, double minimum, double maximum, int divisions, QWidget* parent = nullptr,
              int labelWidth = 150);

    // Shows `value` clamped to the range, without emitting valueChanged.
    void setValue(double value);
    double value() const;
    void setLabel(const QString& text);
    // The value label shown beside the slider's handle (its tooltip).
    void setValueText(const QString& text);
    void setSliderEnabled(bool enabled);
    void addTrailing(QWidget* widget);

    QSlider* slider() const { return slider_; }
    QLabel* label() const { return label_; }

    // The value of step `index`.
    double stepValue(int index) const;
    // The step nearest to `value`, clamped to the range.
    int nearestStep(double value) const;

Q_SIGNALS:
    // Only for the operator's moves.
    void valueChanged(double value);

private:
    double minimum_;
    double maximum_;
    int divisions_;
    bool syncing_ = false;
    QLabel* label_ = nullptr;
    QSlider* slider_ = nullptr;
    QHBoxLayout* row_ = nullptr;
};

}  // namespace telvor
