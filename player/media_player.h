// The station's media player on libmpv's client API: one mpv handle per player, whose events reach the Qt
// event loop through mpv's wakeup callback and one queued call (no thread of ours, no timer), whose state comes
// from observed properties, and whose failures are errors of the station's own hierarchy.
//
// What a stream sends the player is outside input: a stream that stalls, ends, lies about its format or holds
// no picture ends in errorOccurred() or completed(), and the same player can open the next address at once.
//
// Request headers given to open() (the board's bearer token) never enter libmpv: the player opens a loopback
// HeaderForwarder in their place, which adds them to requests for that one address only. So the token is
// never in libmpv's log (which prints request headers from level "v" on), never an option on the handle, and
// never follows a redirect, a playlist or the next open to another host. The player also never asks for
// libmpv's messages above "info" and refuses options that would write its log elsewhere.
#pragma once

#include "core/errors.h"
#include "core/header_forwarder.h"
#include "dvb/receive_buffer.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct mpv_handle;
struct mpv_event;
struct mpv_event_property;

namespace telvor {

class LoopWaker;

// A failure that libmpv reported, for an operation or for the stream being played. The message says what
// failed and libmpv's reason ("Playback failed: unrecognized file format."); `mpvError` is libmpv's code.
class PlayerError : public TelvorError {
public:
    PlayerError(std::string message, int mpvError) : TelvorError(std::move(message)), mpvError_(mpvError) {}
    int mpvError() const noexcept { return mpvError_; }
    std::string_view typeName() const noexcept override { return "PlayerException"; }

private:
    int mpvError_;
};

// One audio output as libmpv lists it: the name to select ("pulse/telvor_null", "auto") and its description.
struct AudioOutput {
    std::string name;
    std::string description;
    bool operator==(const AudioOutput&) const = default;
};

// The outputs an operator chooses among: "auto" and outputs without a description left out, and where the
// desktop's sound server is listed ("pulse/..." or "pipewire/..."), only its outputs: the sound card's own
// devices and plug-ins behind it (rate converters, channel mixers, JACK) are its plumbing.
std::vector<AudioOutput> desktopAudioOutputs(const std::vector<AudioOutput>& outputs);

// One time range of the demuxer cache that can be sought into, in seconds of the stream.
struct SeekableRange {
    double start = 0;
    double end = 0;
    bool operator==(const SeekableRange&) const = default;
};

// The parts of libmpv's "demuxer-cache-state" the station reads; absent where libmpv reported nothing usable.
struct DemuxerCacheState {
    std::optional<double> cacheDuration;  // "cache-duration": seconds of media buffered ahead
    std::optional<double> cacheEnd;       // "cache-end": stream time up to which the cache reaches
    std::vector<SeekableRange> seekableRanges;
    nlohmann::ordered_json json;  // the whole state as libmpv gave it (null when none)

    // Reads the state leniently: entries that are not numbers are left out.
    static DemuxerCacheState fromJson(const nlohmann::ordered_json& state);
    bool operator==(const DemuxerCacheState&) const = default;
};

// A picture as libmpv's raw screenshot gives it: "bgr0" (bytes blue, green, red, unused), rows `stride`
// bytes apart. Null when the player had no picture.
struct RawFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::string format;
    QByteArray pixels;

    bool isNull() const { return width <= 0 || height <= 0 || pixels.isEmpty(); }
    // A copy as a 32-bit RGB image (a null image for a null frame).
    QImage toImage() const;
    // The rows without their padding: width x height x 4 bytes, in the frame's byte order.
    QByteArray packedPixels() const;
};

struct MediaPlayerOptions {
    // With a video output, drawn by a VideoView; without, the player decodes no video at all (click sounds).
    bool video = true;
    // libmpv options set before the player starts, after the player's own ("vo" = "null" and "ao" = "null"
    // for players that must neither draw nor sound). Options that write libmpv's log are refused.
    PlayerOptions mpvOptions;
    // The loopback forwarder of opens with request headers; its idle limit also ends a stalled stream.
    HeaderForwarderOptions headerForwarder;
};

// One player. Construction touches no file, socket or thread; the mpv handle is made by the first operation
// that needs it (or by a VideoView) and ends with dispose() or the destructor.
class MediaPlayer : public QObject {
    Q_OBJECT

public:
    using Headers = std::map<std::string, std::string>;
    using Json = nlohmann::ordered_json;
    enum class SeekMode { relative, absolute };

    explicit MediaPlayer(MediaPlayerOptions options = {}, QObject* parent = nullptr);
    ~MediaPlayer() override;
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    const MediaPlayerOptions& options() const { return options_; }

    // ---- operations: each raises PlayerError when libmpv refuses it, ClosedError after dispose() ----

    // Opens `url` in place of whatever plays, with `perFileOptions` (libmpv options for this file only).
    // With `headers`, the address is read through a loopback forwarder that adds them (one address, such as a
    // transport stream: a playlist's other addresses are read without them). Completes once libmpv has taken
    // the file; how the stream then goes comes as events. Header names must be tokens and values free of line
    // breaks (ArgumentError). "asset:" addresses name the application's resources (":/..."), so
    // "asset:///assets/ptt_on.wav" plays the resource ":/assets/ptt_on.wav".
    QCoro::Task<> open(QUrl url, Headers headers = {}, PlayerOptions perFileOptions = {});
    QCoro::Task<> play();
    QCoro::Task<> pause();
    // Stops playback and forgets the file (and with it the per-file headers and options).
    QCoro::Task<> stop();
    QCoro::Task<> seek(double seconds, SeekMode mode = SeekMode::relative);
    // Volume in percent, clamped to 0..100.
    QCoro::Task<> setVolume(double percent);
    // Selects an audio output by its name ("auto": the system's default).
    QCoro::Task<> setAudioDevice(std::string name);
    // Any libmpv property or option, as text ("cache-pause-wait" = "0.25").
    QCoro::Task<> setProperty(std::string name, std::string value);
    // A property as JSON (null when libmpv has no value for it at the moment).
    QCoro::Task<Json> property(std::string name);
    // A property in libmpv's own text form ("12.345000" for "time-pos", JSON text for maps and lists);
    // empty when libmpv has no value for it at the moment.
    QCoro::Task<std::string> propertyText(std::string name);
    // A libmpv command ("seek", "2.500", "relative"; "change-list", "demuxer-lavf-o", "add", ...) and its result.
    QCoro::Task<Json> command(std::vector<std::string> arguments);
    // The current picture of the video (without subtitles or on-screen text); a null frame without one.
    QCoro::Task<RawFrame> screenshotRaw();
    // The same picture encoded as PNG; empty without one.
    QCoro::Task<QByteArray> screenshotPng();
    // Ends the player: a VideoView of it lets go of its render context first, pending operations fail with
    // ClosedError, the mpv handle is destroyed. Later operations raise ClosedError; a second call does nothing.
    QCoro::Task<> dispose();

    // ---- state, from observed properties ----

    bool isDisposed() const { return disposed_; }
    // A file is open and not paused (also while it buffers).
    bool playing() const { return fileOpen_ && !paused_; }
    // The open file is loading or waiting for its cache to fill.
    bool buffering() const { return fileOpen_ && (loading_ || pausedForCache_); }
    std::optional<double> position() const { return position_; }  // "time-pos", seconds
    std::optional<double> duration() const { return duration_; }  // "duration", seconds
    const DemuxerCacheState& cacheState() const { return cacheState_; }
    // The decoded picture's size (empty without video).
    QSize videoSize() const { return videoSize_; }
    // The outputs libmpv lists ("audio-device-list"); empty until the player has started.
    const std::vector<AudioOutput>& audioDevices() const { return audioDevices_; }
    // The address opened last, until it ends or is stopped.
    const QUrl& url() const { return url_; }

    // The mpv handle, made on the first call; for the VideoView. Raises PlayerError when libmpv cannot
    // start, ClosedError after dispose().
    mpv_handle* handle();

Q_SIGNALS:
    // The open file failed or broke off; the message is written for the log and the operator.
    void errorOccurred(const QString& message);
    // The open file played to its end.
    void completed();
    // "time-pos" changed, in whole milliseconds.
    void positionChanged(qint64 positionMs);
    void bufferingChanged(bool buffering);
    // Any of the state getters may have changed.
    void stateChanged();
    void audioDevicesChanged();
    // Emitted by dispose() before the handle goes: a render context on the handle must be freed now.
    void aboutToDispose();

private:
    struct Pending;
    void ensureHandle();
    void drainEvents();
    void handleEvent(const mpv_event& event);
    void propertyChanged(const mpv_event_property& property);
    void fileEnded(int reason, int error, std::int64_t entry);
    std::shared_ptr<Pending> track(std::string what);
    std::shared_ptr<Pending> sendCommand(std::string what, const Json& arguments);
    std::shared_ptr<Pending> sendGet(const std::string& name, bool asText);
    void settle(std::uint64_t id, const mpv_event& event);
    QCoro::Task<Json> awaitReply(std::shared_ptr<Pending> pending);
    void destroyHandle();

    MediaPlayerOptions options_;
    mpv_handle* mpv_ = nullptr;
    bool disposed_ = false;
    std::shared_ptr<LoopWaker> waker_;
    std::uint64_t nextRequest_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;

    bool fileOpen_ = false;
    bool loading_ = false;
    bool paused_ = false;
    bool pausedForCache_ = false;
    bool lastBuffering_ = false;
    std::optional<double> position_;
    std::optional<qint64> lastPositionMs_;
    std::optional<double> duration_;
    DemuxerCacheState cacheState_;
    QSize videoSize_;
    std::vector<AudioOutput> audioDevices_;
    QUrl url_;
    // libmpv's playlist entry of the address opened last (-1 until libmpv has answered).
    std::int64_t urlEntry_ = -1;
    // The forwarders of opens with headers, each living until its own file has ended; the file an open
    // replaces ends after the open, and must not see its stream cut before.
    struct Forwarded {
        std::int64_t entry = -1;
        std::unique_ptr<HeaderForwarder> forwarder;
    };
    std::vector<std::unique_ptr<Forwarded>> forwarded_;
};

// Prepares the process for libmpv: LC_NUMERIC must be "C", which QCoreApplication's construction undoes.
// Call once the application object exists; every player also sees to it before it makes its handle.
void initializeMediaPlayerLibrary();

}  // namespace telvor
