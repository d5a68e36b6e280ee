// Keeps the mouse wheel for scrolling a long form: a dropdown, slider or spin control inside the scroll area
// takes the wheel only while it has the keyboard focus (given by a click or Tab, never by the wheel itself);
// otherwise the wheel scrolls the form past it. So scrolling never changes a setting, and nothing reaches a
// board from the wheel alone. Covers controls added to the form later as well.
#pragma once

#include <QObject>
#include <QPointer>

class QAbstractScrollArea;
class QWidget;

namespace telvor {

class ScrollWheelGuard : public QObject {
    Q_OBJECT
public:
    // Guards the controls inside `area` for as long as both live.
    explicit ScrollWheelGuard(QAbstractScrollArea* area);
    ~ScrollWheelGuard() override;

    // The control a wheel event on `target` would change: `target` or the control it is part of (a spin box's
    // line edit, a combo box's inner widgets); nullptr for anything else.
    static QWidget* wheelControl(QWidget* target);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool inside(const QWidget* widget) const;

    QPointer<QAbstractScrollArea> area_;
};

}  // namespace telvor
