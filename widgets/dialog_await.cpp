#include "widgets/dialog_await.h"

#include "core/async.h"

namespace telvor {

QCoro::Task<std::optional<int>> openAndAwait(QDialog* dialog) {
    SharedPromise<std::optional<int>> done;
    QObject::connect(dialog, &QDialog::finished, dialog, [done](int result) mutable { done.resolve(result); });
    // A dialog destroyed with its parent never finishes: its waiter must not hang.
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.resolve(std::nullopt); });
    dialog->open();
    co_return co_await done.result();
}

}  // namespace telvor
