#include "widgets/scroll_wheel_guard.h"

#include "widgets/range_slider.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>

namespace telvor {

ScrollWheelGuard::ScrollWheelGuard(QAbstractScrollArea* area) : QObject(area), area_(area) {
    // Wheel events go straight to the widget under the pointer, so only an application-wide filter sees
    // those of every control in the form, including controls made after this guard.
    qApp->installEventFilter(this);
}

ScrollWheelGuard::~ScrollWheelGuard() {
    if (qApp) qApp->removeEventFilter(this);
}

QWidget* ScrollWheelGuard::wheelControl(QWidget* target) {
    for (QWidget* w = target; w; w = w->parentWidget()) {
        if (qobject_cast<QScrollBar*>(w)) return nullptr;
        if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractSlider*>(w) ||
            qobject_cast<RangeSlider*>(w)) {
            return w;
        }
        if (w->isWindow()) return nullptr;
    }
    return nullptr;
}

bool ScrollWheelGuard::inside(const QWidget* widget) const {
    return area_ && widget && area_->viewport() && area_->viewport()->isAncestorOf(widget);
}

bool ScrollWheelGuard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Wheel && type != QEvent::Polish) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !inside(widget)) return false;
    QWidget* control = wheelControl(widget);
    if (!control) return false;
    if (type == QEvent::Polish) {
        // A wheel-focus policy would hand the control the focus on the first notch, and with it the wheel.
        if (control == widget && (control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
            control->setFocusPolicy(Qt::StrongFocus);
        }
        return false;
    }
    if (control->hasFocus() || control->isAncestorOf(QApplication::focusWidget())) return false;
    QCoreApplication::sendEvent(area_->viewport(), event);
    return true;
}

}  // namespace telvor
