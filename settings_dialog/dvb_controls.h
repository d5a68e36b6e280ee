// Small controls of the DVB sections: the RF port choice, which may show no port selected (unlike the shared
// segmented choice), and the dB slider whose range follows the board (unlike the shared slider row).
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QPushButton;
class QSlider;

namespace telvor {

// A small label and two segments reading prefix + "1" and prefix + "2". At most one is selected and none
// while the value is none; a click on the selected segment changes nothing.
class DvbPortSelector : public QWidget {
    Q_OBJECT

public:
    DvbPortSelector(const QString& key, const QString& label, const QString& prefix, QWidget* parent = nullptr);

    void setValue(std::optional<int> port);
    std::optional<int> value() const { return value_; }
    // Told with the new port when a segment is chosen.
    std::function<void(int)> onChanged;

private:
    std::optional<int> value_;
    QPushButton* one_;
    QPushButton* two_;
};

// A label row with the value ("-20.0 dB") and a slider from min to max in `divisions` steps. A max below min is
// raised to min; with max equal to min the slider has no steps and is disabled.
class DvbGainSlider : public QWidget {
    Q_OBJECT

public:
    DvbGainSlider(const QString& objectName, const QString& label, int divisions, QWidget* parent = nullptr);

    // Shows `value` clamped into the range.
    void set(double value, double min, double max, bool enabled);
    double shown() const { return shown_; }
    double min() const { return min_; }
    double max() const { return max_; }
    // Told with the value of the step the operator moved to.
    std::function<void(double)> onChanged;

    QSlider* slider() const { return slider_; }

private:
    double stepValue(int step) const;
    int divisions_;
    double min_ = 0.0;
    double max_ = 0.0;
    double shown_ = 0.0;
    bool syncing_ = false;
    QLabel* valueText_;
    QSlider* slider_;
};

// A smaller font for help and explanation lines.
void makeSmall(QWidget* widget);

}  // namespace telvor
