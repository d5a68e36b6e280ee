// The stream recorder with real processes: real FFmpeg copies a real transport stream served by the fake
// board through the header forwarder (the board sees the token, no child's command line holds it), into the part
// file it is handed open (a link planted over it is never followed), and restarts into the next part after FFmpeg
// dies, leaving no empty part behind while the stream is down; a removed folder and a disk that fills end the
// recording at once (the disk while its part can still be finished); a full disk, a stop before the first picture and a
// stop on a stream gone quiet (the board's, with and without its token, and the repeater's HLS once its publisher left)
// leave only files that hold a picture and their index; a small shell stand-in for FFmpeg writes parts of exact sizes
// to pin the clean-up, the numbering and the timing of restarts.
#include "media/stream_recorder.h"

#include "core/child_process.h"
#include "core/errors.h"
#include "fake_board.h"
#include "support/ffmpeg_sources.h"
#include "support/fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/qt_test_helpers.h"
#include "support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using telvor::fake::FakeBoard;
using telvor::fake::Reply;
using telvor::fake::StreamPiece;

namespace {

const QDateTime startTime(QDate(2026, 3, 3), QTime(21, 7, 5));

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The command lines of this process's children, as every local user can read them.
std::vector<std::string> childCommandLines() {
    std::vector<std::string> lines;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toLongLong(&number);
        if (!number) continue;
        const std::string stat = readFile("/proc/" + entry.toStdString() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After ") " come the state and the parent's id.
        const QStringList fields = QString::fromStdString(stat.substr(close + 2)).split(' ');
        if (fields.size() < 2 || fields[1] != self) continue;
        std::string cmdline = readFile("/proc/" + entry.toStdString() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        lines.push_back(cmdline);
    }
    return lines;
}

qint64 fileSize(const QString& path) { return QFileInfo(path).size(); }

// The video packets ffprobe reads from a recording: 0 for a file it cannot read or one without a picture.
int videoPackets(const QString& path) {
    const auto probe = runTask(
        runProcess(installedProgram("ffprobe"), {"-v", "error", "-select_streams", "v", "-count_packets",
                                                 "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path}));
    if (probe.exit.exitCode != 0 || probe.stdoutLines.empty()) return 0;
    return probe.stdoutLines.front().trimmed().toInt();
}

// The duration ffprobe reads from a recording's header: 0 for a file it cannot read or one without a duration.
double durationSeconds(const QString& path) {
    const auto probe = runTask(runProcess(installedProgram("ffprobe"),
                                          {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}));
    if (probe.exit.exitCode != 0 || probe.stdoutLines.empty()) return 0;
    return probe.stdoutLines.front().trimmed().toDouble();
}

// A finished Matroska file has its index (the Cues element), which FFmpeg writes only when it ends the file.
bool hasIndex(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(QByteArray("\x1c\x53\xbb\x6b", 4));
}

// The recordings in `folder`, in name order.
std::vector<QString> recordingsIn(const QString& folder) {
    std::vector<QString> paths;
    for (const QString& name : QDir(folder).entryList({"TELVOR *.mkv"}, QDir::Files, QDir::Name)) {
        paths.push_back(QDir(folder).filePath(name));
    }
    return paths;
}

// True when every TCP connection to or from `port` is established and has nothing left to send or to read:
// the reader has taken all that was sent.
bool connectionsDrained(quint16 port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    bool any = false;
    while (std::getline(table, line)) {
        const QStringList fields = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
        if (fields.size() < 5) continue;
        const quint16 local = quint16(fields[1].section(':', 1).toUInt(nullptr, 16));
        const quint16 remote = quint16(fields[2].section(':', 1).toUInt(nullptr, 16));
        if (local != port && remote != port) continue;
        if (fields[3] != "01") continue;  // listening or closing
        any = true;
        if (fields[4] != "00000000:00000000") return false;
    }
    return any;
}

// The port of the address FFmpeg `pid` reads from (its "-i" argument).
quint16 inputPort(qint64 pid) {
    const QList<QByteArray> arguments =
        QByteArray::fromStdString(readFile("/proc/" + std::to_string(pid) + "/cmdline")).split('\0');
    const auto input = std::find(arguments.begin(), arguments.end(), QByteArray("-i"));
    if (input == arguments.end() || input + 1 == arguments.end()) return 0;
    return quint16(QUrl(QString::fromUtf8(*(input + 1))).port());
}

// The bytes in the recording FFmpeg `pid` has open for writing, found among its descriptors by its name.
qint64 outputBytes(qint64 pid) {
    const QString fds = "/proc/" + QString::number(pid) + "/fd";
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds + "/" + fd);
        struct stat st {};
        if (!target.contains("TELVOR ") || !target.contains(".mkv")) continue;
        if (::stat(QFile::encodeName(fds + "/" + fd).constData(), &st) == 0) return st.st_size;
    }
    return 0;
}

// True while the process waits (sleeps) rather than runs.
bool processWaits(qint64 pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

class StreamRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    StreamRecorderOptions options() {
        StreamRecorderOptions o;
        o.folder = [this] { return folder.path(); };
        o.clock = [this] { return WallTime(std::chrono::milliseconds(clock.toMSecsSinceEpoch())); };
        o.respawnDelay = 200ms;
        o.quitLimit = 3s;
        return o;
    }

    QString partPath(int part) const { return folder.filePath(recordingFileName(clock, part)); }

    QTemporaryDir folder;
    QDateTime clock = startTime;
};

// ---- real FFmpeg from the fake board --------------------------------------------------------------

class BoardRecordingTest : public StreamRecorderTest {
protected:
    void SetUp() override {
        StreamRecorderTest::SetUp();
        ASSERT_TRUE(board.listen(fake::loopbackForTest()));
        // Twelve seconds of picture and tone in two languages as a transport stream, served paced, each request
        // from the start.
        stream = folder.filePath("source.ts");
        const auto made = runTask(runProcess(installedProgram("ffmpeg"), {"-hide_banner",
                                                                          "-loglevel",
                                                                          "error",
                                                                          "-f",
                                                                          "lavfi",
                                                                          "-i",
                                                                          "testsrc2=size=160x120:rate=25",
                                                                          "-f",
                                                                          "lavfi",
                                                                          "-i",
                                                                          "sine=frequency=1000:sample_rate=48000",
                                                                          "-t",
                                                                          "12",
                                                                          "-map",
                                                                          "0",
                                                                          "-map",
                                                                          "1",
                                                                          "-map",
                                                                          "1",
                                                                          "-c:v",
                                                                          "libx264",
                                                                          "-preset",
                                                                          "ultrafast",
                                                                          "-g",
                                                                          "25",
                                                                          "-b:v",
                                                                          "150k",
                                                                          "-c:a",
                                                                          "aac",
                                                                          "-b:a",
                                                                          "64k",
                                                                          "-f",
                                                                          "mpegts",
                                                                          stream}));
        ASSERT_EQ(made.exit.exitCode, 0);
        QFile file(stream);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        board.handle("/rx/stream.ts", [bytes](const fake::Request& request) {
            if (request.header("authorization") != QByteArray("Bearer board-token")) {
                return Reply::json(401, {{"ok", false}, {"auth_required", true}});
            }
            Reply reply;
            reply.chunked = true;
            reply.headers.append(fake::Header{"Content-Type", "video/mp2t"});
            auto offset = std::make_shared<qsizetype>(0);
            // About a second of stream every 250 ms.
            reply.source = [bytes, offset]() -> std::optional<StreamPiece> {
                if (*offset >= bytes.size()) return std::nullopt;
                const qsizetype piece = 188 * 20;
                StreamPiece next{bytes.mid(*offset, piece), 12ms};
                *offset += piece;
                return next;
            };
            return reply;
        });
    }

    // A second address that serves the first `bytes` of the stream in one piece and then stays silent with
    // the connection open: a board whose receiver went quiet. `served` is set once all of it went out.
    void serveThenGoQuiet(qsizetype bytes, std::shared_ptr<bool> served) {
        QFile file(stream);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray head = file.read(bytes);
        board.handle("/rx/quiet.ts", [head, served](const fake::Request&) {
            Reply reply;
            reply.chunked = true;
            reply.headers.append(fake::Header{"Content-Type", "video/mp2t"});
            auto sent = std::make_shared<bool>(false);
            reply.source = [head, served, sent]() -> std::optional<StreamPiece> {
                if (*sent) {
                    *served = true;
                    return StreamPiece{{}, std::chrono::hours(1)};
                }
                *sent = true;
                return StreamPiece{head, 0ms};
            };
            return reply;
        });
    }

    FakeBoard board;
    QString stream;
};

TEST_F(BoardRecordingTest, AFullDiskEndsTheRecordingAtOnce) {
    RUN_WITH_SMALL_DISKS();
    // 64 KiB: the Matroska headers and two or three seconds of the stream.
    const QString disk = folder.filePath("disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    const SmallDisk small(disk, 64 * 1024);
    ASSERT_TRUE(small.mounted()) << std::strerror(errno);
    auto o = options();
    o.folder = [disk] { return disk; };
    // No room kept: FFmpeg's own write fails.
    o.freeSpaceReserve = 0;
    auto started = std::make_shared<int>(0);
    o.starter = [started](QString program, QStringList arguments, ChildProcessOptions child) {
        ++*started;
        return startChildProcess(program, arguments, child);
    };
    StreamRecorder recorder(o);
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
    // A part that cannot be written ends the recording instead of starting the next one, and the owner is told.
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }, 30s)) << *started << " parts started";
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(*started, 1);
    EXPECT_EQ(recorder.failure(), recordingWriteFailure(disk, "No space left on device"));
    // What was written before the disk filled holds pictures and is kept; nothing else is left.
    const std::vector<QString> kept = recorder.partFiles();
    EXPECT_EQ(recordingsIn(disk), kept);
    for (const QString& part : kept) EXPECT_GT(videoPackets(part), 0) << part.toStdString();
}

// A disk that fills while recording: the recording ends while there is still room for FFmpeg to finish its file,
// which keeps its duration and index.
TEST_F(BoardRecordingTest, ADiskThatFillsEndsTheRecordingWhileItsPartCanStillBeFinished) {
    RUN_WITH_SMALL_DISKS();
    // The headers and several seconds of the stream, with 1,152 KiB kept free: more than FFmpeg holds back at once
    // (it writes this file 256 KiB at a time) and its file's end, also when the recorder looks seconds late.
    const QString disk = folder.filePath("disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    const SmallDisk small(disk, 2 * 1024 * 1024);
    ASSERT_TRUE(small.mounted()) << std::strerror(errno);
    auto o = options();
    o.folder = [disk] { return disk; };
    o.freeSpaceReserve = 1152 * 1024;
    o.watchPeriod = 100ms;
    StreamRecorder recorder(o);
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }, 40s));
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.failure(), recordingWriteFailure(disk, recordingDiskNearlyFull));
    const std::vector<QString> kept = recorder.partFiles();
    ASSERT_EQ(kept, std::vector<QString>{recordingsIn(disk)});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_GT(videoPackets(kept.front()), 0);
    EXPECT_GT(durationSeconds(kept.front()), 1.0) << "FFmpeg could not finish the file";
    EXPECT_TRUE(hasIndex(kept.front())) << "FFmpeg could not finish the file";
}

// The recordings folder removed while recording: the recording ends at once and says why, also when the stop comes
// before the recorder looked.
TEST_F(BoardRecordingTest, ARemovedFolderEndsTheRecordingWithItsReason) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped before the recorder looked" : "found by the recorder");
        const QString videos = folder.filePath(stopFirst ? "Videos-stopped" : "Videos");
        ASSERT_TRUE(QDir().mkpath(videos));
        auto o = options();
        o.folder = [videos] { return videos; };
        if (stopFirst) o.watchPeriod = std::chrono::hours(1);
        StreamRecorder recorder(o);
        int changes = 0;
        QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
        const QString first =
            runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
        ASSERT_TRUE(waitUntil([&] { return fileSize(first) > 20000; }, 20s));
        ASSERT_TRUE(QDir(videos).removeRecursively());
        if (stopFirst) {
            EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{});
        } else {
            ASSERT_TRUE(waitUntil([&] { return changes == 1; }, 20s));
            EXPECT_FALSE(recorder.recording());
            EXPECT_EQ(recorder.processId(), 0);
        }
        EXPECT_EQ(recorder.failure(), recordingFolderGone(videos));
        EXPECT_EQ(recorder.partFiles(), std::vector<QString>{});
        // Nothing made the folder again.
        EXPECT_FALSE(QFileInfo::exists(videos));
    }
}

// A stream that is down: each FFmpeg ends at once and the next part follows after the wait, but the folder holds
// no more than the file of the part that runs.
TEST_F(BoardRecordingTest, WhileTheStreamIsDownOnlyTheRunningPartHasAFile) {
    board.handle("/rx/down.ts", [](const fake::Request&) { return Reply::json(503, {{"ok", false}}); });
    auto started = std::make_shared<int>(0);
    auto most = std::make_shared<std::size_t>(0);
    auto o = options();
    const QString videos = folder.path();
    o.starter = [videos, started, most](QString program, QStringList arguments, ChildProcessOptions child) {
        ++*started;
        *most = std::max(*most, recordingsIn(videos).size());
        return startChildProcess(program, arguments, child);
    };
    StreamRecorder recorder(o);
    runTask(recorder.start(board.url("/rx/down.ts")));
    ASSERT_TRUE(waitUntil([&] { return *started >= 4; }, 30s));
    EXPECT_EQ(*most, 1u) << recordingsIn(videos).size() << " files";
    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{});
    // A part whose FFmpeg was still starting at the stop goes once that FFmpeg has ended.
    EXPECT_TRUE(waitUntil([&] { return recordingsIn(videos).empty(); })) << recordingsIn(videos).size() << " files";
}

// A stop before FFmpeg has written a picture, or just after its headers, keeps no file without one.
TEST_F(BoardRecordingTest, AStopInTheFirstSecondKeepsOnlyAFileWithAPicture) {
    for (const bool waitForHeaders : {false, true}) {
        SCOPED_TRACE(waitForHeaders ? "once the headers are written" : "at once");
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
        StreamRecorder recorder(options());
        const QString first =
            runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
        if (waitForHeaders) {
            ASSERT_TRUE(waitUntil([&] { return fileSize(first) > 0; }, 20s));
        }
        const std::vector<QString> kept = runTask(recorder.stop(), 20s);
        EXPECT_EQ(recordingsIn(folder.path()), kept);
        for (const QString& part : kept) {
            EXPECT_GT(videoPackets(part), 0) << part.toStdString() << ", " << fileSize(part) << " bytes";
            EXPECT_TRUE(hasIndex(part)) << part.toStdString();
        }
    }
}

TEST_F(BoardRecordingTest, AStopAfterTheStreamWentQuietLeavesAnIndexedFile) {
    // Nine of the twelve seconds (FFmpeg writes pictures once it has looked at five), then silence.
    auto served = std::make_shared<bool>(false);
    const qsizetype head = QFileInfo(stream).size() * 3 / 4;
    serveThenGoQuiet(head, served);
    for (const bool token : {true, false}) {
        SCOPED_TRACE(token ? "with the board's token" : "without a token");
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
        *served = false;
        StreamRecorder recorder(options());
        const QString first = runTask(recorder.start(
            board.url("/rx/quiet.ts"),
            token ? StreamRecorder::Headers{{"authorization", "Bearer board-token"}} : StreamRecorder::Headers{}));
        const qint64 pid = recorder.processId();
        // FFmpeg has read all there is (from whatever it reads, which has all the board sent) and waits for more.
        quint16 input = 0;
        ASSERT_TRUE(waitUntil([&] { return (input = inputPort(pid)) != 0; }));
        ASSERT_TRUE(waitUntil(
            [&] {
                return *served && connectionsDrained(board.port()) && connectionsDrained(input) && processWaits(pid);
            },
            20s));
        // Its main thread also sleeps while its decoders look at the stream's start, which on a loaded machine
        // lasts on after the last read: once pictures are in the file it has begun writing them.
        ASSERT_TRUE(waitUntil([&] { return videoPackets(first) > 0; }, 30s));
        EXPECT_EQ(runTask(recorder.stop(), 30s), std::vector<QString>{first});
        // Finished by FFmpeg itself, not killed at the quit limit.
        EXPECT_TRUE(processGone(pid));
        EXPECT_GT(videoPackets(first), 0);
        EXPECT_GT(durationSeconds(first), 1.0);
        EXPECT_TRUE(hasIndex(first)) << "FFmpeg did not finish the file";
    }
}

TEST_F(BoardRecordingTest, RecordsTheBoardStreamWithTheTokenOffEveryCommandLine) {
    StreamRecorder recorder(options());
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    const QString first =
        runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
    EXPECT_EQ(first, partPath(1));
    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(recorder.startedAt(), startTime);

    ASSERT_TRUE(waitUntil([&] { return fileSize(first) > 20000; }, 20s)) << fileSize(first);
    const auto lines = childCommandLines();
    const auto ffmpeg = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find("-f matroska") != std::string::npos; });
    ASSERT_NE(ffmpeg, lines.end()) << "FFmpeg is not a child of the test";
    EXPECT_NE(ffmpeg->find("http://127.0.0.1:"), std::string::npos) << *ffmpeg;
    EXPECT_EQ(ffmpeg->find(board.host().toStdString() + ":" + std::to_string(board.port())), std::string::npos);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("board-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("-headers"), std::string::npos) << line;
    }

    // An FFmpeg that dies is replaced by one writing the next part.
    const qint64 pid = recorder.processId();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }, 10s));
    EXPECT_TRUE(recorder.recording());
    ASSERT_TRUE(waitUntil([&] { return fileSize(partPath(2)) > 20000; }, 20s)) << fileSize(partPath(2));

    const auto kept = runTask(recorder.stop());
    EXPECT_FALSE(recorder.recording());
    ASSERT_EQ(kept, (std::vector<QString>{partPath(1), partPath(2)}));

    // Both parts hold the copied picture and sound; the one finished by "q" has its index.
    for (const QString& part : kept) {
        SCOPED_TRACE(part.toStdString());
        const auto probe =
            runTask(runProcess(installedProgram("ffprobe"),
                               {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", part}));
        QByteArrayList codecs;
        for (const auto& line : probe.stdoutLines) codecs.append(line.trimmed());
        std::sort(codecs.begin(), codecs.end());
        EXPECT_EQ(codecs, (QByteArrayList{"aac", "aac", "h264"}));
    }

    // Every request reached the board with its token.
    const auto requests = board.requests("/rx/stream.ts");
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), QByteArray("Bearer board-token"));
}

// Another account that can write into the folder swaps the part file for a link between its making and FFmpeg's
// start: FFmpeg writes into the file the recorder made, which it was handed open, and the target of the link stays
// as it was.
TEST_F(BoardRecordingTest, APartFileSwappedForALinkBeforeFfmpegStartsIsNeverFollowed) {
    const QString victim = folder.filePath("victim.txt");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    auto o = options();
    // The recorder does not look at its part, which would end the recording once it sees the link.
    o.watchPeriod = std::chrono::hours(1);
    const QString part = partPath(1);
    o.starter = [part, victim](QString program, QStringList arguments, ChildProcessOptions child) {
        QFile::remove(part);
        QFile::link(victim, part);
        return startChildProcess(program, arguments, child);
    };
    StreamRecorder recorder(o);
    runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
    const qint64 pid = recorder.processId();
    ASSERT_GT(pid, 0);
    // FFmpeg writes pictures: into its own file, or through the link.
    ASSERT_TRUE(waitUntil([&] { return outputBytes(pid) > 20000 || fileSize(victim) != 8; }, 20s));
    const std::vector<QString> kept = runTask(recorder.stop());
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("precious"));
    // The link is not the recording: neither reported nor touched, and the stop says what became of the file.
    EXPECT_EQ(kept, std::vector<QString>{});
    EXPECT_TRUE(QFileInfo(part).isSymLink());
    EXPECT_EQ(recorder.failure(), recordingFileGone(part));
}

TEST_F(BoardRecordingTest, FfmpegReconnectsThroughTheForwarderWhenTheStreamBreaks) {
    StreamRecorder recorder(options());
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    runTask(recorder.start(board.url("/rx/stream.ts"), {{"authorization", "Bearer board-token"}}));
    // Each answer ends after its twelve seconds of stream, which FFmpeg cannot tell from a broken
    // connection: it asks the forwarder again, which asks the board again, and the part goes on.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/rx/stream.ts") >= 3; }, 30s));
    const qint64 size = fileSize(partPath(1));
    ASSERT_TRUE(waitUntil([&] { return fileSize(partPath(1)) > size; }, 10s));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(recorder.recording());
    EXPECT_FALSE(QFileInfo::exists(partPath(2)));
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{partPath(1)});
    for (const auto& request : board.requests("/rx/stream.ts")) {
        EXPECT_EQ(request.header("authorization"), QByteArray("Bearer board-token"));
    }
}

// ---- real FFmpeg from the repeater's HLS ----------------------------------------------------------

// The last segment of an HLS playlist file, as its address names it.
QString lastSegment(const QString& playlist) {
    QFile file(playlist);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString last;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty() && !line.startsWith('#')) last = QString::fromUtf8(line.trimmed());
    }
    return last;
}

// True once the repeater's log shows the segment `name` asked for and then the playlist again.
bool askedAgainAfter(const QStringList& accessLog, const QString& name) {
    qsizetype segment = -1;
    for (qsizetype i = 0; i < accessLog.size(); ++i) {
        const QString uri = accessLog[i].section(' ', 0, 0);
        if (uri.endsWith("/" + name)) segment = i;
        if (segment >= 0 && i > segment && uri.endsWith(".m3u8")) return true;
    }
    return false;
}

TEST_F(StreamRecorderTest, AStopAfterThePublisherLeftTheRepeaterLeavesAnIndexedFile) {
    NginxRtmp nginx;
    QProcess publisher;
    publisher.start(installedProgram("ffmpeg"),
                    ffmpegLiveTestSource(8) + QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a",
                                                          "aac", "-f", "flv", nginx.url("quiet")});
    ASSERT_TRUE(publisher.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile(nginx.playlist("quiet")).size() > 0; }, 20s))
        << nginx.errorLog().toStdString();
    StreamRecorder recorder(options());
    const QString first = runTask(recorder.start(QUrl(nginx.playlistUrl("quiet"))));
    const qint64 pid = recorder.processId();
    // The publisher leaves after its eight seconds; the repeater keeps its playlist, with no segment coming.
    ASSERT_TRUE(waitUntil([&] { return publisher.state() == QProcess::NotRunning; }, 60s));
    const QString last = lastSegment(nginx.playlist("quiet"));
    ASSERT_FALSE(last.isEmpty());
    // FFmpeg has read the last segment and asked for the playlist again: it waits for more.
    ASSERT_TRUE(waitUntil([&] { return askedAgainAfter(nginx.accessLog(), last) && processWaits(pid); }, 30s))
        << nginx.accessLog().join('\n').toStdString();
    ASSERT_EQ(recorder.processId(), pid) << "FFmpeg ended by itself";
    EXPECT_EQ(runTask(recorder.stop(), 60s), std::vector<QString>{first});
    // Finished by FFmpeg itself, not killed at the quit limit.
    EXPECT_TRUE(processGone(pid));
    EXPECT_GT(videoPackets(first), 0);
    EXPECT_GT(durationSeconds(first), 1.0);
    EXPECT_TRUE(hasIndex(first)) << "FFmpeg did not finish the file";
}

// ---- a shell stand-in for FFmpeg ------------------------------------------------------------------

// Each started part reports its pictures as FFmpeg's progress does, writes `bytes` bytes to the output file and then
// either ends by itself or waits until it is ended. Parts past the end of the list wait with 2,000 bytes and a picture.
struct PartScript {
    qint64 bytes;
    bool endsByItself;
    int pictures = 1;
};

RecorderStarter scriptedParts(std::vector<PartScript> script, std::shared_ptr<int> started) {
    return [script, started](QString, QStringList arguments,
                             ChildProcessOptions child) -> QCoro::Task<ChildProcessPtr> {
        const int index = (*started)++;
        const PartScript part = index < int(script.size()) ? script[size_t(index)] : PartScript{2000, false};
        // The progress first: once the test sees the whole file, its pictures have been reported.
        const QString write = "echo frame=$3; echo progress=continue; head -c \"$2\" /dev/zero > \"$1\"";
        const QString body = part.endsByItself ? write : write + "; exec sleep 60";
        return startChildProcess(
            "/bin/sh",
            {"-c", body, "sh", arguments.last(), QString::number(part.bytes), QString::number(part.pictures)}, child);
    };
}

TEST_F(StreamRecorderTest, KeepsOnlyPartsLongerThanHeaders) {
    struct Case {
        const char* name;
        std::vector<PartScript> script;
        std::vector<int> keptParts;
    };
    const std::vector<Case> cases = {
        {"1,024 bytes then 1,025", {{1024, true}, {1025, false}}, {2}},
        {"1,025 bytes then 1,024", {{1025, true}, {1024, false}}, {1}},
        {"nothing written then 0 bytes", {{-1, true}, {0, false}}, {}},
        {"5,000 bytes without a picture then with one", {{5000, true, 0}, {5000, false}}, {2}},
        {"with a picture then 5,000 bytes without", {{5000, true}, {5000, false, 0}}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
        auto started = std::make_shared<int>(0);
        auto o = options();
        // A negative size: the stand-in fails before it writes anything.
        std::vector<PartScript> script = c.script;
        o.starter = [script, started](QString program, QStringList arguments,
                                      ChildProcessOptions child) -> QCoro::Task<ChildProcessPtr> {
            const int index = *started;
            if (index < int(script.size()) && script[size_t(index)].bytes < 0) {
                ++*started;
                return startChildProcess("/bin/sh", {"-c", "exit 1"});
            }
            return scriptedParts(script, started)(program, arguments, child);
        };
        StreamRecorder recorder(o);
        runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
        ASSERT_TRUE(waitUntil([&] {
            return *started == 2 && !recorder.partFiles().empty() && recorder.partFiles().back() == partPath(2);
        }));
        ASSERT_TRUE(waitUntil([&] { return fileSize(partPath(2)) == std::max<qint64>(c.script[1].bytes, 0); }));
        // Part 1 ended by itself: it is already gone when it was not worth keeping.
        const bool firstKept = std::find(c.keptParts.begin(), c.keptParts.end(), 1) != c.keptParts.end();
        EXPECT_EQ(QFileInfo::exists(partPath(1)), firstKept);
        std::vector<QString> expected;
        for (int part : c.keptParts) expected.push_back(partPath(part));
        EXPECT_EQ(runTask(recorder.stop()), expected);
        for (int part : {1, 2}) {
            const bool kept = std::find(c.keptParts.begin(), c.keptParts.end(), part) != c.keptParts.end();
            EXPECT_EQ(QFileInfo::exists(partPath(part)), kept) << part;
        }
        EXPECT_EQ(*started, 2);
    }
}

TEST_F(StreamRecorderTest, EveryExitWhileRecordingStartsTheNextNumberedPart) {
    auto started = std::make_shared<int>(0);
    auto o = options();
    o.starter = scriptedParts({{2000, true}, {2000, true}, {2000, false}}, started);
    StreamRecorder recorder(o);
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    EXPECT_EQ(runTask(recorder.start(QUrl("rtmp://127.0.0.1/live/key"))), partPath(1));
    ASSERT_TRUE(waitUntil([&] { return changes == 2; }));
    spinFor(400ms);
    EXPECT_EQ(*started, 3);
    const std::vector<QString> names{folder.filePath("TELVOR 2026-03-03 21-07-05.mkv"),
                                     folder.filePath("TELVOR 2026-03-03 21-07-05 part 2.mkv"),
                                     folder.filePath("TELVOR 2026-03-03 21-07-05 part 3.mkv")};
    EXPECT_EQ(recorder.partFiles(), names);
    EXPECT_EQ(runTask(recorder.stop()), names);
    EXPECT_EQ(recorder.startedAt(), startTime);
}

TEST_F(StreamRecorderTest, StoppingDuringTheRestartWaitStartsNoFurtherPart) {
    auto started = std::make_shared<int>(0);
    auto o = options();
    o.respawnDelay = 500ms;
    o.starter = scriptedParts({{2000, true}}, started);
    StreamRecorder recorder(o);
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
    ASSERT_TRUE(waitUntil([&] { return recorder.processId() == 0; }));
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{partPath(1)});
    spinFor(800ms);
    EXPECT_EQ(*started, 1);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(recorder.recording());
}

TEST_F(StreamRecorderTest, StartingAgainEndsTheRunningRecordingAndBeginsAtPartOne) {
    auto started = std::make_shared<int>(0);
    auto o = options();
    o.starter = scriptedParts({{2000, true}, {1000, false}, {3000, false}}, started);
    StreamRecorder recorder(o);
    runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
    ASSERT_TRUE(waitUntil([&] { return recorder.partFiles().size() == 2 && fileSize(partPath(2)) == 1000; }));
    const QDateTime firstStart = clock;
    clock = clock.addSecs(60);
    EXPECT_EQ(runTask(recorder.start(QUrl("udp://127.0.0.1:5000"))), partPath(1));
    // The first recording was cleaned as by a stop: its headers-only part 2 is gone.
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(recordingFileName(firstStart, 1))));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(recordingFileName(firstStart, 2))));
    EXPECT_EQ(recorder.partFiles(), std::vector<QString>{partPath(1)});
    EXPECT_EQ(recorder.startedAt(), clock);
    ASSERT_TRUE(waitUntil([&] { return fileSize(partPath(1)) == 3000; }));
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{partPath(1)});
}

TEST_F(StreamRecorderTest, NeverOverwritesAnExistingRecording) {
    {
        QFile precious(partPath(1));
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("an earlier recording");
    }
    auto started = std::make_shared<int>(0);
    auto o = options();
    o.starter = scriptedParts({{2000, false}}, started);
    StreamRecorder recorder(o);
    const QString path = runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
    EXPECT_EQ(path, folder.filePath("TELVOR 2026-03-03 21-07-05 (2).mkv"));
    ASSERT_TRUE(waitUntil([&] { return fileSize(path) == 2000; }));
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{path});
    QFile precious(partPath(1));
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("an earlier recording"));
}

TEST_F(StreamRecorderTest, AnFfmpegThatDoesNotEndWhenAskedIsKilledAndItsPartKept) {
    auto o = options();
    o.quitLimit = 300ms;
    o.starter = [](QString, QStringList arguments, ChildProcessOptions child) {
        return startChildProcess("/bin/sh",
                                 {"-c", "trap '' TERM; echo frame=5; head -c 5000 /dev/zero > \"$1\"; exec sleep 60",
                                  "sh", arguments.last()},
                                 child);
    };
    StreamRecorder recorder(o);
    runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
    ASSERT_TRUE(waitUntil([&] { return fileSize(partPath(1)) == 5000; }));
    const qint64 pid = recorder.processId();
    EXPECT_EQ(runTask(recorder.stop(), 5s), std::vector<QString>{partPath(1)});
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
}

TEST_F(StreamRecorderTest, ARecorderDestroyedWhileRecordingLeavesNoFfmpegAndStartsNoPart) {
    auto started = std::make_shared<int>(0);
    auto o = options();
    o.respawnDelay = 100ms;
    o.starter = scriptedParts({{2000, false}, {2000, true}}, started);
    qint64 pid = 0;
    {
        StreamRecorder recorder(o);
        runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
        pid = recorder.processId();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
    spinFor(300ms);
    EXPECT_EQ(*started, 1);
}

TEST_F(StreamRecorderTest, StartFailuresLeaveRecordingOff) {
    auto o = options();
    o.program = folder.filePath("no-such-ffmpeg");
    StreamRecorder recorder(o);
    EXPECT_THROW(runTask(recorder.start(QUrl("udp://127.0.0.1:5000"))), ProcessStartError);
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{});
}

TEST_F(StreamRecorderTest, AFailedRestartTurnsRecordingOffAndTellsTheOwner) {
    auto started = std::make_shared<int>(0);
    auto o = options();
    o.starter = [started](QString, QStringList arguments, ChildProcessOptions child) -> QCoro::Task<ChildProcessPtr> {
        if ((*started)++ == 0) {
            return startChildProcess(
                "/bin/sh", {"-c", "echo frame=1; head -c 2000 /dev/zero > \"$1\"", "sh", arguments.last()}, child);
        }
        return startChildProcess("/nonexistent/ffmpeg", {});
    };
    StreamRecorder recorder(o);
    int changes = 0;
    QObject::connect(&recorder, &StreamRecorder::changed, [&] { ++changes; });
    runTask(recorder.start(QUrl("udp://127.0.0.1:5000")));
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
    EXPECT_FALSE(recorder.recording());
    spinFor(400ms);
    EXPECT_EQ(*started, 2);
    EXPECT_EQ(runTask(recorder.stop()), std::vector<QString>{partPath(1)});
}

}  // namespace
