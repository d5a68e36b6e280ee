#include "widgets/dialog_await.h"

#include "core/async.h"

namespace telvor {

namespace {

QCoro::Task<std::optional<int>> awaitDialog(QDialog* dialog, bool modal) {
    SharedPromise<std::optional<int>> done;
    QObject::connect(dialog, &QDialog::finished, dialog, [done](int result) mutable { done.resolve(result); });
    // A dialog destroyed with its parent never finishes: its waiter must not hang.
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.resolve(std::nullopt); });
    if (modal) {
        dialog->open();
    } else {
        dialog->setWindowModality(Qt::NonModal);
        dialog->show();
    }
    co_return co_await done.result();
}

}  // namespace

QCoro::Task<std::optional<int>> openAndAwait(QDialog* dialog) { return awaitDialog(dialog, true); }

QCoro::Task<std::optional<int>> showAndAwait(QDialog* dialog) { return awaitDialog(dialog, false); }

}  // namespace telvor
