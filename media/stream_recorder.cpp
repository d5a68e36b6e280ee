#include "media/stream_recorder.h"

#include "core/environment.h"
#include "core/app_log.h"
#include "core/errors.h"
#include "core/private_files.h"
#include "media/camera.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace telvor {

namespace {

bool isWebAddress(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

using FileIds = std::map<QString, std::pair<std::uint64_t, std::uint64_t>>;

// Deletes the part files that hold headers at most or no picture (or were never written) and gives the rest, in
// order. A name that no longer names the file the recorder made (removed, or replaced by someone) is neither kept
// nor touched.
std::vector<QString> keepWrittenParts(const std::vector<QString>& parts,
                                      const std::map<QString, std::int64_t>& pictures, const FileIds& ids) {
    std::vector<QString> kept;
    for (const QString& path : parts) {
        const auto id = ids.find(path);
        if (id == ids.end() || !namesFile(path, id->second.first, id->second.second)) continue;
        const auto written = pictures.find(path);
        if (QFileInfo(path).size() > recordingEmptyPartBytes && written != pictures.end() && written->second > 0) {
            kept.push_back(path);
        } else {
            QFile::remove(path);
        }
    }
    return kept;
}

std::pair<std::uint64_t, std::uint64_t> fileId(int descriptor) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return {0, 0};
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

// Also a link whose target is missing takes the name.
bool nameTaken(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The C library's texts (FFmpeg writes them in the C locale) for a disk that takes no more.
constexpr const char* diskFullErrors[] = {"No space left on device", "Disk quota exceeded", "File too large",
                                          "Read-only file system"};

// FFmpeg's lines about writing its output, under the names of its versions.
constexpr const char* outputWriteLines[] = {"av_interleaved_write_frame()", "Error writing trailer",
                                            "Error closing file", "Error muxing a packet", "Error submitting a packet"};

}  // namespace

std::optional<QString> recordingWriteError(const QByteArray& line) {
    for (const char* text : diskFullErrors) {
        if (line.contains(text)) return QString::fromLatin1(text);
    }
    // A disk that fails on a write (also reading a network stream can end in an input/output error).
    constexpr const char* ioError = "Input/output error";
    for (const char* writing : outputWriteLines) {
        if (line.contains(writing) && line.contains(ioError)) return QString::fromLatin1(ioError);
    }
    return std::nullopt;
}

std::string recordingWriteFailure(const QString& folder, const QString& reason) {
    return "Recording stopped: could not write to " + folder.toStdString() + " (" + reason.toStdString() + ").";
}

std::string recordingFolderGone(const QString& folder) {
    return "Recording stopped: the folder " + folder.toStdString() + " is gone.";
}

std::string recordingFileGone(const QString& path) {
    return "Recording stopped: " + path.toStdString() + " was removed or replaced.";
}

QString recordingFileName(const QDateTime& start, int part) {
    const QDate date = start.date();
    const QTime time = start.time();
    QString name = QStringLiteral("TELVOR %1-%2-%3 %4-%5-%6")
                       .arg(date.year())
                       .arg(twoDigits(date.month()), twoDigits(date.day()), twoDigits(time.hour()),
                            twoDigits(time.minute()), twoDigits(time.second()));
    if (part >= 2) name += QStringLiteral(" part %1").arg(part);
    return name + QStringLiteral(".mkv");
}

QString videosDirectory() {
    // Without a home the standard location would be a "Videos" folder at the file-system root. Qt reads HOME
    // itself, so the check reads the same.
    const bool home = !processEnvironmentText("HOME").isEmpty();
    if (home) {
        const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        const bool existed = !videos.isEmpty() && QFileInfo(videos).isDir();
        if (!videos.isEmpty() && QDir().mkpath(videos) && QFileInfo(videos).isDir()) {
            if (!existed) makePrivateFolder(videos);  // made here, for this account only
            return videos;
        }
    }
    // Never a shared folder (any account can make "Videos" in the temporary folder first): a private one in
    // the data folder, when the data folder has a home of its own.
    const QString dataHome = processEnvironmentText("XDG_DATA_HOME");
    if (!home && !QDir::isAbsolutePath(dataHome)) return {};
    const QString data = applicationSupportFolder();
    if (data.isEmpty() || !QDir::isAbsolutePath(data)) return {};
    const QString recordings = data + QStringLiteral("/Recordings");
    return makePrivateFolder(recordings) ? recordings : QString();
}

RecordingFile::RecordingFile(QString path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

RecordingFile& RecordingFile::operator=(RecordingFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

RecordingFile::~RecordingFile() { close(); }

void RecordingFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

QString RecordingFile::inheritedPath() const { return QStringLiteral("/proc/self/fd/%1").arg(descriptor_); }

bool RecordingFile::inPlace() const {
    if (descriptor_ < 0) return false;
    const auto [device, inode] = fileId(descriptor_);
    return namesFile(path_, device, inode);
}

std::optional<std::int64_t> RecordingFile::freeBytes() const {
    struct statvfs st {};
    if (descriptor_ < 0 || ::fstatvfs(descriptor_, &st) != 0) return std::nullopt;
    return std::int64_t(st.f_bavail) * std::int64_t(st.f_frsize);
}

bool namesFile(const QString& path, std::uint64_t device, std::uint64_t inode) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::uint64_t(st.st_dev) == device && std::uint64_t(st.st_ino) == inode;
}

RecordingFile createRecordingFile(const QString& folder, const QString& name) {
    if (folder.isEmpty()) throw StateError(std::string(kNoRecordingFolder));
    // A name taken meanwhile (or a link planted in its place) is passed over, never opened.
    for (int tries = 0; tries < 100; ++tries) {
        const QString path = freeRecordingPath(folder, name);
        const int fd = openPrivateFile(path, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) return RecordingFile(path, fd);
        if (errno != EEXIST) break;
    }
    throw StateError("Could not create the recording file in " + folder.toStdString() + ".");
}

QString freeRecordingPath(const QString& folder, const QString& name) {
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    if (!nameTaken(candidate)) return candidate;
    const QString suffix = QStringLiteral(".mkv");
    const QString stem = name.endsWith(suffix) ? name.chopped(suffix.size()) : name;
    for (int n = 2;; ++n) {
        candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
        if (!nameTaken(candidate)) return candidate;
    }
}

QStringList recordingArguments(const QUrl& input, const QString& outputPath) {
    // The progress lines on standard output count the pictures written ("frame="): a part without one is no
    // recording.
    QStringList args{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
    if (isWebAddress(input)) {
        args << "-reconnect"
             << "1"
             << "-reconnect_streamed"
             << "1"
             << "-reconnect_on_network_error"
             << "1"
             << "-reconnect_delay_max"
             << "5";
    }
    args << "-i" << input.toString(QUrl::FullyEncoded);
    // "-y": the output is the empty file the station made for it (createRecordingFile), for this account only,
    // named by the descriptor FFmpeg inherits, so that its own open cannot be led elsewhere by a link.
    args << "-map"
         << "0:v?"
         << "-map"
         << "0:a?"
         << "-c"
         << "copy"
         << "-f"
         << "matroska"
         << "-y" << outputPath;
    return args;
}

StreamRecorder::StreamRecorder(StreamRecorderOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (!options_.starter) options_.starter = startChildProcess;
    if (!options_.folder) options_.folder = videosDirectory;
    watch_ = new QTimer(this);
    watch_->setInterval(options_.watchPeriod);
    connect(watch_, &QTimer::timeout, this, &StreamRecorder::watchRunningPart);
}

StreamRecorder::~StreamRecorder() {
    lifetime_.close();
    notice_.close();
    recording_ = false;
}

qint64 StreamRecorder::processId() const { return process_ ? process_->processId() : 0; }

QCoro::Task<QString> StreamRecorder::start(QUrl uri, Headers headers) {
    const auto live = lifetime_.watch();
    if (recording_ || process_ || forwarder_ || (stopping_.isValid() && !stopping_.isDone())) {
        co_await stop();
        live.check("The stream recorder was closed.");
    }
    ++serial_;
    const std::uint64_t mine = serial_;
    closeForwarder();
    input_ = uri;
    if (isWebAddress(uri)) {
        // Every web stream goes through the forwarder, which can end it at a stop: FFmpeg reading a stream that
        // went silent (the repeater's live playlist without new segments, a board that stopped sending) sees the
        // stop only once a read returns.
        QList<HttpHeader> list;
        for (const auto& [name, value] : headers) {
            list.append(HttpHeader{QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
        }
        HeaderForwarderOptions forwarding = options_.forwarder;
        // The request headers (the board's token) go to the one address they were given for.
        forwarding.followPlaylists = list.isEmpty();
        auto forwarder = std::make_unique<HeaderForwarder>(uri, std::move(list), forwarding);
        forwarder->listen();
        input_ = forwarder->url();
        forwarder_ = std::move(forwarder);
    }
    startedAt_ = localDateTime(wallTime(options_.clock));
    part_ = 0;
    parts_.clear();
    pictures_.clear();
    fileIds_.clear();
    failure_.reset();
    recording_ = true;
    watch_->start();
    try {
        co_return co_await spawnPart();
    } catch (...) {
        if (live.exists() && serial_ == mine) {
            recording_ = false;
            closeForwarder();
        }
        throw;
    }
}

QCoro::Task<QString> StreamRecorder::spawnPart() {
    const auto live = lifetime_.watch();
    const std::uint64_t expected = serial_;
    ++part_;
    RecordingFile file = createRecordingFile(options_.folder(), recordingFileName(*startedAt_, part_));
    const QString path = file.path();
    const auto id = fileId(file.descriptor());
    const QString program = options_.program.isEmpty() ? ffmpegExecutable() : options_.program;
    auto starter = options_.starter;
    ChildProcessOptions child;
    child.inheritedDescriptors = {file.descriptor()};
    ChildProcessPtr process;
    try {
        process = co_await starter(program, recordingArguments(input_, file.inheritedPath()), child);
    } catch (...) {
        if (file.inPlace()) QFile::remove(path);
        throw;
    }
    // Gone: the process ends with this frame.
    if (!live.exists()) co_return path;
    if (!recording_ || serial_ != expected) {
        // Stopped or started anew while FFmpeg was starting: this part belongs to no recording.
        co_await endProcess(std::move(process), false);
        keepWrittenParts({path}, pictures_, FileIds{{path, id}});
        throw StateError("The recording was stopped while it started.");
    }
    process_ = std::move(process);
    output_ = std::move(file);
    fileIds_[path] = id;
    const std::uint64_t serial = ++serial_;
    parts_.push_back(path);
    watchOutput(process_.get(), path, serial);
    spawn(watchPart(process_->exited(), serial), "stream recorder part");
    co_return path;
}

void StreamRecorder::watchOutput(ChildProcess* process, const QString& path, std::uint64_t serial) {
    // Also while a stop waits for FFmpeg: its last progress line comes after the file is finished.
    connect(process, &ChildProcess::stdoutLine, this, [this, path](const QByteArray& line) {
        if (!line.startsWith("frame=")) return;
        bool number = false;
        const std::int64_t written = line.mid(6).trimmed().toLongLong(&number);
        if (!number) return;
        std::int64_t& pictures = pictures_[path];
        pictures = std::max(pictures, written);
    });
    connect(process, &ChildProcess::stderrLine, this, [this, path, serial](const QByteArray& line) {
        const std::optional<QString> reason = recordingWriteError(line);
        // A failure during a stop, or of a part no longer current, ends nothing more.
        if (!reason || !recording_ || serial_ != serial) return;
        spawn(failRecording(recordingWriteFailure(QFileInfo(path).absolutePath(), *reason)),
              "stream recorder write failure");
    });
}

QCoro::Task<> StreamRecorder::failRecording(std::string failure) {
    const auto live = lifetime_.watch();
    // The next part would fail the same way: the recording ends here, with what was written so far.
    failure_ = std::move(failure);
    co_await stop();
    if (live.exists()) notice_.mark();
}

void StreamRecorder::watchRunningPart() {
    if (!recording_ || !process_ || !output_.isOpen()) return;
    if (std::optional<std::string> lost = lostPart()) {
        spawn(failRecording(std::move(*lost)), "stream recorder lost part");
        return;
    }
    // FFmpeg finishes its file (its last cluster and the index) only while the disk still takes it.
    const std::optional<std::int64_t> free = output_.freeBytes();
    if (free && *free < options_.freeSpaceReserve) {
        spawn(failRecording(recordingWriteFailure(QFileInfo(output_.path()).absolutePath(),
                                                  QString::fromLatin1(recordingDiskNearlyFull))),
              "stream recorder disk nearly full");
    }
}

std::optional<std::string> StreamRecorder::lostPart() const {
    if (!output_.isOpen() || output_.inPlace()) return std::nullopt;
    const QString folder = QFileInfo(output_.path()).absolutePath();
    if (!QFileInfo(folder).isDir()) return recordingFolderGone(folder);
    return recordingFileGone(output_.path());
}

void StreamRecorder::dropUnwrittenParts() { parts_ = keepWrittenParts(parts_, pictures_, fileIds_); }

QCoro::Task<> StreamRecorder::watchPart(SharedResult<ProcessExit> exited, std::uint64_t serial) {
    const auto live = lifetime_.watch();
    co_await exited;
    // A stop or a new start raised the serial: the exit was theirs, or is no longer of interest.
    if (!live || !recording_ || serial_ != serial) co_return;
    process_.reset();
    if (std::optional<std::string> lost = lostPart()) {
        // No next part into a folder that is gone.
        co_await failRecording(std::move(*lost));
        co_return;
    }
    output_.close();
    // A part that FFmpeg wrote no picture into goes now, so a stream that stays down leaves no trail of empty
    // parts, also when the station is killed before its stop.
    dropUnwrittenParts();
    co_await sleepFor(options_.respawnDelay);
    if (!live || !recording_ || serial_ != serial || process_) co_return;
    try {
        co_await spawnPart();
    } catch (...) {
        if (!live.exists()) co_return;
        if (serial_ == serial) {
            recording_ = false;
            closeForwarder();
        }
    }
    if (!live.exists()) co_return;
    notice_.mark();
}

QCoro::Task<> StreamRecorder::endProcess(ChildProcessPtr process, bool cutInput) {
    if (!process) co_return;
    if (process->isRunning()) {
        // SIGTERM ends FFmpeg's copying at the next packet, or its opening of the input, and it finishes the file
        // with its index. An FFmpeg that waits on a silent stream sees it only once a read returns (a second
        // signal would break off the writing of the index too): the forwarder it reads from ends the stream, and
        // FFmpeg, finding it ended also when it asks again (for the stream, a segment or the playlist), ends its
        // input and finishes the file.
        process->terminate();
        std::chrono::milliseconds limit = options_.quitLimit;
        if (cutInput && forwarder_) {
            forwarder_->endStreams();
            // FFmpeg waiting for a live playlist's next reload asks again within its target duration.
            limit += forwarder_->playlistTargetDuration();
        }
        if (co_await process->waitForExit(limit)) co_return;
    }
    if (!process->hasExited()) {
        process->kill();
        auto exited = process->exited();
        co_await exited;
    }
}

QCoro::Task<std::vector<QString>> StreamRecorder::stop() {
    // A second stop joins the first, so no clean-up runs while the first's FFmpeg still finishes its file.
    if (!stopping_.isValid() || stopping_.isDone()) stopping_ = share(endRecording());
    auto stopping = stopping_;
    co_return co_await stopping;
}

QCoro::Task<std::vector<QString>> StreamRecorder::endRecording() {
    const auto live = lifetime_.watch();
    recording_ = false;
    ++serial_;
    watch_->stop();
    // A folder removed before the watch saw it is said as such, not taken for a stream that sent nothing.
    if (!failure_) failure_ = lostPart();
    ChildProcessPtr process = std::move(process_);
    if (process) {
        co_await endProcess(std::move(process), true);
        if (!live.exists()) co_return std::vector<QString>{};
    }
    output_.close();
    closeForwarder();
    dropUnwrittenParts();
    // A copy: the task takes what it returns by moving it, and partFiles() keeps naming the kept parts.
    co_return std::vector<QString>(parts_);
}

void StreamRecorder::closeForwarder() {
    if (!forwarder_) return;
    forwarder_->close();
    forwarder_.reset();
}

}  // namespace telvor
