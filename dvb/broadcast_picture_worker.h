// Runs the picture preparation on a worker thread, so decoding and re-encoding a large picture never holds up
// the user-interface thread. Only the two byte arrays cross threads.
#pragma once

#include <QByteArray>

#include <qcoro/qcorotask.h>

namespace telvor {

// prepareBroadcastPicture on the global thread pool; its FormatError (or any other failure) is rethrown here.
QCoro::Task<QByteArray> prepareBroadcastPictureInBackground(QByteArray bytes);

}  // namespace telvor
