// Saves the received picture as a PNG file in the user's Pictures folder, under a name from the local
// time that never replaces an earlier capture.
#pragma once

#include "core/clock.h"

#include <QDateTime>
#include <QImage>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace telvor {

// Hands over the current received frame as pixels (a null or empty image when there is none).
using TakePicture = std::function<QCoro::Task<QImage>()>;

// The user's Pictures folder; StateError when the system names none.
QString picturesDirectory();

struct SignalCaptureOptions {
    // The local time the file is named after.
    // Names the file, in local time.
    WallClock now;
    std::function<QString()> folder = picturesDirectory;
};

// Takes the picture, encodes it as PNG and writes it, flushed to the disk, to
// "<Pictures>/TELVOR <y>-<MM>-<dd> <hh>-<mm>-<ss>.png", or " (2).png", " (3).png" ... when that name is taken.
// The file is created exclusively, so a file that appears meanwhile under the chosen name is never replaced.
// Returns the written file's path. Fails with StateError "There is no received video frame to capture."
// without writing anything when there is no picture, and with a StateError naming the folder or file when
// the folder cannot be made or the file cannot be written.
QCoro::Task<QString> saveSignalCapture(TakePicture takePicture, SignalCaptureOptions options = {});

}  // namespace telvor
