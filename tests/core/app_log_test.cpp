// The application log on real files in a folder of each test's own, the redaction, the verdict on the
// previous session and the error hooks.
#include "core/app_log.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// ---- redaction ------------------------------------------------------------------------------------

struct RedactCase {
    // Doubles as the test's suffix through the generator at the end of the case list, so it must
    // be unique there and hold only letters, digits and underscores.
    const char* name;
    std::string text;
    std::string streamKey;
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RedactCase. A failure then shows the case's name instead of the raw bytes of the struct.
void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class Redaction : public ::testing::TestWithParam<RedactCase> {};

// Compares the whole result, so a case fails both when a secret gets through and when harmless
// text around it is altered.
TEST_P(Redaction, HidesSecretsAndKeepsTheRest) {
    const auto& c = GetParam();
    EXPECT_EQ(redactDiagnostics(c.text, c.streamKey), c.expected);
}

// The ends of the matches matter here. An RTMP address loses all after its first path segment up
// to a blank or a double quote, so a closing single quote goes with it. A bearer value runs to the
// next white space and takes the comma along, while a plain named value stops before it. Names
// match at the end of a word: streamKey and uuid count, keyint does not. A path segment of 43
// characters is hidden and one of 44 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactCase{"url_and_token", "publish rtmp://repeater.example:1935/live/abc123 token=xyz&a=1", "",
                   "publish rtmp://repeater.example:1935/live/[redacted] token=[redacted]&a=1"},
        RedactCase{"rtmps_any_case", "RTMPS://h.example/app/sub/k?x=1\"tail", "",
                   "RTMPS://h.example/app/[redacted]\"tail"},
        RedactCase{"rtmp_without_segment_stays", "rtmp://h.example/app", "", "rtmp://h.example/app"},
        RedactCase{"rtmp_with_nothing_after_segment_stays", "rtmp://h.example/app/ x", "", "rtmp://h.example/app/ x"},
        RedactCase{"rtmp_second_address", "bad rtmp:// then 'rtmp://h/a/k1' and rtmps://h/a/b/c", "",
                   "bad rtmp:// then 'rtmp://h/a/[redacted] and rtmps://h/a/[redacted]"},
        RedactCase{"separator_without_value_stays", "token = ", "", "token = "},
        RedactCase{"several_values_in_a_query", "?sig=1&key=2&auth=3", "",
                   "?sig=[redacted]&key=[redacted]&auth=[redacted]"},
        RedactCase{"quoted_value_with_blank", "password: \"a b\" next", "", "password: \"[redacted]\" next"},
        RedactCase{"quoted_value_unterminated", "password=\"a b c\nnext", "", "password=\"[redacted]\nnext"},
        RedactCase{"quoted_value_with_escaped_quote", R"({"token":"a\"b c","x":1})", "",
                   R"({"token":"[redacted]","x":1})"},
        RedactCase{"json_member_at_end_of_word", R"({"streamKey":"k1","n":2})", "",
                   R"({"streamKey":"[redacted]","n":2})"},
        RedactCase{"header_like", "x-auth: abc, sig=def}", "", "x-auth: [redacted], sig=[redacted]}"},
        RedactCase{"uuid_and_secret", "uuid = 1234 SECRET:zz", "", "uuid = [redacted] SECRET:[redacted]"},
        RedactCase{"empty_quoted_value_stays", "password=\"\"", "", "password=\"\""},
        RedactCase{"stream_key_anywhere", "cmd -i in -f flv out_mykey99_end", "mykey99",
                   "cmd -i in -f flv out_[redacted]_end"},
        RedactCase{"stream_key_trimmed", "x mykey99 y", "  mykey99 ", "x [redacted] y"},
        RedactCase{"stream_key_case_sensitive", "x MYKEY99 y", "mykey99", "x MYKEY99 y"},
        RedactCase{"short_stream_key_left_alone", "abc def", "abc", "abc def"},
        RedactCase{"short_key_other_steps_apply", "abc token=1", "abc", "abc token=[redacted]"},
        RedactCase{"ffmpeg_lines_untouched",
                   "frame=  100 fps= 30 q=28.0 size=    1024kB time=00:00:03.33 bitrate=2516.6kbits/s speed=1x", "",
                   "frame=  100 fps= 30 q=28.0 size=    1024kB time=00:00:03.33 bitrate=2516.6kbits/s speed=1x"},
        RedactCase{"x264_options_untouched", "keyint=250 keyint_min=25 scenecut=40", "",
                   "keyint=250 keyint_min=25 scenecut=40"},
        RedactCase{"non_ascii_kept", "Kamera „Ü“ token=ä", "", "Kamera „Ü“ token=[redacted]"},
        RedactCase{"bearer_header", "authorization: Bearer 0123abcd0123abcd, accept: */*", "",
                   "authorization: Bearer [redacted] accept: */*"},
        RedactCase{"bearer_any_case_and_spacing", "AUTHORIZATION:bearer\t  tok.en-1\nnext", "",
                   "AUTHORIZATION:bearer\t  [redacted]\nnext"},
        RedactCase{"bearer_inside_a_word_stays", "unbearer x, bearers y, Bearer", "", "unbearer x, bearers y, Bearer"},
        RedactCase{"secret_path_segment",
                   "GET http://127.0.0.1:4100/Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9/card failed", "",
                   "GET http://127.0.0.1:4100/[secret]/card failed"},
        RedactCase{"two_secret_segments",
                   "/Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9 and /a-b_c-d_e-f_g-h_i-j_k-l_m-n_o-p_q-r_s-t_u-v", "",
                   "/[secret] and /[secret]"},
        RedactCase{"other_segments_stay", "/short/Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9x/live", "",
                   "/short/Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9x/live"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- times and verdicts ---------------------------------------------------------------------------

TEST(IsoUtcTimestamp, MillisecondsAndMicrosecondsOnlyWhenNotZero) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds{1714558830}};  // 2024-05-01T10:20:30Z
    EXPECT_EQ(isoUtcTimestamp(base), "2024-05-01T10:20:30.000Z");
    // 123,000 microseconds are exactly 123 ms, so three digits are enough. With 456 microseconds
    // more the form grows to six digits, and 7 microseconds alone are padded to 000007.
    EXPECT_EQ(isoUtcTimestamp(base + microseconds{123000}), "2024-05-01T10:20:30.123Z");
    EXPECT_EQ(isoUtcTimestamp(base + microseconds{123456}), "2024-05-01T10:20:30.123456Z");
    EXPECT_EQ(isoUtcTimestamp(base + microseconds{7}), "2024-05-01T10:20:30.000007Z");
    EXPECT_EQ(isoUtcTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// Start of the verdict when the old log holds neither an exit nor a crash record; the last line
// that is not blank is appended to it. The log file tests below use it too, so a change of wording
// has to be made here and in the log together.
constexpr const char* kUnexpected =
    "previous session ended unexpectedly (no exit or crash record; killed, power loss or a fail-fast abort). "
    "Last line: ";

struct VerdictCase {
    const char* name;
    std::string log;
    // No value means the session ended cleanly and there is nothing to report, which differs from
    // a verdict with an empty last line.
    std::optional<std::string> verdict;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class PreviousSession : public ::testing::TestWithParam<VerdictCase> {};

// The verdict is worked out from the text alone, so these cases need no file and no open log.
TEST_P(PreviousSession, Verdict) { EXPECT_EQ(AppLog::previousSessionEnd(GetParam().log), GetParam().verdict); }

// An exit record outweighs a crash record in the same text. Without one, the first crash counts,
// taken from "native: CRASH" to the end of its line without the carriage return. With neither, the
// last line that holds more than white space is quoted, and an empty log leaves nothing after the
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviousSession,
    ::testing::Values(VerdictCase{"normal_exit", "a\nT [native] native: process exiting normally\n", std::nullopt},
                      VerdictCase{"exit_and_crash_is_clean",
                                  "T [native] native: CRASH signal 11\nT [native] native: process exiting normally\n",
                                  std::nullopt},
                      VerdictCase{"crash_to_line_end",
                                  "T [app] start\nT [native] native: CRASH signal 11 at app.so+0x1f\r\nT [x] later\n"
                                  "T [native] native: CRASH second\n",
                                  "previous session crashed: native: CRASH signal 11 at app.so+0x1f"},
                      VerdictCase{"crash_on_last_line_without_feed", "T [native] native: CRASH abort",
                                  "previous session crashed: native: CRASH abort"},
                      VerdictCase{"last_line_heartbeat",
                                  "T [app] start\nT [heartbeat] rss_mb=80 max_rss_mb=90 timer_late_ms=2\n\n  \n",
                                  std::string(kUnexpected) + "T [heartbeat] rss_mb=80 max_rss_mb=90 timer_late_ms=2"},
                      VerdictCase{"single_line", "only line", std::string(kUnexpected) + "only line"},
                      VerdictCase{"empty", "", std::string(kUnexpected)}),
    [](const auto& info) { return std::string(info.param.name); });

// The list is static and drops its oldest entries: of 45 records 1 to 5 go, so the front is
// entry-6 and the back entry-45. Having added more than 40, the test does not depend on what was
// recorded before it.
TEST(AppErrorLogRecord, KeepsTheLastForty) {
    for (int i = 1; i <= 45; ++i) AppErrorLog::record("entry-" + std::to_string(i));
    const auto entries = AppErrorLog::entries();
    ASSERT_EQ(entries.size(), 40u);
    // The clock is the real one here, so the three extra digits are optional: they are missing
    // when the time falls on a whole millisecond.
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z entry-6)");
    EXPECT_TRUE(std::regex_match(entries.front(), form)) << entries.front();
    EXPECT_TRUE(entries.back().ends_with(" entry-45"));
}

// ---- the log file ---------------------------------------------------------------------------------

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, which lets the waiting loops poll before the
    // log exists. Tests that care about absence therefore ask QFile::exists instead.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The assertions return from this helper only, not from the test that called it; they still mark
// that test as failed.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

std::vector<std::string> linesOf(const QByteArray& bytes) {
    std::vector<std::string> lines;
    for (const auto& part : bytes.split('\n')) lines.push_back(part.toStdString());
    // Text that ends in a line feed splits into one empty piece too many: "a\nb\n" gives a, b and
    // "". Only that last piece is dropped, so blank lines inside the file still count, and an
    // empty file gives no lines.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Drops the time stamp: "T [tag] message" -> "[tag] message".
std::string untimed(const std::string& line) {
    // The time stamp holds no blank, so the first one ends it. A line without any blank is
    // returned whole.
    const auto blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

// Completes without suspending, so the start line in most tests does not have to wait for a
// platform name.
QCoro::Task<std::string> fixedPlatform() { co_return "Test OS 1"; }

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder. The
// folder outlives the logs, as those are local to the test body and are destroyed before the
// fixture.
class AppLogFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString logPath() const { return dir.path() + "/app.log"; }
    QString previousPath() const { return dir.path() + "/app.previous.log"; }

    // Sets only what the tests compare against; the clock, the heartbeat period and the time limit
    // for the platform name keep their defaults unless a test changes its copy.
    AppLogOptions options() const {
        AppLogOptions o;
        o.folder = dir.path();
        o.platformName = fixedPlatform;
        o.version = "9.9+7";
        return o;
    }
    // The tests read the file straight after this call, so it has to return only once open() is
    // done. The one test that needs open() still under way spawns it instead.
    static void open(AppLogFile& log) { runTask(log.open()); }
};

// With no earlier log there is nothing to judge and nothing to rotate, hence a single line and no
// previous file.
TEST_F(AppLogFileTest, FirstStartWritesTheStartLineOnly) {
    AppLogFile log(options());
    open(log);
    ASSERT_TRUE(log.isOpen());
    const auto lines = linesOf(readAll(logPath()));
    ASSERT_EQ(lines.size(), 1u);
    const std::regex start(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z \[app\] start version=9\.9\+7 pid=\d+ os="Test OS 1" cpus=\d+)");
    EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
    EXPECT_FALSE(QFile::exists(previousPath()));
}

TEST_F(AppLogFileTest, QueuedLinesFollowTheStartAndVerdictAndOnlyFiveHundredAreKept) {
    writeFile(logPath(), "T [app] start\nT [heartbeat] rss_mb=1 max_rss_mb=2 timer_late_ms=0\n");
    // Only one previous log is kept: the rotation has to replace this file, not append to it or
    // fail because it exists.
    writeFile(previousPath(), "older session\n");
    AppLogFile log(options());
    for (int i = 0; i < 600; ++i) log.log("t", "line " + std::to_string(i));
    EXPECT_EQ(log.pendingLines().size(), 500u);
    open(log);
    log.log("t", "after open");

    EXPECT_EQ(readAll(previousPath()), "T [app] start\nT [heartbeat] rss_mb=1 max_rss_mb=2 timer_late_ms=0\n");
    const auto lines = linesOf(readAll(logPath()));
    // 503 is the start line, the verdict, the 500 queued lines and the one logged after opening.
    ASSERT_EQ(lines.size(), 503u);
    EXPECT_NE(lines[0].find("[app] start version="), std::string::npos);
    EXPECT_EQ(untimed(lines[1]),
              std::string("[app] ") + kUnexpected + "T [heartbeat] rss_mb=1 max_rss_mb=2 timer_late_ms=0");
    EXPECT_EQ(untimed(lines[2]), "[t] line 0");
    EXPECT_EQ(untimed(lines[501]), "[t] line 499");
    EXPECT_EQ(untimed(lines[502]), "[t] after open");
    EXPECT_TRUE(log.pendingLines().empty());
}

TEST_F(AppLogFileTest, OldLogCutInsideACharacterStillRotatesAndOpens) {
    // The verdict quotes the last line of the old log, so this broken sequence would otherwise
    // find its way into the new one.
    QByteArray old = "T [app] start\nT [camera] Kamera \xC3";  // a two-byte sequence cut after its first byte
    writeFile(logPath(), old);
    AppLogFile log(options());
    open(log);
    ASSERT_TRUE(log.isOpen());
    // The rotated file keeps its bytes as they were, broken end included; only the text quoted in
    // the new log is repaired.
    EXPECT_EQ(readAll(previousPath()), old);
    const QByteArray current = readAll(logPath());
    EXPECT_TRUE(isStrictUtf8(current.toStdString()));
    const auto lines = linesOf(current);
    ASSERT_EQ(lines.size(), 2u);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing for the lone first
    // byte.
    EXPECT_EQ(untimed(lines[1]), std::string("[app] ") + kUnexpected + "T [camera] Kamera \xEF\xBF\xBD");
}

// A crash record counts wherever it stands: the line after it is not quoted, and the record's own
// date and tag are left out of the verdict.
TEST_F(AppLogFileTest, CrashRecordOfTheHostBecomesTheVerdict) {
    writeFile(logPath(),
              "T [app] start\n2024-01-01 [native] native: CRASH SIGSEGV in app.so+0x10 token=abc\nT [x] y\n");
    AppLogFile log(options());
    open(log);
    const auto lines = linesOf(readAll(logPath()));
    ASSERT_EQ(lines.size(), 2u);
    // The verdict is a log line too, so it is redacted like any other.
    EXPECT_EQ(untimed(lines[1]),
              "[app] previous session crashed: native: CRASH SIGSEGV in app.so+0x10 token=[redacted]");
}

// The only line left is the start line, since a normal exit has no verdict to write.
TEST_F(AppLogFileTest, CleanExitGivesNoVerdict) {
    writeFile(logPath(), "T [app] start\nT [native] native: process exiting normally\n");
    AppLogFile log(options());
    open(log);
    EXPECT_EQ(linesOf(readAll(logPath())).size(), 1u);
}

TEST_F(AppLogFileTest, LinesAreRedactedAndErrorsCarryTheirTrace) {
    AppLogFile log(options());
    open(log);
    log.log("rx", "open rtmp://h.example/live/secretkey failed, token=abc");
    // The two line feeds at the end of the trace must not become blank lines in the file.
    log.error("tx", FormatError("bad value"), std::string("  at frame 1\n  at frame 2\n\n"));
    // A trace of nothing but white space counts as none, so this error takes a single line.
    log.error("tx", std::string("plain"), std::string(" \n\t"));
    const auto lines = linesOf(readAll(logPath()));
    // Six lines: the start, the redacted message, the first error with its two trace lines, and
    // the plain error.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(untimed(lines[1]), "[rx] open rtmp://h.example/live/[redacted] failed, token=[redacted]");
    EXPECT_EQ(untimed(lines[2]), "[tx] ERROR FormatException: bad value");
    // Trace lines are written without time and tag, so they are compared whole; untimed() would
    // cut them at their first blank.
    EXPECT_EQ(lines[3], "  at frame 1");
    EXPECT_EQ(lines[4], "  at frame 2");
    EXPECT_EQ(untimed(lines[5]), "[tx] ERROR plain");
}

// A peer's text (a board's refusal, a server's answer) that holds line ends cannot add lines of its own: each
// entry is one line, its CR and LF written as \r and \n.
TEST_F(AppLogFileTest, EveryEntryIsOneLineWhateverItsTextHolds) {
    AppLogFile log(options());
    // Logged before open(), so the way through the queue is covered as well as the direct one.
    log.log("tx", "queued\n2026-01-01T00:00:00.000Z [app] forged before the start");
    open(log);
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    // Backslashes are not doubled, so the written form cannot be turned back: a real line feed and
    // a backslash followed by n look the same in the file.
    const std::vector<Case> cases = {
        {"line feed", "key-up failed: busy\n2026-01-01T00:00:00.000Z [ptt] transmission ended",
         "key-up failed: busy\\n2026-01-01T00:00:00.000Z [ptt] transmission ended"},
        {"carriage return", "key-up failed: busy\r2026-01-01T00:00:00.000Z [app] forged",
         "key-up failed: busy\\r2026-01-01T00:00:00.000Z [app] forged"},
        {"both, and at the end", "a\r\nb\n\r\n", "a\\r\\nb\\n\\r\\n"},
        {"a backslash stays", "C:\\Users\\n", "C:\\Users\\n"},
    };
    for (const Case& c : cases) log.log("tx", c.message);
    log.error("dvb", std::string("tx heartbeat failed: no\nT [app] forged"));
    const auto lines = linesOf(readAll(logPath()));
    // Two lines stand before the cases, the start and the queued one, and the error comes after
    // them: 2 + 4 + 1 = 7. A line end that got through would raise the count.
    ASSERT_EQ(lines.size(), 2 + cases.size() + 1);
    EXPECT_EQ(untimed(lines[1]), "[tx] queued\\n2026-01-01T00:00:00.000Z [app] forged before the start");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(untimed(lines[2 + i]), "[tx] " + cases[i].written) << cases[i].name;
    }
    EXPECT_EQ(untimed(lines.back()), "[dvb] ERROR tx heartbeat failed: no\\nT [app] forged");
    // linesOf() splits at line feeds only and would not notice a carriage return left in a line,
    // so the raw bytes are checked for it.
    EXPECT_FALSE(readAll(logPath()).contains('\r'));
}

// The values the station holds are hidden wherever they stand, not only where a name or an address marks them.
TEST_F(AppLogFileTest, TheSecretsTheStationHoldsAreNeverWritten) {
    // The held values are shared by the whole process. They are cleared first, so that values from
    // another test do not change what is hidden here.
    HeldSecrets::clear();
    // 6 + 58 = 64 characters, with no name or address beside it in the messages that would mark it
    // as a secret.
    const std::string token = "46adf0" + std::string(58, '7');
    HeldSecrets::hold(token);
    HeldSecrets::hold("  stored-key-1 ");  // kept trimmed, as the key is used
    HeldSecrets::hold("abc");              // too short to hide anything by
    AppLogFile log(options());
    open(log);
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"bare token", "paired token " + token, "paired token [redacted]"},
        {"token inside a word", "x" + token + "y", "x[redacted]y"},
        {"token in a board's JSON", "busy {\"t\":\"" + token + "\"}", "busy {\"t\":\"[redacted]\"}"},
        {"bare stream key", "key-up with stored-key-1 failed", "key-up with [redacted] failed"},
        {"short value stays", "abc abc", "abc abc"},
    };
    for (const Case& c : cases) log.log("dvb", c.message);
    const auto lines = linesOf(readAll(logPath()));
    // Cleared before the first assertion that can end the test, so a failure does not leave these
    // values behind for later tests.
    HeldSecrets::clear();
    ASSERT_EQ(lines.size(), 1 + cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(untimed(lines[1 + i]), "[dvb] " + cases[i].written) << cases[i].name;
    }
    // Searches the whole file, so the start line is covered along with the lines compared above.
    EXPECT_FALSE(readAll(logPath()).contains(QByteArray::fromStdString(token)));
}

// A platform name that fails or never comes must not keep the queued lines or the heartbeat back.
TEST_F(AppLogFileTest, PlatformNameFailureOrSilenceDoesNotHoldTheLogBack) {
    // The silent answer is ended once the checks are done, so that it does not outlive the test.
    CancelToken silence;
    // Counts the silent coroutines still waiting. It is shared because the callable is copied into
    // the vector and the options, and all copies must count on the same number.
    auto silent = std::make_shared<int>(0);
    const std::vector<std::function<QCoro::Task<std::string>()>> sources = {
        []() -> QCoro::Task<std::string> {
            throw StateError("no host");
            // Never reached, but a lambda is a coroutine only if it holds a co_ keyword. Without
            // this the error would leave the call itself instead of arriving through the awaited
            // task.
            co_return std::string();
        },
        [silence, silent]() -> QCoro::Task<std::string> {
            ++*silent;
            co_await sleepFor(1h, silence);
            // Runs only when the sleep returns after the cancel, which is how the end of the test
            // knows that the coroutine is finished.
            --*silent;
            co_return std::string("too late");
        },
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(i);
        // Each source gets its own folder. In a shared one the second log would find the first
        // one's file, and its verdict would push the queued line out of second place.
        QTemporaryDir own;
        auto o = options();
        o.folder = own.path();
        o.platformName = sources[i];
        // The silent source sleeps for an hour, so the start line can appear in time only if this
        // limit ends the wait.
        o.platformNameLimit = 50ms;
        o.heartbeatPeriod = 20ms;
        AppLogFile log(o);
        log.log("t", "queued");
        open(log);
        ASSERT_TRUE(log.isOpen());
        // A heartbeat in the file shows that the timer was started although no name ever came.
        ASSERT_TRUE(waitUntil([&] { return readAll(own.path() + "/app.log").contains("[heartbeat]"); }));
        const auto lines = linesOf(readAll(own.path() + "/app.log"));
        EXPECT_NE(lines[0].find(" os=\"unknown\" "), std::string::npos) << lines[0];
        EXPECT_EQ(untimed(lines[1]), "[t] queued");
    }
    silence.cancel();
    // Cancelling only asks the sleep to end. The event loop has to run on until the coroutine has
    // passed it, while the objects it uses still exist.
    EXPECT_TRUE(waitUntil([&] { return *silent == 0; }));
}

// Every live copy registers its address, so a coroutine can tell whether the closure holding it still
// exists without reading freed memory.
struct LiveWitness {
    static std::set<const LiveWitness*>& live() {
        static std::set<const LiveWitness*> all;
        return all;
    }
    // Compares addresses and never reads through the pointer, so it may be asked about a witness
    // that is already destroyed.
    static bool isLive(const LiveWitness* w) { return live().count(w) != 0; }
    LiveWitness() { live().insert(this); }
    // Declaring the copy constructor leaves the class without an implicit move constructor, so a
    // closure that is moved registers its new address here as well.
    LiveWitness(const LiveWitness&) { live().insert(this); }
    // Both sides of an assignment are registered already and keep their addresses, so the set
    // needs no change.
    LiveWitness& operator=(const LiveWitness&) = default;
    ~LiveWitness() { live().erase(this); }
};

// The answer that comes after the time limit runs on after open() and the log itself are gone; the
// callable it was started from must still be there for it.
TEST_F(AppLogFileTest, PlatformNameAnsweringLateStillHasItsCaptures) {
    // Static because the coroutine writes to it after the block with the log has ended; the lambda
    // can also use it without a capture, leaving the witness as its only one.
    static std::optional<bool> capturesAlive;
    capturesAlive.reset();
    {
        auto o = options();
        o.platformNameLimit = 20ms;
        // The captures of a lambda coroutine live in the closure object, not in the coroutine
        // frame. After the sleep the body reaches the witness through that closure, so some copy
        // of the callable must outlive the log.
        o.platformName = [witness = LiveWitness()]() -> QCoro::Task<std::string> {
            co_await QCoro::sleepFor(200ms);
            capturesAlive = LiveWitness::isLive(&witness);
            co_return std::string("late");
        };
        AppLogFile log(o);
        open(log);
        ASSERT_TRUE(log.isOpen());
    }
    // The options and the log are gone by now. The answer takes 200 ms against a limit of 20 ms,
    // so the coroutine is expected to resume only after both were destroyed.
    ASSERT_TRUE(waitUntil([&] { return capturesAlive.has_value(); }));
    EXPECT_TRUE(*capturesAlive);
}

TEST_F(AppLogFileTest, LinesLoggedWhileTheStartLineWaitsKeepTheirOrder) {
    auto o = options();
    o.platformName = []() -> QCoro::Task<std::string> {
        co_await QCoro::sleepFor(100ms);
        co_return std::string("Slow OS");
    };
    AppLogFile log(o);
    log.log("t", "before");
    // Started but not awaited: open() is waiting for the slow name while the next line is logged,
    // so that line has to queue behind "before".
    spawn(log.open());
    log.log("t", "during");
    ASSERT_TRUE(waitUntil([&] { return log.isOpen(); }));
    const auto lines = linesOf(readAll(logPath()));
    ASSERT_EQ(lines.size(), 3u);
    // The name takes 100 ms and must still be used, so the default time limit has to be longer
    // than that.
    EXPECT_NE(lines[0].find("os=\"Slow OS\""), std::string::npos);
    EXPECT_EQ(untimed(lines[1]), "[t] before");
    EXPECT_EQ(untimed(lines[2]), "[t] during");
}

TEST_F(AppLogFileTest, HeartbeatReportsMemoryAndLateness) {
    auto o = options();
    o.heartbeatPeriod = 20ms;
    AppLogFile log(o);
    open(log);
    // Three lines are the start and two heartbeats, which shows that the timer repeats and does
    // not fire just once.
    ASSERT_TRUE(waitUntil([&] { return linesOf(readAll(logPath())).size() >= 3; }));
    const auto lines = linesOf(readAll(logPath()));
    // The lateness may be negative, as a timer can fire slightly before it is due.
    const std::regex beat(R"(\[heartbeat\] rss_mb=\d+ max_rss_mb=\d+ timer_late_ms=-?\d+)");
    for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(std::regex_match(untimed(lines[i]), beat)) << lines[i];
}

TEST_F(AppLogFileTest, FolderThatCannotBeMadeLeavesTheLogClosedAndQueueing) {
    writeFile(dir.path() + "/plain-file", "x");
    auto o = options();
    // The parent is a regular file, so creating the folder fails for any account, even one that
    // ignores permission bits.
    o.folder = dir.path() + "/plain-file/logs";
    AppLogFile log(o);
    open(log);
    EXPECT_FALSE(log.isOpen());
    for (int i = 0; i < 510; ++i) log.log("t", "x");
    EXPECT_EQ(log.pendingLines().size(), 500u);
}

// The log is about the operator: its folder 0700 when the log makes it, the log and the previous one 0600.
TEST_F(AppLogFileTest, TheFolderAndTheLogsAreForThisAccountOnly) {
    // Uses lstat, so a link would report its own mode and not its target's. A failure gives -1,
    // which equals no mode, so a missing file cannot pass.
    const auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    AppLogOptions o = options();
    // Neither of the two levels exists yet, so the log has to make the folder itself.
    o.folder = dir.path() + "/data/telvor";
    {
        AppLogFile log(o);
        open(log);
        ASSERT_TRUE(log.isOpen());
    }
    EXPECT_EQ(modeOf(o.folder), 0700);
    EXPECT_EQ(modeOf(o.folder + "/app.log"), 0600);
    // A log of an earlier version that all could read.
    ASSERT_EQ(::chmod(QFile::encodeName(o.folder + "/app.log").constData(), 0644), 0);
    // The folder is opened up too, so the next start has to tighten one that already exists and
    // not only one it makes.
    ASSERT_EQ(::chmod(QFile::encodeName(o.folder).constData(), 0755), 0);
    AppLogFile next(o);
    open(next);
    ASSERT_TRUE(next.isOpen());
    EXPECT_EQ(modeOf(o.folder), 0700);
    EXPECT_EQ(modeOf(o.folder + "/app.log"), 0600);
    // This is the file that was set to 0644 above, now rotated. Its mode has to be narrowed too,
    // as a plain rename would carry the old one along.
    EXPECT_EQ(modeOf(o.folder + "/app.previous.log"), 0600);
}

// A link planted in the log's place is never followed.
TEST_F(AppLogFileTest, APlantedLinkInPlaceOfTheLogIsNotFollowed) {
    // The target does not exist, so opening the log through the link would create it. Its absence
    // at the end shows that nothing was written through the link.
    const QString victim = dir.path() + "/victim";
    ASSERT_TRUE(QFile::link(victim, logPath()));
    AppLogFile log(options());
    open(log);
    EXPECT_FALSE(QFileInfo::exists(victim));
}

TEST_F(AppLogFileTest, OpensOnlyOnce) {
    AppLogFile log(options());
    open(log);
    // A second real opening would rotate the running log and write another start line; the two
    // checks below look for exactly those traces.
    open(log);
    EXPECT_EQ(linesOf(readAll(logPath())).size(), 1u);
    EXPECT_FALSE(QFile::exists(previousPath()));
}

// The count is in UTF-16 code units of whole lines; the line that passes 8,388,608 is still written,
// then the marker, then nothing more.
TEST_F(AppLogFileTest, SizeLimit) {
    struct Case {
        std::int64_t reachBeforeLast;  // count after the first filler line
        std::int64_t lastLength;       // length of the line after it
        bool marker;
    };
    // The first case reaches 8,388,700, past the limit, so the marker follows that line at once.
    // The second lands on 8,388,608 exactly, which is still allowed, so the next line is written
    // too and the marker comes after it.
    const std::vector<Case> cases = {{8388600, 100, true}, {8388508, 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reachBeforeLast);
        QTemporaryDir own;
        auto o = options();
        o.folder = own.path();
        // A fixed time on a whole second keeps every stamp at 24 characters. With the real clock
        // it could grow by three digits and upset the counts.
        o.now = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{1714558830}}; };
        AppLogFile log(o);
        open(log);
        // "<24 characters of time> [t] <message>\n" is the message plus 30.
        const std::int64_t start = log.writtenCount();
        // The start line's length varies with the process number and such, so the filler is sized
        // from the count already reached. The 30 are 24 for the time, 5 for " [t] " and 1 for the
        // line feed.
        log.log("t", std::string(static_cast<std::size_t>(c.reachBeforeLast - start - 30), 'x'));
        ASSERT_EQ(log.writtenCount(), c.reachBeforeLast);
        log.log("t", std::string(static_cast<std::size_t>(c.lastLength - 30), 'y'));
        log.log("t", "dropped when the marker was written");
        const QByteArray content = readAll(own.path() + "/app.log");
        const QByteArray lastLine = "2024-05-01T10:20:30.000Z [t] " + QByteArray(c.lastLength - 30, 'y') + "\n";
        const QByteArray marker = "[log size limit reached; further lines dropped]\n";
        if (c.marker) {
            EXPECT_TRUE(content.endsWith(lastLine + marker));
        } else {
            EXPECT_TRUE(content.endsWith(
                lastLine + "2024-05-01T10:20:30.000Z [t] dropped when the marker was written\n" + marker));
        }
        log.log("t", "never written");
        // An unchanged size shows that neither the line nor a second marker was added.
        EXPECT_EQ(readAll(own.path() + "/app.log").size(), content.size());
    }
}

TEST(Utf16Count, CountsCodeUnitsNotBytes) {
    QTemporaryDir dir;
    AppLogOptions o;
    o.folder = dir.path();
    o.platformName = fixedPlatform;
    o.now = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{1714558830}}; };
    AppLogFile log(o);
    runTask(log.open());
    const auto before = log.writtenCount();
    log.log("t", "\xC3\xA4\xF0\x9F\x93\xA1");  // one BMP character (2 bytes), one beyond it (4 bytes)
    // 30 for the frame of the line, 1 for the first character and 2 for the surrogate pair of the
    // second. Counting bytes would give 36.
    EXPECT_EQ(log.writtenCount() - before, 30 + 1 + 2);
}

// ---- the error hooks ------------------------------------------------------------------------------

TEST(AppErrorLogHooks, UncaughtAndCriticalErrorsAreRecordedLoggedAndPassedOn) {
    std::vector<std::string> earlier;
    // Has to be set before install(), which takes over the handler it finds and passes errors on
    // to it.
    setUncaughtHandler(
        [&](const std::string& label, std::exception_ptr e) { earlier.push_back(label + ": " + describeError(e)); });
    AppErrorLog::install();
    AppErrorLog::install();  // a second call changes nothing

    spawn(
        []() -> QCoro::Task<> {
            co_await QCoro::sleepFor(1ms);
            throw FormatError("boom");
        }(),
        "test task");
    ASSERT_TRUE(waitUntil([&] { return !earlier.empty(); }));
    // Exactly one entry, although install() ran twice: hooking in a second time would show up here
    // as a repeated call.
    EXPECT_EQ(earlier, std::vector<std::string>{"test task: FormatException: boom"});
    EXPECT_TRUE(AppErrorLog::entries().back().ends_with(" FormatException: boom"));
    // The shared log is not opened here, so its lines stay in the queue, where they can be read
    // without a file. They carry their line feed, unlike the lines from linesOf().
    auto pending = AppLog::instance().pendingLines();
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(untimed(pending.back()), "[uncaught] ERROR FormatException: boom\n");

    qCritical("display went away");
    EXPECT_TRUE(AppErrorLog::entries().back().ends_with(" display went away"));
    pending = AppLog::instance().pendingLines();
    // The word in brackets is Qt's logging category; a plain qCritical() belongs to "default". The
    // entry in the error list goes without it.
    EXPECT_EQ(untimed(pending.back()), "[dravel] ERROR display went away (default)\n");

    // Warnings are not errors.
    const auto count = AppLog::instance().pendingLines().size();
    qWarning("only a warning");
    EXPECT_EQ(AppLog::instance().pendingLines().size(), count);
}

}  // namespace
