#include "services/dialog_wait.h"

#include <QPalette>

namespace telvor {

QColor failureColor() { return QColor(0xFF, 0x52, 0x52); }

QLabel* plainLabel(const QString& text, const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void setFailureLook(QLabel* label, bool failure) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, failure ? failureColor()
                                           : label->parentWidget()
                                               ? label->parentWidget()->palette().color(QPalette::WindowText)
                                               : QPalette().color(QPalette::WindowText));
    label->setPalette(palette);
}

}  // namespace telvor
