// Video inserts: a file played in a loop with its sound, or another program's window, put on the air in
// place of the camera. One FFmpeg child turns the source into 1280x720 JPEG frames at 30 frames/s on its
// standard output and, for a file with sound, mono 32-bit float samples at 44,100 Hz posted to a loopback
// address that takes the station's own account only and whose path holds a secret made at each start. The frames go
// into the camera relay as a clip, timed from the sound's anchor in the PCM feed, so that the encoder keeps picture and
// sound of the insert together.
#pragma once

#include "core/async.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "media/camera_feed.h"
#include "media/pcm_feed.h"
#include "media/screen_capture.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace telvor {

// What FFmpeg found in a file: a picture (a cover image does not count) and sound.
struct VideoClipInfo {
    bool hasVideo = false;
    bool hasAudio = false;
    bool operator==(const VideoClipInfo&) const = default;
};

// FFmpeg's diagnostic text about an input ("Stream #0:0...: Video: ...") read as a VideoClipInfo.
VideoClipInfo parseVideoClipInfo(const QString& diagnostics);
// Runs "ffmpeg -hide_banner -i <path>" to its end and parses what it says, whatever its exit code.
// ProcessStartError when FFmpeg cannot run; ProcessTimeoutError (the child ended) after `limit`.
QCoro::Task<VideoClipInfo> probeVideoClip(QString path, std::chrono::milliseconds limit = std::chrono::seconds(10));

// FFmpeg arguments of a file insert: the file looped in real time, JPEG frames on standard output and,
// with `soundAddress` ("http://..."), its first audio stream as mono f32le at 44,100 Hz posted there as
// one unchunked body.
QStringList videoClipArguments(const QString& path, const std::optional<QString>& soundAddress,
                               const std::optional<QString>& pixelFormat);

struct WindowCaptureSettings {
    int fps = 30;
    int width = 1280;
    int height = 720;
    int quality = 3;
    std::optional<QString> pixelFormat;
};
// FFmpeg arguments capturing one window as JPEG frames on standard output, fitted into width x height.
QStringList windowCaptureArguments(qint64 hwnd, bool graphicsCapture, const WindowCaptureSettings& settings = {});

// Cuts a byte stream of little-endian 32-bit float samples into whole samples, keeping the 0 to 3 bytes of
// a sample that the next chunk completes.
class PcmSampleCarry {
public:
    std::vector<float> add(const QByteArray& chunk);
    qsizetype pending() const { return carry_.size(); }

private:
    QByteArray carry_;
};

class VideoClipPlayer : public QObject {
    Q_OBJECT
public:
    // Waits and limits; the defaults are the station's, tests shorten them.
    struct Options {
        int audioWaitRounds = 40;
        std::chrono::milliseconds audioWaitStep{50};
        std::chrono::milliseconds noPictureLimit{8000};
        std::chrono::milliseconds repaintPeriod{400};
        std::chrono::milliseconds pacingPeriod{10};
        std::chrono::milliseconds soundDoneLimit{2000};
        std::chrono::milliseconds probeLimit{10000};
        std::chrono::milliseconds quitLimit{1500};
        std::chrono::milliseconds terminateLimit{2000};
        // The program started for the insert; ffmpegExecutable() when empty.
        QString program;
        // Paces the pictures of a window capture; the steady clock when empty.
        ClockPtr clock;
    };

    // `source` is a window's source path (CaptureWindow::path) or the path of a video file.
    VideoClipPlayer(PcmFeed& pcm, CameraFeed& camera, std::function<void()> onFirstFrame, QString source,
                    QObject* parent = nullptr);
    VideoClipPlayer(PcmFeed& pcm, CameraFeed& camera, std::function<void()> onFirstFrame, QString source,
                    Options options, QObject* parent = nullptr);
    ~VideoClipPlayer() override;

    // Plays the insert once. Completes when it ended normally or was stopped; raises MediaFailure (or the
    // StateError of PcmFeed::startClip when the encoder never connected to the audio feed).
    QCoro::Task<> play();
    // Ends the insert and completes when the player is done; a second call waits for the same end.
    QCoro::Task<> stop();

    bool stopped() const { return stopped_; }
    bool isDone() const { return done_.isSettled(); }
    int framesSent() const { return framesSent_; }
    std::optional<std::int64_t> lastFrameMs() const { return lastFrameMs_; }
    // The port the sound server listened on, once it was opened (it stops listening once FFmpeg is
    // connected), and the address FFmpeg was given, secret path included.
    std::optional<quint16> soundPort() const { return soundPort_; }
    QString soundAddress() const { return soundAddress_; }

private:
    // Everything one run of play() keeps between events.
    struct Run {
        bool window = false;
        std::optional<CaptureWindow> capture;
        QString kind;
        std::optional<QByteArray> latestWindowFrame;
        Micros firstPictureAt{0};  // when the window's first picture came
        bool noPicture = false;
        int errorLines = 0;
        std::optional<double> anchor;
        SharedPromise<> soundDone;
        PcmSampleCarry carry;
    };

    QCoro::Task<> playSteps();
    void handleOutput(const QByteArray& chunk);
    void handleErrorLine(const QByteArray& line);
    void send(const QByteArray& frame);
    void dueCheck();
    void acceptSound();
    void readSoundHead(QTcpSocket* socket);
    void dropSoundCandidate(QTcpSocket* socket);
    void takeSound(QTcpSocket* socket, const QByteArray& firstBytes);
    void readSound(QTcpSocket* socket);
    void startTimers();
    void stopTimers();
    void closeSoundServer();
    QString withoutPath(QString text) const;

    QPointer<PcmFeed> pcm_;
    QPointer<CameraFeed> camera_;
    std::function<void()> onFirstFrame_;
    QString source_;
    Options options_;
    Lifetime lifetime_;

    bool stopped_ = false;
    SharedPromise<> done_;
    std::unique_ptr<ChildProcess> process_;
    bool processStarted_ = false;
    std::unique_ptr<QTcpServer> soundServer_;
    QPointer<QTcpSocket> soundSocket_;
    // Connections that have not yet sent a request head with the secret path, with what they sent so far.
    std::vector<std::pair<QPointer<QTcpSocket>, QByteArray>> soundCandidates_;
    QByteArray soundTarget_;  // the request target FFmpeg posts to
    QString soundAddress_;
    std::optional<quint16> soundPort_;
    std::shared_ptr<PcmClip> clip_;
    int framesSent_ = 0;
    std::optional<std::int64_t> lastFrameMs_;

    std::unique_ptr<Run> run_;
    JpegStreamSplitter splitter_;
    QTimer noPictureTimer_;
    QTimer repaintTimer_;
    QTimer pacingTimer_;
};

}  // namespace telvor
