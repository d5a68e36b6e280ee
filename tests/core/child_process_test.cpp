// Line splitting of child output: line endings, chunk borders, the cap and the last partial line.
#include "core/child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace telvor;

namespace {

struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    qsizetype cap;
    std::vector<std::string> lines;
};

// Feeds the chunks in order and then calls finish, which hands out a last line that had no line
// end. Without that call "one\ntw" and "o" would give just "one" and not "two".
std::vector<std::string> split(const SplitCase& c) {
    LineSplitter splitter(c.cap);
    std::vector<std::string> out;
    auto sink = [&](const QByteArray& line) { out.push_back(line.toStdString()); };
    for (const auto& chunk : c.chunks) splitter.feed(QByteArray::fromStdString(chunk), sink);
    splitter.finish(sink);
    return out;
}

}  // namespace

TEST(LineSplitterTest, Table) {
    // With a cap of 3, "ab", "cdef" and "gh\n" form one line: "abc" is kept and the rest is
    // dropped up to the line end. A CR at the end of one chunk and an LF at the start of the next
    // count as one line end, so no empty line appears.
    const std::vector<SplitCase> cases = {
        {"lf", {"a\nb\n"}, 100, {"a", "b"}},
        {"crlf and lone cr", {"a\r\nb\rc\n"}, 100, {"a", "b", "c"}},
        {"crlf split over chunks", {"a\r", "\nb\n"}, 100, {"a", "b"}},
        {"empty lines kept", {"\n\nx\n"}, 100, {"", "", "x"}},
        {"last partial line kept", {"one\ntw", "o"}, 100, {"one", "two"}},
        {"nothing after final newline", {"one\n"}, 100, {"one"}},
        {"line over the cap is cut", {"abcdefgh\nok\n"}, 4, {"abcd", "ok"}},
        {"cap across chunks", {"ab", "cdef", "gh\n"}, 3, {"abc"}},
        {"capped partial line at the end", {"abcdefgh"}, 5, {"abcde"}},
        {"no input", {}, 10, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c), c.lines) << c.name;
}
