#include "services/dialog_wait.h"

#include "core/async.h"

#include <QPalette>
#include <QPointer>

#include <memory>

namespace telvor {

QCoro::Task<std::optional<int>> openAndAwait(QDialog* dialog) {
    SharedPromise<std::optional<int>> done;
    QObject::connect(dialog, &QDialog::finished, dialog, [done](int result) mutable { done.resolve(result); });
    // A dialog destroyed with its parent never finishes: its waiter must not hang.
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.resolve(std::nullopt); });
    dialog->open();
    co_return co_await done.result();
}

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
    palette.setColor(QPalette::WindowText,
                     failure ? failureColor() : label->parentWidget() ? label->parentWidget()->palette().color(QPalette::WindowText)
                                                                      : QPalette().color(QPalette::WindowText));
    label->setPalette(palette);
}

}  // namespace telvor
