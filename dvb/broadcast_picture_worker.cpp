#include "dvb/broadcast_picture_worker.h"

#include "core/worker_job.h"
#include "dvb/broadcast_picture.h"

namespace telvor {

QCoro::Task<QByteArray> prepareBroadcastPictureInBackground(QByteArray bytes) {
    return onWorker([input = std::move(bytes)] { return prepareBroadcastPicture(input); });
}

}  // namespace telvor
