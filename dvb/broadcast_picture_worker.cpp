#include "dvb/broadcast_picture_worker.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>

#include "dvb/broadcast_picture.h"

namespace telvor {

namespace {

struct Outcome {
    QByteArray jpeg;
    std::exception_ptr error;
};

}  // namespace

QCoro::Task<QByteArray> prepareBroadcastPictureInBackground(QByteArray bytes) {
    // QFuture only carries QException subclasses; the error travels as an exception_ptr instead.
    // Named future: GCC 12 mishandles temporaries inside a co_await expression.
    QFuture<Outcome> work = QtConcurrent::run([input = std::move(bytes)]() -> Outcome {
        try {
            return Outcome{prepareBroadcastPicture(input), nullptr};
        } catch (...) {
            return Outcome{{}, std::current_exception()};
        }
    });
    Outcome outcome = co_await work;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.jpeg;
}

}  // namespace telvor
