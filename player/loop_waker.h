// The one bridge from libmpv's threads to the event loop: libmpv calls wake() from any thread (its wakeup and
// render-update callbacks), and the waker posts its work to the target's thread once, until that has run.
// detach() ends it: later wakes do nothing and a post still queued runs nothing. The lock keeps the target from
// going while a post is being made.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace telvor {

class LoopWaker : public std::enable_shared_from_this<LoopWaker> {
public:
    static std::shared_ptr<LoopWaker> make(QObject* target, std::function<void()> work);
    // For libmpv's callbacks, with the waker as their data.
    static void wake(void* self);
    // On the target's thread, before the target or the callback's owner goes.
    void detach();

private:
    LoopWaker(QObject* target, std::function<void()> work) : target_(target), work_(std::move(work)) {}

    std::mutex lock_;
    QObject* target_;
    std::function<void()> work_;  // used on the target's thread only
    std::atomic<bool> posted_{false};
};

}  // namespace telvor
