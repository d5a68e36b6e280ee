// The recorder's pure parts: part-file names, the free name that never overwrites, FFmpeg's arguments and
// where the Videos folder is.
#include "media/stream_recorder.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace telvor;

namespace {

// Returns the permission bits of the path itself, or -1 when lstat fails, so a missing path can't
// match an expected mode. lstat doesn't follow a link. The mask drops the file type and keeps the
// rest: st_mode 0100600 gives 0600.
int modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Part 1 has no suffix and later parts get " part N". Time fields are padded to two digits, but
// the year isn't: 987 stays "987".
TEST(RecordingFileName, NamesPartsAfterTheLocalStartTime) {
    const QDateTime start(QDate(2026, 3, 3), QTime(21, 7, 5));
    EXPECT_EQ(recordingFileName(start, 1), "TELVOR 2026-03-03 21-07-05.mkv");
    EXPECT_EQ(recordingFileName(start, 2), "TELVOR 2026-03-03 21-07-05 part 2.mkv");
    EXPECT_EQ(recordingFileName(start, 12), "TELVOR 2026-03-03 21-07-05 part 12.mkv");
    EXPECT_EQ(recordingFileName(QDateTime(QDate(987, 12, 31), QTime(0, 0, 9)), 1), "TELVOR 987-12-31 00-00-09.mkv");
}

TEST(FreeRecordingPath, TakesTheNextFreeNumberInsteadOfOverwriting) {
    QTemporaryDir dir;
    const QString name = "TELVOR 2026-03-03 21-07-05.mkv";
    EXPECT_EQ(freeRecordingPath(dir.path(), name), dir.filePath(name));
    // Numbering starts at 2, so with the plain name and "(2)" both taken the search has to go on
    // to "(3)".
    for (const QString& taken : {name, QString("TELVOR 2026-03-03 21-07-05 (2).mkv")}) {
        QFile file(dir.filePath(taken));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(freeRecordingPath(dir.path(), name), dir.filePath("TELVOR 2026-03-03 21-07-05 (3).mkv"));
    EXPECT_EQ(freeRecordingPath(dir.path(), "TELVOR 2026-03-03 21-07-05 part 2.mkv"),
              dir.filePath("TELVOR 2026-03-03 21-07-05 part 2.mkv"));
}

// FFmpeg applies options before -i to the input and those after it to the output, so the reconnect
// options must come ahead of -i. Comparing whole lists checks the order too.
TEST(RecordingArguments, WebAddressesReconnectAndOthersDoNot) {
    // The "?" makes a stream optional, so a source with no audio or no video still records. -y
    // lets FFmpeg write to an output that already exists, such as the empty file
    // createRecordingFile makes.
    const QStringList tail{"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "matroska", "-y", "/v/out.mkv"};
    // These options belong to FFmpeg's HTTP protocol, so they are left out for rtmp and udp
    // inputs.
    const QStringList reconnect{
        "-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_on_network_error", "1", "-reconnect_delay_max", "5"};
    const QStringList head{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
    struct Case {
        const char* input;
        bool reconnects;
    };
    for (const Case& c :
         {Case{"http://127.0.0.1:8087/rx/stream.ts", true}, Case{"HTTPS://repeater.example/hls/index.m3u8", true},
          Case{"rtmp://host/live/key", false}, Case{"udp://127.0.0.1:5000", false}}) {
        SCOPED_TRACE(c.input);
        const QUrl input(c.input);
        const QStringList expected = head + (c.reconnects ? reconnect : QStringList{}) +
                                     QStringList{"-i", input.toString(QUrl::FullyEncoded)} + tail;
        EXPECT_EQ(recordingArguments(input, "/v/out.mkv"), expected);
    }
}

// Both halves of a line count: it must come from the writing side and end in a known reason.
// "Input/output error" is a write failure after av_interleaved_write_frame() but not after the
// input's address, and "Invalid argument" is none even from the writer.
TEST(RecordingWriteError, TellsAnOutputThatCannotBeWrittenFromOtherFailures) {
    struct Case {
        const char* line;
        std::optional<QString> reason;
    };
    const std::vector<Case> cases = {
        {"av_interleaved_write_frame(): No space left on device", "No space left on device"},
        {"Error writing trailer of /v/TELVOR 2026-03-03 21-07-05.mkv: No space left on device",
         "No space left on device"},
        {"[out#0/matroska @ 0x55d0] Error muxing a packet: Disk quota exceeded", "Disk quota exceeded"},
        {"Error closing file /v/out.mkv: Read-only file system", "Read-only file system"},
        {"av_interleaved_write_frame(): File too large", "File too large"},
        {"av_interleaved_write_frame(): Input/output error", "Input/output error"},
        // The input's failures are FFmpeg's to reconnect or the next part's to retry.
        {"http://127.0.0.1:8087/rx/stream.ts: Input/output error", std::nullopt},
        {"Error during demuxing: Input/output error", std::nullopt},
        {"[h264 @ 0x55b8] non-existing PPS 0 referenced", std::nullopt},
        {"av_interleaved_write_frame(): Invalid argument", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(recordingWriteError(QByteArray(c.line)), c.reason);
    }
    EXPECT_EQ(recordingWriteFailure("/home/op/Videos", "No space left on device"),
              "Recording stopped: could not write to /home/op/Videos (No space left on device).");
}

// videosDirectory() depends on the process environment, so each test runs against its own
// temporary tree. HOME is left for the test to set.
class VideosDirectoryTest : public ::testing::Test {
protected:
    // The old values are saved before the assertion because TearDown runs even when SetUp fails.
    // root_ already exists by now, so it lies outside the TMPDIR set here.
    void SetUp() override {
        home_ = qEnvironmentVariable("HOME");
        tmpdir_ = qEnvironmentVariable("TMPDIR");
        ASSERT_TRUE(root_.isValid());
        // Keeps the real user's user-dirs.dirs from deciding the result.
        qputenv("XDG_CONFIG_HOME", root_.filePath("config").toUtf8());
        qunsetenv("XDG_DATA_HOME");
        qputenv("TMPDIR", root_.filePath("tmp").toUtf8());
        QDir().mkpath(root_.filePath("tmp"));
    }
    void TearDown() override {
        qputenv("HOME", home_.toUtf8());
        // An unset variable reads as an empty string, so empty is put back as unset.
        if (tmpdir_.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpdir_.toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
    }
    QTemporaryDir root_;
    QString home_;
    QString tmpdir_;
};

TEST_F(VideosDirectoryTest, IsTheXdgVideosFolderMadeWhenMissing) {
    // "home" doesn't exist yet, so the parent has to be made along with Videos.
    qputenv("HOME", root_.filePath("home").toUtf8());
    EXPECT_EQ(videosDirectory(), root_.filePath("home/Videos"));
    EXPECT_TRUE(QDir(root_.filePath("home/Videos")).exists());
    EXPECT_EQ(modeOf(root_.filePath("home/Videos")), 0700);
    // A Videos folder the operator has already is left as it is.
    ASSERT_TRUE(QFile::setPermissions(root_.filePath("home/Videos"), QFile::ReadOwner | QFile::WriteOwner |
                                                                         QFile::ExeOwner | QFile::ReadOther |
                                                                         QFile::ExeOther));
    // 0705 differs from the 0700 given to a new folder, so a mode reset on an existing one would
    // show.
    EXPECT_EQ(videosDirectory(), root_.filePath("home/Videos"));
    EXPECT_EQ(modeOf(root_.filePath("home/Videos")), 0705);

    // The folder the user named in user-dirs.dirs wins.
    QDir().mkpath(root_.filePath("config"));
    QFile dirs(root_.filePath("config/user-dirs.dirs"));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    // Closing flushes the line to disk before the next call reads it.
    dirs.close();
    EXPECT_EQ(videosDirectory(), root_.filePath("home/Filme"));
    EXPECT_TRUE(QDir(root_.filePath("home/Filme")).exists());
}

// Any account can make "Videos" in the temporary folder first: the fallback is a private folder in the data
// folder, or none.
TEST_F(VideosDirectoryTest, FallsBackToAPrivateFolderInTheDataFolderNeverTheTemporaryOne) {
    const QString shared = QDir(root_.filePath("tmp")).filePath("Videos");
    ASSERT_TRUE(QDir().mkpath(shared));  // made by someone else beforehand
    const QString data = root_.filePath("data");
    const QString recordings = data + "/net.velmar/telvor_zaviredud/Recordings";

    // No home and no data folder of its own: nothing, so the recorder refuses.
    qunsetenv("HOME");
    // SetUp has unset XDG_DATA_HOME, so neither place is available. createRecordingFile turns the
    // empty path into a StateError.
    EXPECT_EQ(videosDirectory(), QString());

    qputenv("XDG_DATA_HOME", data.toUtf8());
    EXPECT_EQ(videosDirectory(), recordings);
    EXPECT_EQ(modeOf(recordings), 0700);

    // A home where no folder can be made.
    QFile blocker(root_.filePath("plainfile"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // HOME is now a regular file, so making a folder beneath it fails whatever the account's
    // permissions, even for root.
    qputenv("HOME", root_.filePath("plainfile").toUtf8());
    // Removes the folder left by the earlier call, so the mode check below covers one newly made.
    QDir(recordings).removeRecursively();
    EXPECT_EQ(videosDirectory(), recordings);
    EXPECT_EQ(modeOf(recordings), 0700);
    // The folder waiting in TMPDIR was neither chosen nor written to.
    EXPECT_TRUE(QDir(shared).isEmpty());
}

TEST(CreateRecordingFile, MakesAPrivateFileAndNeverOpensWhatIsAlreadyThere) {
    QTemporaryDir dir;
    const QString name = "TELVOR 2026-03-03 21-07-05.mkv";
    // The returned object is gone at the end of this statement, yet the file must stay on disk for
    // the checks below.
    const QString first = createRecordingFile(dir.path(), name).path();
    EXPECT_EQ(first, dir.filePath(name));
    EXPECT_EQ(modeOf(first), 0600);
    EXPECT_EQ(QFileInfo(first).size(), 0);

    // A link planted under the next free name (its target does not exist yet) is passed over, not followed.
    const QString target = dir.filePath("victim");
    // A plain existence check follows links and would call this name free, and an ordinary
    // creating open would then make "victim". The link itself must count as taken, which leads to
    // "(3)".
    ASSERT_TRUE(QFile::link(target, dir.filePath("TELVOR 2026-03-03 21-07-05 (2).mkv")));
    const QString third = createRecordingFile(dir.path(), name).path();
    EXPECT_EQ(third, dir.filePath("TELVOR 2026-03-03 21-07-05 (3).mkv"));
    EXPECT_FALSE(QFileInfo::exists(target));

    try {
        // An empty folder must throw before a file is made; reaching the next line means it
        // didn't.
        createRecordingFile(QString(), name);
        ADD_FAILURE() << "no folder, no file";
    } catch (const StateError& e) {
        // Wrapping both sides in std::string compares the text, not the pointers.
        EXPECT_EQ(std::string(e.what()), std::string(kNoRecordingFolder));
    }
}

}  // namespace
