// Recording the stream the station receives (the board's receive stream, the repeater's HLS stream) into
// Matroska files in the Videos folder, without re-encoding: FFmpeg copies the streams as they are. When
// FFmpeg ends by itself while a recording is on, a new one starts after a short wait into the next
// numbered part file, so one recording may leave several parts; stopping ends FFmpeg so that it finishes its
// file (with its index) also while the stream is silent, and deletes the parts without a picture. A part that
// cannot be written (a full disk) ends the whole recording at once, with its reason. No recording ever overwrites a
// file, and request headers (the board's bearer token) never go on FFmpeg's command line. FFmpeg reads every web
// stream through a loopback forwarder, which adds the headers and ends the stream at a stop (also a live HLS
// playlist and its segments, without headers), so FFmpeg finishes its file also when the stream went quiet.
#pragma once

#include "core/async.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "core/header_forwarder.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvor {

// Name of one part file: "TELVOR 2026-03-03 21-07-05.mkv" for part 1, "... part 2.mkv" from part 2 on.
QString recordingFileName(const QDateTime& start, int part);

// The XDG Videos folder (made 0700 when it is missing), or "Recordings" in the data folder (0700) when there
// is no home or the folder cannot be made; empty when neither can be had. Checked anew on every call.
QString videosDirectory();

// The refusal of a recording without a folder.
inline constexpr std::string_view kNoRecordingFolder =
    "There is no folder for recordings: the Videos folder and the station's data folder cannot be made.";

// Makes the empty part file `folder`/`name` (or the next free name, see freeRecordingPath) with O_EXCL and
// O_NOFOLLOW, mode 0600, and gives its path. StateError when `folder` is empty or no file can be made.
QString createRecordingFile(const QString& folder, const QString& name);

// `folder`/`name`, or the first of "<stem> (2).mkv", "<stem> (3).mkv", ... that does not exist yet.
QString freeRecordingPath(const QString& folder, const QString& name);

// FFmpeg's arguments copying the streams at `input` into the Matroska file `outputPath`, with its progress
// (the pictures written) on standard output. An http or https input gets FFmpeg's own reconnecting.
QStringList recordingArguments(const QUrl& input, const QString& outputPath);

// Parts of no more than this many bytes hold headers only and are deleted, as are parts that FFmpeg wrote no
// picture into.
inline constexpr std::int64_t recordingEmptyPartBytes = 1024;

// The reason in a line of FFmpeg's standard error that says its output could not be written ("No space left
// on device", ...), or none for any other line.
std::optional<QString> recordingWriteError(const QByteArray& line);

// The failure that ends a recording whose part in `folder` could not be written for `reason`.
std::string recordingWriteFailure(const QString& folder, const QString& reason);

struct StreamRecorderOptions {
    std::function<QString()> folder = videosDirectory;
    // The wall clock whose local time names the files.
    WallClock clock;
    // Wait between an FFmpeg that ended by itself and the next part.
    std::chrono::milliseconds respawnDelay = std::chrono::seconds(2);
    // How long FFmpeg may take to finish its file after it was asked to end before it is killed; for a live
    // playlist, its target duration longer (FFmpeg sees the end when it next asks for the playlist).
    std::chrono::milliseconds quitLimit = std::chrono::seconds(5);
    // Starts FFmpeg; the default process starter when empty.
    ProcessStarter starter;
    // Where FFmpeg is; ffmpegExecutable() when empty.
    QString program;
    HeaderForwarderOptions forwarder;
};

class StreamRecorder : public QObject {
    Q_OBJECT
public:
    using Headers = std::map<std::string, std::string>;

    explicit StreamRecorder(StreamRecorderOptions options = {}, QObject* parent = nullptr);
    ~StreamRecorder() override;

    bool recording() const { return recording_; }
    // When the current or last recording started; it names all its parts.
    std::optional<QDateTime> startedAt() const { return startedAt_; }

    // Stops a running recording first, then starts part 1 from `uri` and gives its path. Raises the start
    // failure (ProcessStartError, or StateError when the forwarder cannot listen) with recording off.
    QCoro::Task<QString> start(QUrl uri, Headers headers = {});
    // Ends the recording and gives the part files kept, in order.
    QCoro::Task<std::vector<QString>> stop();

    // The part files of the current or last recording so far, in order; once it ended, the ones kept.
    const std::vector<QString>& partFiles() const { return parts_; }
    // Why the last recording ended by itself (its part could not be written), or none; cleared by start.
    const std::optional<std::string>& failure() const { return failure_; }
    // Process id of the FFmpeg writing now, or 0.
    qint64 processId() const;

Q_SIGNALS:
    // After every automatic restart attempt (recording() may have gone off), and once a recording that
    // failed has ended (failure() says why, partFiles() what was kept), through the change notice.
    void changed();

private:
    QCoro::Task<QString> spawnPart();
    QCoro::Task<> watchPart(SharedResult<ProcessExit> exited, std::uint64_t serial);
    void watchOutput(ChildProcess* process, const QString& path, std::uint64_t serial);
    QCoro::Task<> failRecording(std::string failure);
    // Asks FFmpeg to finish its file and waits for it, killing it after the quit limit; `cutInput` also ends the
    // forwarder's streams, for an FFmpeg of the current recording.
    QCoro::Task<> endProcess(ChildProcessPtr process, bool cutInput);
    QCoro::Task<std::vector<QString>> endRecording();
    void closeForwarder();

    Lifetime lifetime_;
    StreamRecorderOptions options_;
    bool recording_ = false;
    std::optional<QDateTime> startedAt_;
    QUrl input_;
    std::unique_ptr<HeaderForwarder> forwarder_;
    int part_ = 0;
    ChildProcessPtr process_;
    // Raised for every FFmpeg started and by every start and stop, so a late exit or restart can tell it
    // is no longer the current one.
    std::uint64_t serial_ = 0;
    std::vector<QString> parts_;
    // The pictures FFmpeg reported written into each part so far.
    std::map<QString, std::int64_t> pictures_;
    std::optional<std::string> failure_;
    SharedResult<std::vector<QString>> stopping_;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
};

}  // namespace telvor
