// Insert tests' shared pieces: video files made by real FFmpeg, a PCM feed with a reading "encoder"
// connected, and running a player's play() to its end while the test goes on.
#pragma once

#include "media/pcm_feed.h"
#include "media/video_clip_player.h"
#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace telvor::testing {

// `seconds` of 320x240 test picture at 30 frames/s, with a 1 kHz tone when `sound`.
inline void makeClip(const QString& path, double seconds, bool sound) {
    QStringList arguments{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"};
    if (sound) arguments << QStringList{"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"};
    arguments << QStringList{"-t", QString::number(seconds), "-c:v", "mjpeg", "-q:v", "5"};
    if (sound) arguments << QStringList{"-c:a", "pcm_s16le"};
    makeMediaFile(path, arguments);
}

// The PCM feed with a client reading it as the encoder does; the encoder's audio start is known.
struct ConnectedPcmFeed {
    PcmFeed feed;
    std::unique_ptr<RawHttpClient> encoder;

    explicit ConnectedPcmFeed(bool knowAudioStart = true) {
        feed.start();
        encoder = std::make_unique<RawHttpClient>(quint16(feed.uri().port()));
        encoder->send("GET " + feed.uri().path().toUtf8() + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(encoder->waitForBytes(1000));
        if (knowAudioStart) feed.encoderAudioStartMicros = feed.connectedAtMicros();
    }

    // The right (clip) channel of everything streamed so far.
    std::vector<float> clipChannel() const {
        const QByteArray body = encoder->body();
        std::vector<float> right;
        for (qsizetype i = 0; i + 8 <= body.size(); i += 8)
            right.push_back(qFromLittleEndian<float>(body.constData() + i + 4));
        return right;
    }
};

struct PlayOutcome {
    bool done = false;
    std::string failure;
};

// Plays to the end, keeping the failure text; the parameters live in the coroutine's frame.
inline QCoro::Task<> playInto(VideoClipPlayer* player, std::shared_ptr<PlayOutcome> outcome) {
    try {
        QCoro::Task<> playing = player->play();
        co_await std::move(playing);
    } catch (const std::exception& error) {
        outcome->failure = error.what();
    }
    outcome->done = true;
}

inline std::shared_ptr<PlayOutcome> startPlaying(VideoClipPlayer& player) {
    auto outcome = std::make_shared<PlayOutcome>();
    spawn(playInto(&player, outcome));
    return outcome;
}

}  // namespace telvor::testing
