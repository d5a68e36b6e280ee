// A two-way choice drawn as joined buttons of which exactly one is selected.
#pragma once

#include <QString>
#include <QWidget>

class QButtonGroup;
class QPushButton;

namespace telvor {

class SegmentedChoice : public QWidget {
    Q_OBJECT
public:
    // The buttons' objectNames are `name` + "-" + 0 and `name` + "-" + 1.
    SegmentedChoice(const QString& name, const QString& first, const QString& second, QWidget* parent = nullptr);

    // 0 or 1, without emitting chosen.
    void setSelected(int index);
    int selected() const;
    QPushButton* button(int index) const;

Q_SIGNALS:
    // Only for the operator's clicks.
    void chosen(int index);

private:
    QButtonGroup* group_ = nullptr;
};

}  // namespace telvor
