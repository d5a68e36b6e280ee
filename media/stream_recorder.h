// Recording the stream the station receives (the board's receive stream, the repeater's HLS stream) into
// Matroska files in the Videos folder, without re-encoding: FFmpeg copies the streams as they are. When
// FFmpeg ends by itself while a recording is on, a new one starts after a short wait into the next
// numbered part file, so one recording may leave several parts; stopping ends FFmpeg so that it finishes its
// file (with its index) also while the stream is silent, and deletes the parts without a picture (a part that ended
// by itself at once, so a stream that stays down leaves no trail of empty files). A part that cannot be written (a
// full disk), a disk whose free space falls below a reserve (kept so that FFmpeg can still finish its file) and a
// folder removed while recording each end the whole recording at once, with its reason. No recording ever overwrites
// a file: FFmpeg is handed each part file open, never by its name. Request headers (the board's bearer token) never
// go on FFmpeg's command line. FFmpeg reads every web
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
#include <QTimer>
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

// A part file the recorder made, open for writing (close-on-exec) until this goes. FFmpeg is handed the open file,
// never its name, so a link put in its place meanwhile is never followed.
class RecordingFile {
public:
    RecordingFile() = default;
    RecordingFile(QString path, int descriptor);
    RecordingFile(RecordingFile&& other) noexcept;
    RecordingFile& operator=(RecordingFile&& other) noexcept;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    bool isOpen() const { return descriptor_ >= 0; }
    const QString& path() const { return path_; }
    int descriptor() const { return descriptor_; }
    // The name under which a child process that inherited the descriptor opens this very file.
    QString inheritedPath() const;
    // True while `path` still names this file: not removed, renamed or replaced by something else.
    bool inPlace() const;
    // The bytes this account may still write on the file's disk, or none when that cannot be told.
    std::optional<std::int64_t> freeBytes() const;
    void close();

private:
    QString path_;
    int descriptor_ = -1;
};

// True when `path` names the file with this device and inode number.
bool namesFile(const QString& path, std::uint64_t device, std::uint64_t inode);

// Makes the empty part file `folder`/`name` (or the next free name, see freeRecordingPath) with O_EXCL and
// O_NOFOLLOW, mode 0600, and gives it open. StateError when `folder` is empty or no file can be made.
RecordingFile createRecordingFile(const QString& folder, const QString& name);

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

// The reason of a recording ended while its folder's free space fell below the reserve.
inline constexpr const char* recordingDiskNearlyFull = "the disk is nearly full";

// The failure that ends a recording whose folder was removed (or renamed) while it was recorded.
std::string recordingFolderGone(const QString& folder);
// The failure that ends a recording whose part file `path` was removed or replaced while it was recorded.
std::string recordingFileGone(const QString& path);

// Free space a recording leaves in its folder by default: room for FFmpeg to finish the part it writes (what it
// holds back, its last cluster and the index) at the rates of a board's stream.
inline constexpr std::int64_t recordingFreeSpaceReserve = 64LL * 1024 * 1024;

using RecorderStarter =
    std::function<QCoro::Task<ChildProcessPtr>(QString program, QStringList arguments, ChildProcessOptions options)>;

struct StreamRecorderOptions {
    std::function<QString()> folder = videosDirectory;
    // The wall clock whose local time names the files.
    WallClock clock;
    // Wait between an FFmpeg that ended by itself and the next part.
    std::chrono::milliseconds respawnDelay = std::chrono::seconds(2);
    // How long FFmpeg may take to finish its file after it was asked to end before it is killed; for a live
    // playlist, its target duration longer (FFmpeg sees the end when it next asks for the playlist).
    std::chrono::milliseconds quitLimit = std::chrono::seconds(5);
    // Starts FFmpeg with the child options the recorder gives (its part file handed over open);
    // startChildProcess when empty.
    RecorderStarter starter;
    // Where FFmpeg is; ffmpegExecutable() when empty.
    QString program;
    HeaderForwarderOptions forwarder;
    // A recording ends once its folder has less free space than this.
    std::int64_t freeSpaceReserve = recordingFreeSpaceReserve;
    // How often the part being written is looked at: that its file is still in its folder, and the free space.
    std::chrono::milliseconds watchPeriod = std::chrono::milliseconds(500);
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
    // Looks at the part being written: its file still in its folder, and room left on the disk.
    void watchRunningPart();
    // Why the part being written can no longer be kept (its file or folder is gone), or none.
    std::optional<std::string> lostPart() const;
    // Deletes the parts that hold nothing worth keeping and leaves the list with the kept ones.
    void dropUnwrittenParts();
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
    // The file of the part being written, open until its FFmpeg ended.
    RecordingFile output_;
    // The device and inode of each part file, so a name that no longer names it is left alone.
    std::map<QString, std::pair<std::uint64_t, std::uint64_t>> fileIds_;
    QTimer* watch_ = nullptr;
    // The pictures FFmpeg reported written into each part so far.
    std::map<QString, std::int64_t> pictures_;
    std::optional<std::string> failure_;
    SharedResult<std::vector<QString>> stopping_;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
};

}  // namespace telvor
