/*
 * Posts queued calls to a target's thread, each holding a shared reference that keeps the waker
 * alive until it has run.
 */
#include "player/loop_waker.h"

#include <QMetaObject>

namespace telvor {

std::shared_ptr<LoopWaker> LoopWaker::make(QObject* target, std::function<void()> work) {
    return std::shared_ptr<LoopWaker>(new LoopWaker(target, std::move(work)));
}

void LoopWaker::wake(void* self) {
    auto* waker = static_cast<LoopWaker*>(self);
    std::lock_guard guard(waker->lock_);
    if (!waker->target_ || waker->posted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        waker->target_,
        [keep = waker->shared_from_this()] {
            // Cleared before the work runs, so a wake arriving during it posts again and is not
            // lost.
            keep->posted_ = false;
            if (keep->work_) keep->work_();
        },
        Qt::QueuedConnection);
}

void LoopWaker::detach() {
    {
        std::lock_guard guard(lock_);
        target_ = nullptr;
    }
    work_ = nullptr;
}

}  // namespace telvor
