// What the player tests share: quiet players (no picture, no sound), a recorder of a player's events, and
// media files made by real FFmpeg.
#pragma once

#include "player/media_player.h"
#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace telvor::testing {

// A player that decodes everything but neither draws nor sounds.
inline MediaPlayerOptions quietPlayer(PlayerOptions more = {}) {
    MediaPlayerOptions options;
    options.mpvOptions = {{"vo", "null"}, {"ao", "null"}};
    options.mpvOptions.insert(options.mpvOptions.end(), more.begin(), more.end());
    return options;
}

// Everything a player signalled, in order.
struct PlayerEvents {
    QStringList errors;
    int completed = 0;
    std::vector<qint64> positions;
    std::vector<bool> buffering;
    int audioDeviceChanges = 0;

    explicit PlayerEvents(MediaPlayer& player) {
        QObject::connect(&player, &MediaPlayer::errorOccurred, &player, [this](const QString& m) { errors << m; });
        QObject::connect(&player, &MediaPlayer::completed, &player, [this] { ++completed; });
        QObject::connect(&player, &MediaPlayer::positionChanged, &player,
                         [this](qint64 ms) { positions.push_back(ms); });
        QObject::connect(&player, &MediaPlayer::bufferingChanged, &player, [this](bool b) { buffering.push_back(b); });
        QObject::connect(&player, &MediaPlayer::audioDevicesChanged, &player, [this] { ++audioDeviceChanges; });
    }
    bool ended() const { return completed > 0 || !errors.isEmpty(); }
    qint64 lastPosition() const { return positions.empty() ? -1 : positions.back(); }
    void clear() {
        errors.clear();
        completed = 0;
        positions.clear();
        buffering.clear();
    }
};

// `seconds` of 320x240 test picture at 25 frames/s and a 1 kHz tone as an MPEG transport stream.
inline void makeTransportStream(const QString& path, double seconds) {
    makeMediaFile(path, {"-f",      "lavfi",
                         "-i",      "testsrc2=size=320x240:rate=25",
                         "-f",      "lavfi",
                         "-i",      "sine=frequency=1000:sample_rate=48000",
                         "-t",      QString::number(seconds),
                         "-c:v",    "libx264",
                         "-preset", "ultrafast",
                         "-g",      "25",
                         "-c:a",    "aac",
                         "-f",      "mpegts"});
}

}  // namespace telvor::testing
