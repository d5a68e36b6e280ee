// An on/off setting with a title and an explanatory subtitle under it. The check box is the control (its
// objectName is the row's name); the subtitle wraps and is plain text.
#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace telvor {

class SwitchRow : public QWidget {
    Q_OBJECT
public:
    SwitchRow(const QString& name, const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);

    // Without emitting toggled.
    void setChecked(bool checked);
    bool isChecked() const;
    void setSwitchEnabled(bool enabled);
    QCheckBox* box() const { return box_; }
    QLabel* subtitle() const { return subtitle_; }

Q_SIGNALS:
    // Only for the operator's clicks.
    void toggled(bool checked);

private:
    QCheckBox* box_ = nullptr;
    QLabel* subtitle_ = nullptr;
};

}  // namespace telvor
