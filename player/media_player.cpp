/*
 * Drives one libmpv core from Qt coroutines. An operation makes the handle if needed, sends an
 * asynchronous request under a fresh id and files a Pending in pending_; the coroutine then waits
 * in awaitReply(). libmpv's wakeup callback leads through LoopWaker to drainEvents() and
 * handleEvent(), where replies complete the matching Pending in settle(), while file events and
 * observed properties update the cached state and raise signals. Opens with headers read through a
 * loopback forwarder that lives until its playlist entry ends. Shutting down sets disposed_, emits
 * aboutToDispose() and then runs destroyHandle(), which fails whatever is still pending.
 */
#include "player/media_player.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/json.h"
#include "core/logging.h"
#include "player/loop_waker.h"
#include "player/mpv_node.h"

#include <QBuffer>
#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include <QCoreApplication>
#include <QThread>

// ALSA 1.2.8 leaves snd_lib_error_set_local out of its C linkage block.
extern "C" {
#include <alsa/asoundlib.h>
}
#include <mpv/client.h>
#include <mpv/stream_cb.h>

#include <algorithm>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>

namespace telvor {

namespace {

const char* const disposedText = "The media player was disposed.";

// Options that would make libmpv write its log somewhere, where request headers (the board's bearer token
// among them) appear from level "v" on.
bool writesMpvLog(const std::string& name) {
    static const char* const refused[] = {"log-file", "msg-level", "terminal", "v", "dump-stats"};
    return std::any_of(std::begin(refused), std::end(refused), [&](const char* r) { return name == r; });
}

// Shared by the three places that take option names from callers: the start options in
// ensureHandle(), the per-file options in open(), and setProperty(). It throws before anything is
// sent to libmpv.
void checkOptionName(const std::string& name) {
    if (name.empty()) throw ArgumentError("name", "A player option needs a name.");
    if (writesMpvLog(name)) throw ArgumentError("name", "The player does not allow the option \"" + name + "\".");
}

// RFC 9110 token characters, the only ones a header name may hold.
bool isToken(const std::string& text) {
    // The empty name needs its own test, because all_of is true for an empty range.
    if (text.empty()) return false;
    // The parameter is unsigned char because isalnum is undefined for negative values, which a
    // plain char above 127 can become.
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; });
}

QList<HttpHeader> checkedHeaders(const MediaPlayer::Headers& headers) {
    QList<HttpHeader> list;
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) throw ArgumentError("headers", "A request header has an invalid name.");
        // The explicit length 3 keeps the NUL in the search set; built from the pointer alone, the
        // view would end there and look for CR and LF only. The error names the header but leaves
        // its value out, since that may be a credential.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw ArgumentError("headers", "The request header \"" + name + "\" has an invalid value.");
        }
        list.append(HttpHeader{QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
    }
    return list;
}

std::string mpvErrorText(int error) { return mpv_error_string(error); }

// ---- "asset:" addresses: the application's Qt resources, read on libmpv's own thread ----

struct AssetStream {
    QByteArray bytes;
    qint64 offset = 0;
};

// Copies at most what is left and moves the offset on. With 10 bytes, offset 8 and a request for
// 4096, it returns 2; the next call finds nothing left and returns 0, which libmpv takes as the
// end of the stream.
int64_t assetRead(void* cookie, char* buffer, uint64_t size) {
    auto* stream = static_cast<AssetStream*>(cookie);
    const qint64 left = stream->bytes.size() - stream->offset;
    // The request is capped at INT64_MAX before the cast, so a huge unsigned size cannot turn into
    // a negative count.
    const qint64 n = std::min<qint64>(left, static_cast<qint64>(std::min<uint64_t>(size, INT64_MAX)));
    if (n <= 0) return 0;
    std::memcpy(buffer, stream->bytes.constData() + stream->offset, static_cast<std::size_t>(n));
    stream->offset += n;
    return n;
}

int64_t assetSeek(void* cookie, int64_t offset) {
    auto* stream = static_cast<AssetStream*>(cookie);
    // An offset equal to the size is allowed: it stands at the end, where the next read returns 0.
    if (offset < 0 || offset > stream->bytes.size()) return MPV_ERROR_GENERIC;
    stream->offset = offset;
    return offset;
}

int64_t assetSize(void* cookie) { return static_cast<AssetStream*>(cookie)->bytes.size(); }

// Frees the AssetStream that assetOpen() allocated; from a successful open on, libmpv holds the
// only pointer to it, as the cookie.
void assetClose(void* cookie) { delete static_cast<AssetStream*>(cookie); }

int assetOpen(void*, char* uri, mpv_stream_cb_info* info) {
    // "asset:///assets/ptt_on.wav" is the resource ":/assets/ptt_on.wav".
    const QUrl url(QString::fromUtf8(uri));
    // QUrl::path() returns the path percent-decoded, so the ".." tests below also see segments
    // that were written in encoded form.
    const QString path = url.path();
    if (url.scheme() != QLatin1String("asset") || !url.host().isEmpty() || !path.startsWith('/') ||
        path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/.."))) {
        return MPV_ERROR_LOADING_FAILED;
    }
    QFile file(QLatin1Char(':') + path);
    if (!file.open(QIODevice::ReadOnly)) return MPV_ERROR_LOADING_FAILED;
    // The whole resource is read into memory here, so reads and seeks need no file afterwards.
    // Every failure return comes before this allocation, so a refused open leaves nothing to free.
    auto* stream = new AssetStream{file.readAll(), 0};
    info->cookie = stream;
    info->read_fn = assetRead;
    info->seek_fn = assetSeek;
    info->size_fn = assetSize;
    info->close_fn = assetClose;
    return 0;
}

// Turns NaN and the infinities into "no value"; an empty input stays empty.
std::optional<double> finite(std::optional<double> value) {
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

}  // namespace

// ---- values ---------------------------------------------------------------------------------------

DemuxerCacheState DemuxerCacheState::fromJson(const nlohmann::ordered_json& state) {
    DemuxerCacheState result;
    // Anything but an object gives the default result, whose json stays null.
    if (!state.is_object()) return result;
    result.json = state;
    // Gives a value only for a key that is present, holds a number and is finite; a string such as
    // "3.5" counts as absent.
    const auto number = [](const nlohmann::ordered_json& object, const char* key) -> std::optional<double> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number()) return std::nullopt;
        return finite(it->get<double>());
    };
    result.cacheDuration = number(state, "cache-duration");
    result.cacheEnd = number(state, "cache-end");
    const auto ranges = state.find("seekable-ranges");
    if (ranges != state.end() && ranges->is_array()) {
        for (const auto& range : *ranges) {
            if (!range.is_object()) continue;
            const auto start = number(range, "start");
            const auto end = number(range, "end");
            // A range needs both ends: one with a start but no usable end is dropped whole, and
            // the ranges after it are still read.
            if (start && end) result.seekableRanges.push_back(SeekableRange{*start, *end});
        }
    }
    return result;
}

// Needs pixels to hold every row at its stride; isNull() checks only the dimensions and that there
// are some bytes.
QImage RawFrame::toImage() const {
    if (isNull()) return {};
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // Widened to qsizetype before multiplying, so the row offset of a large picture does not
        // overflow int.
        const auto* from = reinterpret_cast<const uchar*>(pixels.constData()) + static_cast<qsizetype>(y) * stride;
        auto* to = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const uchar* p = from + 4 * x;
            // Builds 0xffRRGGBB from the bytes blue, green, red: 0x10, 0x20, 0x30 become
            // 0xff302010. The fourth source byte is ignored and the top byte set to 0xff.
            to[x] = 0xff000000u | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | quint32(p[0]);
        }
    }
    return image;
}

QByteArray RawFrame::packedPixels() const {
    if (isNull()) return {};
    const qsizetype row = static_cast<qsizetype>(width) * 4;
    // May start uninitialized because the loop overwrites every byte. For width 3, height 2 and
    // stride 16, a row is 12 bytes and the result 24: the second row is copied from offset 16 to
    // offset 12.
    QByteArray packed(row * height, Qt::Uninitialized);
    for (int y = 0; y < height; ++y) {
        std::memcpy(packed.data() + row * y, pixels.constData() + static_cast<qsizetype>(y) * stride,
                    static_cast<std::size_t>(row));
    }
    return packed;
}

namespace {

// ALSA's own messages, which it would print to the terminal: libmpv's audio output asks ALSA for its devices
// and its default output on every start, and without a sound server each of those asks prints a line. They go
// to the log. ALSA calls this on libmpv's threads; the log belongs to the main thread.
void alsaMessage(const char* file, int line, const char* function, int err, const char* format, ...) {
    // Where ALSA silences itself for a while on this thread (its device listing probes every card), it keeps
    // doing so.
    const snd_local_error_handler_t local = snd_lib_error_set_local(nullptr);
    // Setting a handler returns the previous one, so setting null and putting the old one straight
    // back is how the current handler is read. The local handler belongs to the calling thread, so
    // other threads are not affected by the gap.
    snd_lib_error_set_local(local);
    va_list args;
    va_start(args, format);
    if (local) {
        // The argument list is handed on untouched, and va_end follows on this path as on the
        // other.
        local(file, line, function, err, format, args);
        va_end(args);
        return;
    }
    // Longer messages are cut to 511 characters plus the terminator. The zero fill leaves an empty
    // text when ALSA passes no format.
    char text[512] = {};
    if (format) std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The caller is C code, through which no exception may pass, so a failure while building or
    // posting the message loses only that message.
    try {
        std::string message = "ALSA lib " + std::string(file ? file : "") + ":" + std::to_string(line) + ":(" +
                              std::string(function ? function : "") + ") " + text;
        // ALSA passes a nonzero code only where an error belongs to the message; its text then
        // goes at the end, as in "ALSA lib pcm.c:100:(open) text: reason".
        if (err) message += ": " + std::string(snd_strerror(err));
        auto* app = QCoreApplication::instance();
        // Without an application object there is no main thread to post to, and the message is
        // dropped.
        if (!app) return;
        if (QThread::currentThread() == app->thread()) {
            AppLog::log("audio", message);
        } else {
            // The lambda holds its own copy of the message, because ALSA's arguments and the
            // buffer are gone by the time the main thread runs it.
            QMetaObject::invokeMethod(
                app, [message] { AppLog::log("audio", message); }, Qt::QueuedConnection);
        }
    } catch (...) {}
}

}  // namespace

void initializeMediaPlayerLibrary() {
    // libmpv refuses to start under any other numeric locale; Qt formats numbers itself, so nothing of the
    // station depends on LC_NUMERIC.
    std::setlocale(LC_NUMERIC, "C");
    // The static initializer runs once per process, however many players start, while the locale
    // above is set again on every call.
    static const bool quietened = [] {
        snd_lib_error_set_handler(&alsaMessage);
        // PipeWire's client library warns on the terminal that it finds no client configuration whenever
        // libmpv tries it without a PipeWire server; it reads its log level from here when libmpv first loads
        // it. A level the operator set is kept.
        if (qEnvironmentVariableIsEmpty("PIPEWIRE_DEBUG")) qputenv("PIPEWIRE_DEBUG", "0");
        return true;
    }();
    (void)quietened;
}

// ---- the player -----------------------------------------------------------------------------------

struct MediaPlayer::Pending {
    // Names the operation at the head of its error text: "Seeking" becomes "Seeking failed: ...".
    std::string what;
    SharedPromise<nlohmann::ordered_json> done;
    // Makes settle() decode the reply into `frame` instead of JSON; the waiting coroutine takes
    // the picture from there, and the promise itself then resolves to null.
    bool wantsFrame = false;
    RawFrame frame;
    // Runs with a command's result when its reply is handled, before any later event.
    std::function<void(const nlohmann::ordered_json&)> onResult;
};

MediaPlayer::MediaPlayer(MediaPlayerOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

// After dispose() both steps do nothing, as disposed_ is set and mpv_ is null. Otherwise
// aboutToDispose() is emitted while the handle still exists, so that a render context on it can be
// freed first.
MediaPlayer::~MediaPlayer() {
    if (!disposed_) {
        disposed_ = true;
        Q_EMIT aboutToDispose();
    }
    destroyHandle();
}

mpv_handle* MediaPlayer::handle() {
    ensureHandle();
    return mpv_;
}

void MediaPlayer::ensureHandle() {
    // Since disposed_ is set before aboutToDispose() is emitted, a slot of that signal that starts
    // an operation gets ClosedError here instead of a new handle.
    if (disposed_) throw ClosedError(disposedText);
    if (mpv_) return;
    // Checked before mpv_create(), so a refused name leaves no handle to clean up.
    for (const auto& [name, value] : options_.mpvOptions) checkOptionName(name);
    initializeMediaPlayerLibrary();
    // Kept in a local until everything has succeeded. Each failure below destroys it and leaves
    // mpv_ null, so the next operation tries again from the start.
    mpv_handle* handle = mpv_create();
    if (!handle) throw PlayerError("The media player library could not be started.", MPV_ERROR_GENERIC);

    // The player's own settings first: no configuration files, scripts, key bindings or helper programs,
    // software decoding, and a core that stays up between files.
    PlayerOptions settings = {{"config", "no"},
                              {"load-scripts", "no"},
                              {"ytdl", "no"},
                              {"osc", "no"},
                              {"input-default-bindings", "no"},
                              {"input-vo-keyboard", "no"},
                              {"terminal", "no"},
                              {"idle", "yes"},
                              {"keep-open", "no"},
                              {"hwdec", "no"},
                              {"audio-display", "no"},
                              // A stream that stops sending ends after this many seconds.
                              {"network-timeout", "15"}};
    if (options_.video) {
        settings.emplace_back("vo", "libmpv");
    } else {
        settings.emplace_back("vid", "no");
        settings.emplace_back("vo", "null");
    }
    // The caller's options come last and so replace the player's own of the same name: "vo" =
    // "null" in mpvOptions wins over "vo" = "libmpv" above.
    settings.insert(settings.end(), options_.mpvOptions.begin(), options_.mpvOptions.end());
    for (const auto& [name, value] : settings) {
        const int result = mpv_set_option_string(handle, name.c_str(), value.c_str());
        if (result < 0) {
            mpv_terminate_destroy(handle);
            throw PlayerError("The player option \"" + name + "\" was refused: " + mpvErrorText(result) + ".", result);
        }
    }
    // Never above "info": from "v" on libmpv prints request headers.
    mpv_request_log_messages(handle, "info");
    // No user data is needed, because each open makes its own AssetStream.
    mpv_stream_cb_add_ro(handle, "asset", nullptr, assetOpen);

    const int started = mpv_initialize(handle);
    if (started < 0) {
        mpv_terminate_destroy(handle);
        throw PlayerError("The media player library could not be started: " + mpvErrorText(started) + ".", started);
    }
    // Each name and format here must match its branch in propertyChanged(), which casts the data
    // by name: a flag is an int, and the two sizes are int64_t. The userdata 0 is never a request
    // id, as those start at 1.
    mpv_observe_property(handle, 0, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(handle, 0, "paused-for-cache", MPV_FORMAT_FLAG);
    mpv_observe_property(handle, 0, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(handle, 0, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(handle, 0, "demuxer-cache-state", MPV_FORMAT_NODE);
    mpv_observe_property(handle, 0, "width", MPV_FORMAT_INT64);
    mpv_observe_property(handle, 0, "height", MPV_FORMAT_INT64);
    mpv_observe_property(handle, 0, "audio-device-list", MPV_FORMAT_NODE);

    mpv_ = handle;
    waker_ = LoopWaker::make(this, [this] { drainEvents(); });
    mpv_set_wakeup_callback(mpv_, &LoopWaker::wake, waker_.get());
    // Events may have queued before the callback was set.
    LoopWaker::wake(waker_.get());
}

// The order matters: the callback holds a raw pointer to the waker, so the waker is released only
// after the callback is removed and the core has ended. The forwarders also outlast the core,
// which may read from them until then.
void MediaPlayer::destroyHandle() {
    if (!mpv_) return;
    waker_->detach();
    mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
    mpv_terminate_destroy(mpv_);
    mpv_ = nullptr;
    waker_.reset();
    forwarded_.clear();
    // Moved out first, so pending_ is already empty whatever a rejection sets off.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, request] : pending) request->done.reject(std::make_exception_ptr(ClosedError(disposedText)));
    fileOpen_ = loading_ = pausedForCache_ = false;
    position_.reset();
    duration_.reset();
    cacheState_ = {};
    videoSize_ = {};
    url_.clear();
}

void MediaPlayer::drainEvents() {
    const QPointer<MediaPlayer> self(this);
    // A slot run from handleEvent() may delete the player or dispose of it, so both the object and
    // its handle are tested before each further read. An event stays valid only until the next
    // mpv_wait_event() call, so each is handled before the next is fetched.
    while (self && mpv_) {
        const mpv_event* event = mpv_wait_event(mpv_, 0);
        if (event->event_id == MPV_EVENT_NONE) break;
        handleEvent(*event);
    }
}

// Only builds the record. The caller files it in pending_ once libmpv has accepted the request, so
// a refused request, which gets no reply, leaves no entry behind.
std::shared_ptr<MediaPlayer::Pending> MediaPlayer::track(std::string what) {
    auto pending = std::make_shared<Pending>();
    pending->what = std::move(what);
    return pending;
}

// Takes the Pending by value so that it outlives its removal from pending_ while the coroutine is
// suspended.
QCoro::Task<nlohmann::ordered_json> MediaPlayer::awaitReply(std::shared_ptr<Pending> pending) {
    const SharedResult<Json> result = pending->done.result();
    Json value = co_await result;
    co_return value;
}

void MediaPlayer::settle(std::uint64_t id, const mpv_event& event) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const std::shared_ptr<Pending> pending = it->second;
    // Removed before it is completed, so each request is settled at most once; the local
    // shared_ptr keeps the record alive for the rest of the method.
    pending_.erase(it);
    if (event.error < 0) {
        pending->done.reject(std::make_exception_ptr(
            PlayerError(pending->what + " failed: " + mpvErrorText(event.error) + ".", event.error)));
        return;
    }
    // Stays null for a property that was set, which has no result to hand over.
    Json value;
    if (event.event_id == MPV_EVENT_COMMAND_REPLY) {
        const auto* reply = static_cast<const mpv_event_command*>(event.data);
        if (pending->wantsFrame) {
            try {
                pending->frame = rawFrameFromNode(reply->result);
            } catch (...) {
                pending->done.reject(std::current_exception());
                return;
            }
        } else {
            value = jsonFromNode(reply->result);
            if (pending->onResult) pending->onResult(value);
        }
    } else if (event.event_id == MPV_EVENT_GET_PROPERTY_REPLY) {
        const auto* property = static_cast<const mpv_event_property*>(event.data);
        if (property->format == MPV_FORMAT_NODE) {
            value = jsonFromNode(*static_cast<const mpv_node*>(property->data));
        } else if (property->format == MPV_FORMAT_STRING) {
            // For the string format, libmpv's data points to a char pointer, not to the text
            // itself.
            value = std::string(*static_cast<char* const*>(property->data));
        }
    }
    pending->done.resolve(std::move(value));
}

void MediaPlayer::handleEvent(const mpv_event& event) {
    switch (event.event_id) {
        case MPV_EVENT_COMMAND_REPLY:
        case MPV_EVENT_GET_PROPERTY_REPLY:
        case MPV_EVENT_SET_PROPERTY_REPLY: settle(event.reply_userdata, event); return;
        case MPV_EVENT_LOG_MESSAGE: {
            const auto* message = static_cast<const mpv_event_log_message*>(event.data);
            std::string text = message->text;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            qCDebug(lcPlayer).noquote() << message->level << message->prefix << QString::fromStdString(text);
            return;
        }
        case MPV_EVENT_START_FILE:
            // From here until MPV_EVENT_PLAYBACK_RESTART the file counts as loading, so
            // buffering() becomes true and the code after the switch announces it.
            fileOpen_ = true;
            loading_ = true;
            // The old file's times are dropped. With lastPositionMs_ empty, the new file's first
            // position is signalled even when it equals the last one of the file before.
            position_.reset();
            lastPositionMs_.reset();
            duration_.reset();
            break;
        case MPV_EVENT_PLAYBACK_RESTART: loading_ = false; break;
        case MPV_EVENT_END_FILE: {
            const auto* end = static_cast<const mpv_event_end_file*>(event.data);
            fileEnded(end->reason, end->error, end->playlist_entry_id);
            return;
        }
        case MPV_EVENT_PROPERTY_CHANGE: propertyChanged(*static_cast<const mpv_event_property*>(event.data)); return;
        case MPV_EVENT_SHUTDOWN:
            // Only a "quit" command sent through command() gets here: the core is gone, and so is the player.
            disposed_ = true;
            Q_EMIT aboutToDispose();
            destroyHandle();
            Q_EMIT stateChanged();
            return;
        default: return;
    }
    const QPointer<MediaPlayer> self(this);
    // lastBuffering_ holds the value last announced, so the signal goes out on changes only. A
    // restart after a seek, with loading_ already false, raises no second bufferingChanged().
    if (buffering() != lastBuffering_) {
        lastBuffering_ = buffering();
        Q_EMIT bufferingChanged(lastBuffering_);
        if (!self) return;
    }
    Q_EMIT stateChanged();
}

void MediaPlayer::propertyChanged(const mpv_event_property& property) {
    const std::string_view name = property.name;
    // libmpv reports a property that has no value at the moment with MPV_FORMAT_NONE; the branches
    // below then fall back to false, empty or zero.
    const bool has = property.format != MPV_FORMAT_NONE && property.data;
    std::optional<qint64> newPositionMs;
    bool devicesChanged = false;
    if (name == "pause") {
        paused_ = has && *static_cast<const int*>(property.data) != 0;
    } else if (name == "paused-for-cache") {
        pausedForCache_ = has && *static_cast<const int*>(property.data) != 0;
    } else if (name == "time-pos") {
        position_ = has ? finite(*static_cast<const double*>(property.data)) : std::nullopt;
        if (position_) {
            // Clamped first so that the rounded value fits a qint64. 12.3456 s becomes 12346 ms; a
            // following 12.3457 s gives 12346 again and raises no positionChanged(), though
            // stateChanged() still goes out.
            const qint64 ms = std::llround(std::clamp(*position_ * 1000.0, -9.0e15, 9.0e15));
            if (ms != lastPositionMs_) newPositionMs = ms;
            lastPositionMs_ = ms;
        }
    } else if (name == "duration") {
        duration_ = has ? finite(*static_cast<const double*>(property.data)) : std::nullopt;
    } else if (name == "demuxer-cache-state") {
        cacheState_ = has ? DemuxerCacheState::fromJson(jsonFromNode(*static_cast<const mpv_node*>(property.data)))
                          : DemuxerCacheState{};
    } else if (name == "width" || name == "height") {
        // Limited to 0..65536 before narrowing to int. Width and height arrive as separate events,
        // so videoSize_ may briefly pair a new width with the old height.
        const int value =
            has ? static_cast<int>(std::clamp<int64_t>(*static_cast<const int64_t*>(property.data), 0, 1 << 16)) : 0;
        if (name == "width")
            videoSize_.setWidth(value);
        else
            videoSize_.setHeight(value);
    } else if (name == "audio-device-list") {
        std::vector<AudioOutput> devices;
        if (has) devices = audioOutputsFromNode(*static_cast<const mpv_node*>(property.data));
        // Compared before the move, so audioDevicesChanged() is emitted only when the list differs
        // from the one held.
        devicesChanged = devices != audioDevices_;
        audioDevices_ = std::move(devices);
    } else {
        return;
    }
    // The state is fully updated before the first signal, so slots read consistent getters. Each
    // signal may delete the player, hence the test of `self` before members are used again.
    const QPointer<MediaPlayer> self(this);
    if (buffering() != lastBuffering_) {
        lastBuffering_ = buffering();
        Q_EMIT bufferingChanged(lastBuffering_);
        if (!self) return;
    }
    if (newPositionMs) {
        Q_EMIT positionChanged(*newPositionMs);
        if (!self) return;
    }
    if (devicesChanged) {
        Q_EMIT audioDevicesChanged();
        if (!self) return;
    }
    Q_EMIT stateChanged();
}

void MediaPlayer::fileEnded(int reason, int error, std::int64_t entry) {
    // Releases only the forwarder of the entry that ended. One whose open has not been answered
    // still has entry -1 and stays.
    std::erase_if(forwarded_, [entry](const std::unique_ptr<Forwarded>& f) { return f->entry == entry; });
    fileOpen_ = false;
    loading_ = false;
    position_.reset();
    lastPositionMs_.reset();
    duration_.reset();
    // When an open replaces a file, the old file's end arrives with the old entry. That entry does
    // not match urlEntry_, so the new address is kept.
    if (entry == urlEntry_) url_.clear();
    const QPointer<MediaPlayer> self(this);
    // With fileOpen_ false, buffering() is false, so only an earlier announcement of true needs
    // taking back.
    if (lastBuffering_) {
        lastBuffering_ = false;
        Q_EMIT bufferingChanged(false);
        if (!self) return;
    }
    // Other reasons, such as a stop or a replacement by the next open, raise neither
    // errorOccurred() nor completed(), only stateChanged().
    if (reason == MPV_END_FILE_REASON_ERROR) {
        Q_EMIT errorOccurred(QString::fromStdString("Playback failed: " + mpvErrorText(error) + "."));
        if (!self) return;
    } else if (reason == MPV_END_FILE_REASON_EOF) {
        Q_EMIT completed();
        if (!self) return;
    }
    Q_EMIT stateChanged();
}

// ---- operations -----------------------------------------------------------------------------------

std::shared_ptr<MediaPlayer::Pending> MediaPlayer::sendCommand(std::string what, const Json& arguments) {
    ensureHandle();
    OwnedMpvNode node(arguments);
    auto pending = track(std::move(what));
    // The id travels as reply_userdata and comes back with the reply, where settle() looks it up.
    const std::uint64_t id = nextRequest_++;
    const int sent = mpv_command_node_async(mpv_, id, node.get());
    if (sent < 0) throw PlayerError(pending->what + " failed: " + mpvErrorText(sent) + ".", sent);
    pending_.emplace(id, pending);
    return pending;
}

std::shared_ptr<MediaPlayer::Pending> MediaPlayer::sendGet(const std::string& name, bool asText) {
    ensureHandle();
    auto pending = track("Reading \"" + name + "\"");
    const std::uint64_t id = nextRequest_++;
    // The format asked for decides the branch in settle(): a node becomes JSON, a string is kept
    // as libmpv wrote it.
    const int sent = mpv_get_property_async(mpv_, id, name.c_str(), asText ? MPV_FORMAT_STRING : MPV_FORMAT_NODE);
    if (sent < 0) throw PlayerError(pending->what + " failed: " + mpvErrorText(sent) + ".", sent);
    pending_.emplace(id, pending);
    return pending;
}

QCoro::Task<> MediaPlayer::open(QUrl url, Headers headers, PlayerOptions perFileOptions) {
    if (!url.isValid() || url.scheme().isEmpty()) throw ArgumentError("url", "The player needs a valid address.");
    Json options = Json::object();
    for (const auto& [name, value] : perFileOptions) {
        checkOptionName(name);
        // A name given twice keeps its last value.
        options[name] = value;
    }
    std::unique_ptr<Forwarded> forwarded;
    QUrl target = url;
    if (!headers.empty()) {
        forwarded = std::make_unique<Forwarded>();
        forwarded->forwarder =
            std::make_unique<HeaderForwarder>(url, checkedHeaders(headers), options_.headerForwarder);
        // Listening starts before libmpv is given the address, so its first connection finds the
        // forwarder ready.
        forwarded->forwarder->listen();
        target = forwarded->forwarder->url();
    }
    const Json arguments =
        Json::array({"loadfile", target.toString(QUrl::FullyEncoded).toStdString(), "replace", options});
    auto pending = sendCommand("Opening the stream", arguments);
    // The entry is known from the reply, which libmpv sends before any event of the new file.
    Forwarded* mine = forwarded.get();
    // Can be set after sending, because replies are read only in drainEvents(), which runs from
    // the event loop. `mine` stays valid when forwarded_ grows, since the vector moves the
    // unique_ptrs and not what they point to.
    pending->onResult = [this, mine](const Json& result) {
        urlEntry_ = jsonInt64(result, "playlist_entry_id", -1);
        if (mine) mine->entry = urlEntry_;
    };
    // Handed over only once the command was accepted; if sendCommand() throws, the local
    // unique_ptr ends the forwarder.
    if (forwarded) forwarded_.push_back(std::move(forwarded));
    url_ = url;
    // Until the reply brings the new entry, no ending file can match, so the end of the replaced
    // one does not clear url_.
    urlEntry_ = -1;
    try {
        auto reply = awaitReply(pending);
        co_await std::move(reply);
    } catch (const PlayerError&) {
        // libmpv refused the file: its forwarder serves nothing.
        std::erase_if(forwarded_, [mine](const std::unique_ptr<Forwarded>& f) { return f.get() == mine; });
        throw;
    }
}

QCoro::Task<> MediaPlayer::play() {
    // paused_ does not change here but when the observed "pause" property reports the new value.
    auto set = setProperty("pause", "no");
    co_await std::move(set);
}

QCoro::Task<> MediaPlayer::pause() {
    auto set = setProperty("pause", "yes");
    co_await std::move(set);
}

// Only sends the command. The file's state and url_ are cleared when its end event reaches
// fileEnded().
QCoro::Task<> MediaPlayer::stop() {
    std::vector<std::string> arguments{"stop"};
    auto stopped = command(std::move(arguments));
    co_await std::move(stopped);
}

QCoro::Task<> MediaPlayer::seek(double seconds, SeekMode mode) {
    if (!std::isfinite(seconds)) throw ArgumentError("seconds", "A seek needs a finite time.");
    const Json arguments = Json::array({"seek", seconds, mode == SeekMode::relative ? "relative" : "absolute"});
    auto pending = sendCommand("Seeking", arguments);
    auto reply = awaitReply(pending);
    co_await std::move(reply);
}

QCoro::Task<> MediaPlayer::setVolume(double percent) {
    // Tested before the clamp, which would let NaN through. Finite values outside the range are
    // accepted: 130 becomes 100.
    if (!std::isfinite(percent)) throw ArgumentError("percent", "The volume must be a number.");
    ensureHandle();
    double volume = std::clamp(percent, 0.0, 100.0);
    auto pending = track("Setting the volume");
    const std::uint64_t id = nextRequest_++;
    const int sent = mpv_set_property_async(mpv_, id, "volume", MPV_FORMAT_DOUBLE, &volume);
    if (sent < 0) throw PlayerError(pending->what + " failed: " + mpvErrorText(sent) + ".", sent);
    pending_.emplace(id, pending);
    auto reply = awaitReply(pending);
    co_await std::move(reply);
}

QCoro::Task<> MediaPlayer::setAudioDevice(std::string name) {
    auto set = setProperty("audio-device", std::move(name));
    co_await std::move(set);
}

QCoro::Task<> MediaPlayer::setProperty(std::string name, std::string value) {
    checkOptionName(name);
    ensureHandle();
    auto pending = track("Setting \"" + name + "\"");
    const std::uint64_t id = nextRequest_++;
    // libmpv takes a string property as a pointer to a char pointer, hence the address of `text`
    // in the call.
    const char* text = value.c_str();
    const int sent = mpv_set_property_async(mpv_, id, name.c_str(), MPV_FORMAT_STRING, &text);
    if (sent < 0) throw PlayerError(pending->what + " failed: " + mpvErrorText(sent) + ".", sent);
    pending_.emplace(id, pending);
    auto reply = awaitReply(pending);
    co_await std::move(reply);
}

QCoro::Task<nlohmann::ordered_json> MediaPlayer::property(std::string name) {
    auto pending = sendGet(name, false);
    Json value;
    try {
        auto reply = awaitReply(pending);
        value = co_await std::move(reply);
    } catch (const PlayerError& error) {
        // A property without a value is an ordinary answer here and leaves `value` null; other
        // errors, such as an unknown name, go on to the caller.
        if (error.mpvError() != MPV_ERROR_PROPERTY_UNAVAILABLE) throw;
    }
    co_return value;
}

QCoro::Task<std::string> MediaPlayer::propertyText(std::string name) {
    auto pending = sendGet(name, true);
    std::string text;
    try {
        auto reply = awaitReply(pending);
        const Json value = co_await std::move(reply);
        // Stays empty when libmpv has no value, so the caller cannot tell that from a property
        // whose text is empty.
        if (value.is_string()) text = value.get<std::string>();
    } catch (const PlayerError& error) {
        if (error.mpvError() != MPV_ERROR_PROPERTY_UNAVAILABLE) throw;
    }
    co_return text;
}

QCoro::Task<nlohmann::ordered_json> MediaPlayer::command(std::vector<std::string> arguments) {
    if (arguments.empty()) throw ArgumentError("arguments", "A player command needs a name.");
    Json list = Json::array();
    // Every argument goes out as a string, numbers included; libmpv parses them itself.
    for (const auto& argument : arguments) list.push_back(argument);
    auto pending = sendCommand("The player command \"" + arguments.front() + "\"", list);
    auto reply = awaitReply(pending);
    Json value = co_await std::move(reply);
    co_return value;
}

QCoro::Task<RawFrame> MediaPlayer::screenshotRaw() {
    const Json arguments = Json::array({"screenshot-raw", "video"});
    auto pending = sendCommand("Taking a screenshot", arguments);
    // Must be set before control returns to the event loop, where settle() reads it.
    pending->wantsFrame = true;
    RawFrame frame;
    try {
        auto reply = awaitReply(pending);
        co_await std::move(reply);
        // The frame is still reachable after settle() dropped its entry, because this coroutine
        // holds its own reference to the Pending.
        frame = std::move(pending->frame);
    } catch (const PlayerError& error) {
        // libmpv refuses the command while there is no picture.
        if (error.mpvError() != MPV_ERROR_COMMAND) throw;
    }
    co_return frame;
}

QCoro::Task<QByteArray> MediaPlayer::screenshotPng() {
    auto taken = screenshotRaw();
    const RawFrame frame = co_await std::move(taken);
    QByteArray png;
    // Without a picture the result is an empty array and no error; only a failed encoding throws.
    if (!frame.isNull()) {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!frame.toImage().save(&buffer, "PNG")) throw StateError("The screenshot could not be encoded as PNG.");
    }
    co_return png;
}

QCoro::Task<> MediaPlayer::dispose() {
    if (disposed_) co_return;
    // Set before the signal, so that operations started by its slots are refused. The handle goes
    // only after aboutToDispose() has returned, and stateChanged() comes last, when the getters
    // already show the closed player.
    disposed_ = true;
    Q_EMIT aboutToDispose();
    destroyHandle();
    Q_EMIT stateChanged();
}

}  // namespace telvor
