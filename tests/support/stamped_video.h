// FFmpeg's inputs for a live transmission with the latency stamp burnt in: test pattern and tone, paced (-re),
// each frame stamped at its own wall-clock time, so a receiver's reading measures from here to its screen. The
// stamp is a wall-clock code: a stamped stream is made live, never stored.
#pragma once

#include "media/latency_stamp.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace telvor::testing {

// The sources alone: `width` x `height` at `frameRate` frames/s, stamped, and a 700 Hz tone, for an encoder's
// own options to follow.
inline QStringList stampedSources(int width, int height, const QString& frameRate = QStringLiteral("25")) {
    const QString stamp = QString::fromStdString(latencyStampFilter(width, height, std::nullopt));
    return {"-re",
            "-f",
            "lavfi",
            "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(width).arg(height).arg(frameRate),
            "-f",
            "lavfi",
            "-re",
            "-i",
            "sine=frequency=700:sample_rate=48000",
            "-vf",
            "setpts=RTCTIME/(1000000*TB)," + stamp + ",setpts=PTS-STARTPTS"};
}

// `width` x `height` at 25 frames/s and a 700 Hz tone, H.264 at `videoRate` with a keyframe every second and AAC.
inline QStringList stampedVideo(int width, int height, const QString& videoRate = QStringLiteral("600k")) {
    return stampedSources(width, height) + QStringList{"-c:v",        "libx264", "-preset", "ultrafast", "-tune",
                                                       "zerolatency", "-g",      "25",      "-b:v",      videoRate,
                                                       "-c:a",        "aac",     "-b:a",    "64k"};
}

}  // namespace telvor::testing
