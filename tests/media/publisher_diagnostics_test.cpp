// The diagnostics log's reductions and its file: what FFmpeg and screen texts become, the verbose redaction of
// stream keys and tokens, the switches, and the file's rotation, line forms and de-duplication.
#include "media/publisher_diagnostics.h"

#include "core/environment.h"
#include "core/errors.h"
#include "media/desktop_publisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace telvor {
namespace {

// The key in the path, the token in the query and the fragment are all different words, so a test
// can tell which part of the address leaked.
const QUrl kEndpoint("rtmp://repeater.example.invalid:1935/live/s3cr3t-key?token=abcd1234#frag9");

// One input text and the text it must become; the encoder and the screen tests share it.
struct EncoderCase {
    const char* line;
    const char* reduced;
};

TEST(EncoderDiagnostics, LinesReduceToFixedPhrases) {
    // A recognised cause comes first, then what FFmpeg was doing, then the numbers: "[in#1 @ 0x55]
    // Error opening input: Permission denied" gives the cause, the context and input=1 taken from
    // the tag. A line without a known phrase loses its tag number too, as in#2 shows. Server
    // errors are replaced whole, since their text can quote the stream key.
    const EncoderCase cases[] = {
        {"Non-monotonic DTS in output stream 0:1; previous: 100, current: 90; changing to 101.",
         "Non-monotonic timestamps; stream=0:1 previous=100 current=90"},
        {"[in#1 @ 0x55] Error opening input: Permission denied", "Permission denied; Error opening an input; input=1"},
        {"[flv @ 0x1] Server error: something about s3cr3t-key",
         "RTMP server diagnostic (details omitted; may be nonfatal)"},
        {"[in#2 @ 0x3] nothing recognisable here", "[Unrecognized diagnostic details omitted]"},
        {"rtmp://repeater.example.invalid:1935/live/s3cr3t-key: Connection refused", "Connection refused"},
        {"Error while opening encoder for output stream #0:0 - unknown encoder",
         "Unknown encoder; Error while opening encoder"},
        {"[aac @ 0x2] Guessed Channel Layout for Input Stream #1.0 : mono", "Audio channel layout guessed (benign)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(safeEncoderDiagnostic(QString::fromUtf8(c.line), kEndpoint), c.reduced);
        // A reduced line must itself count as safe, so that reducing and checking agree. The
        // bracketed notice and the RTMP server phrase are let through here without asking the
        // checker.
        EXPECT_TRUE(std::string(c.reduced).starts_with("[") || std::string(c.reduced).starts_with("RTMP server") ||
                    isSafeEncoderDiagnostic(c.reduced));
    }
}

TEST(EncoderDiagnostics, RedactionTakesOutTheEndpointAndItsParts) {
    // The parts appear once inside the full address and once loose, because replacing the address
    // alone would leave the loose copies. An unrelated URL gets a different mark from the
    // publishing endpoint.
    const QString redacted = redactEncoderDiagnostic(
        "to rtmp://repeater.example.invalid:1935/live/s3cr3t-key?token=abcd1234#frag9 key s3cr3t-key tok abcd1234 "
        "frag9 http://other.host/x",
        kEndpoint);
    EXPECT_FALSE(redacted.contains("s3cr3t")) << redacted.toStdString();
    EXPECT_FALSE(redacted.contains("abcd1234"));
    EXPECT_FALSE(redacted.contains("frag9"));
    EXPECT_FALSE(redacted.contains("other.host"));
    EXPECT_TRUE(redacted.contains("[RTMP endpoint]"));
    EXPECT_TRUE(redacted.contains("[media endpoint]"));

    // FFmpeg may print the key percent-encoded or decoded, so both spellings have to go, whichever
    // one the URL was built from.
    const QUrl spaced("rtmp://127.0.0.1/live/key with space");
    EXPECT_EQ(redactEncoderDiagnostic("a key%20with%20space b key with space", spaced), "a [redacted] b [redacted]");
}

TEST(EncoderDiagnostics, VerboseLinesHideKeysTokensAndLongRuns) {
    // 44 equal characters carry no name such as "auth=", so they can be caught by their length.
    const QString token(44, QLatin1Char('A'));
    const QString line =
        "Opening 'rtmp://repeater.example.invalid/live/s3cr3t-key' auth=hunter2&x=1 Password=\"pw\" "
        "PASS=abc sig=zz bearer " +
        token;
    const QString verbose = verboseEncoderDiagnostic(line, kEndpoint);
    // The last entry is 20 characters long, so a token cut down to a shorter piece that still
    // shows 20 of its 44 characters fails as well.
    for (const char* secret : {"s3cr3t", "hunter2", "abc", "zz", "AAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(verbose.contains(QLatin1String(secret))) << secret << ": " << verbose.toStdString();
    }
    // A redacted value ends at the ampersand: hunter2 goes, while the harmless x=1 after it stays
    // readable.
    EXPECT_TRUE(verbose.contains("auth=[redacted]&x=1"));
    EXPECT_TRUE(verbose.contains("[long-token]"));
}

TEST(EncoderDiagnostics, SafeTextsAreFixedPhrasesAndNumberItemsOnly) {
    // A safe text is a known phrase followed by known items. One digit after "input=" passes and
    // three do not, a negative timestamp passes, and "source=camera relay" shows an item made of
    // fixed words. Free words after a good phrase make the whole text unsafe, and so does an empty
    // text.
    EXPECT_TRUE(isSafeEncoderDiagnostic("Connection refused; input=3"));
    EXPECT_TRUE(isSafeEncoderDiagnostic("Permission denied; source=camera relay"));
    EXPECT_TRUE(isSafeEncoderDiagnostic("Non-monotonic timestamps; stream=0:1 previous=-4 current=9"));
    EXPECT_FALSE(isSafeEncoderDiagnostic(""));
    EXPECT_FALSE(isSafeEncoderDiagnostic("Connection refused; input=123"));
    EXPECT_FALSE(isSafeEncoderDiagnostic("Connection refused; my stream key"));
}

TEST(UiDiagnostics, AllowedLinesStayAndOthersAreReduced) {
    // Screen texts are judged line by line, so in the two-line case the first line stays whole
    // while the second keeps its known phrase and loses "my key is abc". The "First error:" prefix
    // does not vouch for what follows it: "Permission denied; input=1" stays, but "my own words"
    // drops the entire line.
    const EncoderCase cases[] = {
        {"Could not prepare broadcast media.", "Could not prepare broadcast media."},
        {"DVB board control request failed: Connection closed while receiving data",
         "DVB board control response closed before completion."},
        {"Publisher timed out before sending video. Check devices and network. Last phase: first video packet sent to "
         "the RTMP server.",
         "Publisher timed out before sending video. Check devices and network. Last phase: first video packet sent to "
         "the RTMP server."},
        {"The DVB UDP output socket failed. Check the board UDP input and network.",
         "The DVB UDP output socket failed. Check the board UDP input and network."},
        {"Encoder exit=1 elapsed_ms=20 frame=0 out_time_us=-5", "Encoder exit=1 elapsed_ms=20 frame=0 out_time_us=-5"},
        {"First error: Permission denied; input=1", "First error: Permission denied; input=1"},
        {"RTMP counters: received=1 queued=2 audio=3 video=4 max_video=5",
         "RTMP counters: received=1 queued=2 audio=3 video=4 max_video=5"},
        {"Capture permission denied. Enable camera/microphone access in system privacy settings.\nmy key is abc: "
         "Connection refused",
         "Capture permission denied. Enable camera/microphone access in system privacy settings.\nConnection refused"},
        {"Operator typed W1AW secret", "[Unrecognized diagnostic details omitted]"},
        {"First error: my own words", "[Unrecognized diagnostic details omitted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(safeUiDiagnostic(c.line), c.reduced);
    }
}

TEST(DiagnosticsSwitches, VerboseAndFolderComeFromSettingAndEnvironment) {
    // The variable is cleared first, so that a value in the shell that runs the tests cannot
    // decide the first check.
    const ScopedEnvironment unset("TELVOR_VERBOSE_DIAGNOSTICS", std::nullopt);
    EXPECT_FALSE(verboseDiagnostics());
    {
        // The word "true" does not switch verbose output on; the value "1" below does.
        const ScopedEnvironment word("TELVOR_VERBOSE_DIAGNOSTICS", "true");
        EXPECT_FALSE(verboseDiagnostics());
    }
    {
        const ScopedEnvironment one("TELVOR_VERBOSE_DIAGNOSTICS", "1");
        EXPECT_TRUE(verboseDiagnostics());
    }
    // With the variable unset, the setting is enough by itself. It is set through a free function
    // and would outlive this test, so it goes back to false for the tests that follow in the same
    // process.
    setVerboseDiagnosticsSetting(true);
    EXPECT_TRUE(verboseDiagnostics());
    setVerboseDiagnosticsSetting(false);

    {
        // A folder of nothing but blanks counts as no folder, and blanks around a real path are
        // trimmed off, so " /tmp/x " becomes "/tmp/x".
        const ScopedEnvironment blanks("TELVOR_DIAGNOSTIC_DIR", "   ");
        EXPECT_EQ(diagnosticDirOverride(), std::nullopt);
    }
    const ScopedEnvironment folder("TELVOR_DIAGNOSTIC_DIR", " /tmp/x ");
    EXPECT_EQ(diagnosticDirOverride(), QString("/tmp/x"));
}

TEST(DiagnosticsSwitches, HangTimeIsClampedWholeMilliseconds) {
    // Whole numbers are clamped to 0 through 30000: 45000 becomes 30000 and -5 becomes 0. Text
    // that is not a whole number gives the default of 6000, so "1.5" is neither rounded nor cut to
    // 1. Blanks around a number do no harm.
    const std::pair<std::optional<const char*>, int> cases[] = {
        {std::nullopt, 6000}, {"45000", 30000}, {"-5", 0}, {"abc", 6000}, {" 1500 ", 1500}, {"1.5", 6000}, {"", 6000}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // An unset variable and one set to an empty text are different states, and both have to
        // give the default.
        const ScopedEnvironment hang("TELVOR_HANG_MS", value ? std::optional<std::string>(*value) : std::nullopt);
        EXPECT_EQ(DesktopPublisher::defaultHangTime().count(), expected);
    }
}

// Splitting leaves an empty piece after the final newline, which is dropped so that the size
// equals the number of lines written; an empty file gives an empty list.
QStringList lines(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList all = QString::fromUtf8(file.readAll()).split('\n');
    if (!all.isEmpty() && all.last().isEmpty()) all.removeLast();
    return all;
}

TEST(DiagnosticsLog, RotatesWritesEachLineKindAndDropsRepeats) {
    QTemporaryDir dir;
    const ScopedEnvironment folder("TELVOR_DIAGNOSTIC_DIR", dir.path().toStdString());
    PublisherDiagnosticsLog log;
    log.recordStatus("ui", Connection::idle, std::nullopt);  // no log yet: nothing
    // Before a log has begun the phase is still remembered for lastStartupPhase(), although no
    // file is made for it.
    log.recordStartupPhase("inputs_opened", "camera, microphone and output opened; encoding started");
    EXPECT_EQ(log.lastStartupPhase(), "camera, microphone and output opened; encoding started");
    EXPECT_FALSE(QFile::exists(dir.filePath("last-ffmpeg.log")));

    ASSERT_TRUE(log.begin(false));
    // Beginning a log forgets the phase remembered from before it.
    EXPECT_EQ(log.lastStartupPhase(), std::nullopt);
    // A second begin is turned down until take() has been called, so one key-up cannot rotate away
    // the log it has just started.
    EXPECT_FALSE(log.begin(false));  // begun and not taken
    log.take();
    log.recordStatus("encoder", Connection::connecting, std::nullopt);
    log.recordStatus("encoder", Connection::connecting, std::nullopt);  // same again: dropped
    log.recordStatus("ptt", Connection::connecting, std::nullopt);      // another source: written
    log.recordStatus("encoder", Connection::failed, "Could not prepare broadcast media.\nkey=abc is bad");
    log.recordStatus("video", Connection::streaming, "Video insert frames reached the camera relay.");
    log.recordStartupPhase("configuration_ready", "settings and capture sources validated", Json{{"camera", true}});
    log.logEvent(Json{{"event", "audio_buffer_fallback"}, {"requested_ms", 50}});
    log.appendPlain("Encoder exit=0 elapsed_ms=1 frame=2 out_time_us=3");
    log.appendTimestamped("Connection refused");

    const QStringList first = lines(dir.filePath("last-ffmpeg.log"));
    // One heading and eight entries: ten calls would be needed if the repeated encoder status were
    // written. The repeat is judged per source, which is why the same state from "ptt" has a line
    // of its own.
    ASSERT_EQ(first.size(), 9) << first.join('\n').toStdString();
    EXPECT_TRUE(first[0].startsWith("Redacted FFmpeg diagnostics 20"));
    const auto json = [&](int i) { return Json::parse(first[i].toStdString()); };
    // The dumped texts are compared, so key order counts and an extra key, such as a message when
    // none was given, would fail. The timestamp is copied from the line itself because it cannot
    // be known beforehand.
    EXPECT_EQ(json(1).dump(), Json({{"timestamp", json(1)["timestamp"]},
                                    {"event", "encoder_state"},
                                    {"state", "connecting"},
                                    {"label", "CONNECTING"}})
                                  .dump());
    // The source picks the event name: "encoder" gives encoder_state, "ptt" gives ui_status and
    // "video" gives video_insert.
    EXPECT_EQ(json(2)["event"], "ui_status");
    EXPECT_EQ(json(3)["message"], "Could not prepare broadcast media.\n[Unrecognized diagnostic details omitted]");
    EXPECT_EQ(json(4)["event"], "video_insert");
    EXPECT_EQ(json(4)["label"], "ON AIR");
    std::vector<std::string> keys;
    const Json phase = json(5);
    for (const auto& item : phase.items()) keys.push_back(item.key());
    // The key order is part of the format: the timestamp leads, and the caller's details come last
    // as one nested value.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "event", "phase", "description", "elapsed_ms",
                                              "since_previous_ms", "details"}));
    // The caller gave no timestamp; the log adds it ahead of the event's own keys.
    EXPECT_EQ(json(6).begin().key(), "timestamp");
    EXPECT_EQ(json(6)["event"], "audio_buffer_fallback");
    EXPECT_EQ(first[7], "Encoder exit=0 elapsed_ms=1 frame=2 out_time_us=3");
    EXPECT_TRUE(first[8].endsWith("Z Connection refused"));

    ASSERT_TRUE(log.begin(false));  // taken: the next key-up begins anew
    // Rotation keeps the earlier log line for line under the previous name, and the new file holds
    // nothing but its heading.
    EXPECT_EQ(lines(dir.filePath("last-ffmpeg.previous.log")), first);
    EXPECT_EQ(lines(dir.filePath("last-ffmpeg.log")).size(), 1);
    log.recordStatus("encoder", Connection::connecting, std::nullopt);  // the memory of repeats is per log
    EXPECT_EQ(lines(dir.filePath("last-ffmpeg.log")).size(), 2);
}

TEST(DiagnosticsLog, AFolderThatCannotBeMadeFailsTheBeginAndKeepsTheOldLog) {
    QTemporaryDir dir;
    PublisherDiagnosticsLog log;
    {
        const ScopedEnvironment folder("TELVOR_DIAGNOSTIC_DIR", dir.path().toStdString());
        ASSERT_TRUE(log.begin(true));
    }
    // The path of the working log is kept to compare with later, since a failed begin must not
    // replace it.
    const auto before = log.path();
    // A plain file stands where "file/sub" needs a folder, so the folder cannot be created,
    // whatever rights the test runs with.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const ScopedEnvironment folder("TELVOR_DIAGNOSTIC_DIR", dir.filePath("file/sub").toStdString());
    EXPECT_THROW(log.begin(true), StateError);
    EXPECT_EQ(log.path(), before);
    // Status and phase lines never raise, whatever happens to the file.
    QFile::remove(*before);
    // Opening a folder for writing fails even for root, which removing write permission would not
    // ensure.
    QDir().mkpath(*before);  // a folder where the file was: appends fail
    EXPECT_NO_THROW(log.recordStatus("ui", Connection::failed, std::nullopt));
    EXPECT_NO_THROW(log.recordStartupPhase("inputs_opened", "x"));
    // Unlike the status and phase lines, a direct append reports the failure to its caller.
    EXPECT_THROW(log.appendPlain("Encoder exit=1 elapsed_ms=1 frame=0 out_time_us=0"), StateError);
}

// TELVOR_DIAGNOSTIC_DIR may name a shared folder: a link planted in the log's place (or the previous log's)
// is renamed or refused, never written through, and a folder other accounts can write into is refused.
TEST(DiagnosticsLog, NeverWritesThroughAPlantedLinkNorIntoAFolderOthersCanWrite) {
    // lstat looks at the name itself, so a link is not mistaken for the file behind it. The mask
    // keeps the permission bits with setuid, setgid and sticky; -1, which no mode can equal,
    // stands for a failed call.
    const auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the operator's own file\n");
    }
    // Reads the file afresh at every call, and a file that cannot be opened gives a text that
    // fails the comparison instead of passing as empty.
    const auto victimText = [&] {
        QFile file(victim);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    };
    const QString shared = dir.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    const ScopedEnvironment folder("TELVOR_DIAGNOSTIC_DIR", shared.toStdString());

    struct Case {
        const char* what;
        mode_t folderMode;
        const char* plantedAt;  // a link to the victim under this name, or none
        bool begins;
    };
    // The sticky bit in 01777 stops other accounts from removing files that are not theirs, but
    // they can still create names there, so that folder is refused too.
    const Case cases[] = {
        {"a folder anyone can write", 01777, nullptr, false},
        {"a folder its group can write", 0770, nullptr, false},
        {"a link in place of the log", 0700, "last-ffmpeg.log", true},
        {"a link in place of the previous log", 0700, "last-ffmpeg.previous.log", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so what the last one left is cleared first. Removing a link
        // deletes the link and leaves the victim in place.
        for (const QString& name : QDir(shared).entryList(QDir::Files | QDir::System | QDir::Hidden)) {
            QFile::remove(QDir(shared).filePath(name));
        }
        // An older log has to exist here, or begin would have nothing to move onto the planted
        // name and the case would prove nothing.
        if (c.plantedAt && QString(c.plantedAt) == "last-ffmpeg.previous.log") {
            QFile old(QDir(shared).filePath("last-ffmpeg.log"));
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("an older log\n");
        }
        if (c.plantedAt) {
            ASSERT_TRUE(QFile::link(victim, QDir(shared).filePath(c.plantedAt)));
        }
        // The mode is set explicitly because the one mkpath gives depends on the umask.
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), c.folderMode), 0);
        PublisherDiagnosticsLog log;
        if (c.begins) {
            ASSERT_TRUE(log.begin(true));
            log.appendPlain("Encoder exit=0 elapsed_ms=1 frame=2 out_time_us=3");
            const QString written = QDir(shared).filePath("last-ffmpeg.log");
            EXPECT_FALSE(QFileInfo(written).isSymLink());
            EXPECT_EQ(modeOf(written), 0600);
            // The heading and the one appended line, both in a new file and not in the victim.
            EXPECT_EQ(lines(written).size(), 2);
        } else {
            // The refusal comes before the log file is created, so a refused folder is left
            // without one.
            EXPECT_THROW(log.begin(true), StateError);
            EXPECT_FALSE(QFileInfo::exists(QDir(shared).filePath("last-ffmpeg.log")));
        }
        EXPECT_EQ(victimText(), "the operator's own file\n");
    }
}

// Without TELVOR_DIAGNOSTIC_DIR the log goes to the data folder, made 0700, the log 0600.
TEST(DiagnosticsLog, TheDefaultFolderAndTheLogAreForThisAccountOnly) {
    QTemporaryDir dir;
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const ScopedEnvironment none("TELVOR_DIAGNOSTIC_DIR", std::nullopt);
    PublisherDiagnosticsLog log;
    // The result is held back and the environment restored first, because a failing ASSERT_TRUE
    // returns at once and would leave the changed data folder to later tests.
    const bool begun = log.begin(true);
    // qgetenv gives an empty value for an unset variable as well, so an empty one is restored by
    // unsetting it.
    if (before.isEmpty()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", before);
    }
    ASSERT_TRUE(begun);
    const QString folder = dir.path() + "/net.velmar/telvor_zaviredud";
    EXPECT_EQ(log.path(), folder + "/last-ffmpeg.log");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/last-ffmpeg.log").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace telvor
