// The PCM feed's connection writer driven by a manual clock over a socket pair: what each wake-up sends, and where
// queued frames land.
#include "media/pcm_feed.h"

#include "core/clock.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace telvor;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kLead = 4410;

// floor(ms × 44.1 × 1.0005) + 4,410, worked out apart from the writer.
std::int64_t dueAfter(std::int64_t ms) { return ms * 441 * 10005 / 100000 + kLead; }

class WriterOverSocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        reader_ = fds[1];
        ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) | O_NONBLOCK);
        writer_ = std::make_unique<PcmStreamWriter>(fds[0], clock_, clock_->now());
    }
    void TearDown() override {
        writer_.reset();
        ::close(reader_);
    }

    // The left channel of everything sent since the last call.
    std::vector<float> received() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(reader_, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes_.append(buffer, qsizetype(n));
        }
        std::vector<float> left;
        const qsizetype frames = bytes_.size() / 8;
        for (qsizetype i = 0; i < frames; ++i) left.push_back(qFromLittleEndian<float>(bytes_.constData() + 8 * i));
        bytes_.remove(0, frames * 8);
        return left;
    }

    static QByteArray frames(std::int64_t count, float left) {
        QByteArray out(qsizetype(count * 8), '\0');
        for (std::int64_t i = 0; i < count; ++i) qToLittleEndian<float>(left, out.data() + 8 * i);
        return out;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Micros{7'000'000});
    std::unique_ptr<PcmStreamWriter> writer_;
    int reader_ = -1;
    QByteArray bytes_;
};

// The scheduler's slice of this process's thread of that name in ns (0 from kernels without slices of their own),
// nullopt without such a thread.
std::optional<std::uint64_t> schedulerSliceOf(const std::string& name) {
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attributes{};
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        const long tid = std::stol(task.path().filename().string());
        if (::syscall(SYS_sched_getattr, tid, &attributes, sizeof attributes, 0) != 0) return std::nullopt;
        return attributes.runtime;
    }
    return std::nullopt;
}

}  // namespace

TEST_F(WriterOverSocketPair, EachWakeUpSendsEveryFrameDueSoALateOneIsMadeUpAtOnce) {
    const struct {
        const char* step;
        std::int64_t advanceMs;
        std::int64_t totalMs;
    } wakeUps[] = {
        {"the lead at once", 0, 0}, {"one block later", 20, 20}, {"no time passed", 0, 20},
        {"300 ms late", 300, 320},  {"on time again", 20, 340},
    };
    std::int64_t total = 0;
    for (const auto& w : wakeUps) {
        SCOPED_TRACE(w.step);
        clock_->advance(std::chrono::milliseconds(w.advanceMs));
        ASSERT_TRUE(writer_->sendDue());
        EXPECT_EQ(writer_->sent(), dueAfter(w.totalMs));
        total += std::int64_t(received().size());
        EXPECT_EQ(total, writer_->sent());
    }
    // On to 10 s, read as it goes (the socket pair holds less than a second): floor(441,000 × 1.0005) + 4,410.
    for (std::int64_t ms = 340; ms < 10000; ms += 20) {
        clock_->advance(20ms);
        ASSERT_TRUE(writer_->sendDue());
        total += std::int64_t(received().size());
    }
    EXPECT_EQ(writer_->sent(), 445630);
    EXPECT_EQ(total, 445630);
}

TEST_F(WriterOverSocketPair, QueuedFramesLandOnTheirFramesAndWhatCameTooLateIsDropped) {
    writer_->queue(0, frames(1000, 0.25f));    // the start of the lead
    writer_->queue(4000, frames(1000, 0.5f));  // across the lead's end: its rest goes with the next wake-up
    ASSERT_TRUE(writer_->sendDue());
    std::vector<float> first = received();
    ASSERT_EQ(std::int64_t(first.size()), kLead);
    EXPECT_EQ(first[0], 0.25f);
    EXPECT_EQ(first[999], 0.25f);
    EXPECT_EQ(first[1000], 0.0f);  // nothing queued there: silence
    EXPECT_EQ(first[3999], 0.0f);
    EXPECT_EQ(first[4000], 0.5f);
    EXPECT_EQ(first[kLead - 1], 0.5f);

    writer_->queue(100, frames(50, 1.0f));  // already sent as silence: dropped
    clock_->advance(20ms);
    ASSERT_TRUE(writer_->sendDue());
    const std::vector<float> second = received();
    ASSERT_EQ(std::int64_t(second.size()), dueAfter(20) - kLead);
    for (std::int64_t i = 0; i < 5000 - kLead; ++i) ASSERT_EQ(second[size_t(i)], 0.5f) << i;
    EXPECT_EQ(second[size_t(5000 - kLead)], 0.0f);
    for (float sample : second) EXPECT_NE(sample, 1.0f);
}

TEST_F(WriterOverSocketPair, FramesASecondOrMoreBeyondWhatWasSentAreNotKept) {
    constexpr std::int64_t ring = PcmStreamWriter::ringFrames;
    writer_->queue(0, frames(ring + 100, 0.75f));
    std::vector<float> left;
    for (std::int64_t ms = 0; writer_->sent() < ring + 100; ms += 20) {
        clock_->advance(20ms);
        ASSERT_TRUE(writer_->sendDue()) << ms;
        const std::vector<float> got = received();
        left.insert(left.end(), got.begin(), got.end());
    }
    left.resize(std::size_t(ring + 100));
    for (std::int64_t i = 0; i < ring; ++i) ASSERT_EQ(left[std::size_t(i)], 0.75f) << i;
    for (std::int64_t i = ring; i < ring + 100; ++i) ASSERT_EQ(left[std::size_t(i)], 0.0f) << i;
}

TEST_F(WriterOverSocketPair, AReaderThatWentAwayFailsTheWriter) {
    ::close(reader_);
    reader_ = ::open("/dev/null", O_RDONLY);
    EXPECT_FALSE(writer_->sendDue());
    EXPECT_TRUE(writer_->failed());
}

// A wake-up of the writer runs for far less than a millisecond; with a short slice the scheduler runs it as soon as
// it wakes instead of after the slices of busy threads on the same cores.
TEST_F(WriterOverSocketPair, TheWriterThreadAsksTheSchedulerForAShortSlice) {
    writer_->run();
    pollfd lead{reader_, POLLIN, 0};
    ASSERT_EQ(::poll(&lead, 1, 30000), 1);  // the thread has begun
    const std::optional<std::uint64_t> slice = schedulerSliceOf("pcm-writer");
    ASSERT_TRUE(slice.has_value()) << "no thread named pcm-writer";
    if (*slice == 0) GTEST_SKIP() << "this kernel has no slices of a thread's own";
    EXPECT_EQ(*slice, 500'000u);
}
