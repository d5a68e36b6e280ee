/*
 * Writes one crash record per process: a dump file in the data folder, then a line in the native
 * log that names it. installCrashReporter() hooks the fatal signals; onSignal() and
 * recordPureVirtualCall() both lead into recordWith(), where the first caller writes everything.
 * Afterwards onSignal() restores the earlier handling and raises the signal again, so that
 * handling still runs. Code reached from a handler works with fixed buffers and system calls,
 * since a crash may leave the heap or a library lock in any state. What a handler cannot look up,
 * such as the time offset, is prepared at installation.
 */
#include "platform/crash_handler.h"

#include "platform/native_log.h"
#include "platform/signal_safe_text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace telvor {

namespace {

using signal_safe::FixedText;

constexpr int hookedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Filled at installation, one per entry of hookedSignals at the same index; indexOf() links the
// two.
struct sigaction previousActions[sizeof hookedSignals / sizeof hookedSignals[0]];

std::atomic<int> installed{0};
// Never reset, so a later crash in the same process adds no second record.
std::atomic<int> onceFlag{0};
std::atomic<int> recordDone{0};
std::atomic<long> recordingThread{0};
// The local time offset at installation; the time-zone database cannot be read inside a handler.
long localOffsetSeconds = 0;

// Static, because a handler must not allocate. It lets the handler run even when the installing
// thread has used up its own stack.
alignas(16) char alternateStack[128 * 1024];

long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// With `raw` the bytes go through the system call itself, past any library wrapper: a sanitizer's write()
// checks the buffer and would report the raw copy of the crashed stack, with its poisoned guard zones.
void writeAll(int fd, const char* data, std::size_t size, bool raw = false) {
    // One write may take only part of the data, so the rest is tried again from where it stopped.
    // An error other than an interruption drops the remainder without a report.
    while (size > 0) {
        const ssize_t n = raw ? ::syscall(SYS_write, fd, data, size) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

template <std::size_t N>
void writeText(int fd, FixedText<N>& text) {
    writeAll(fd, text.data(), text.size());
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Reads a file line by line into a fixed buffer; longer lines are cut. Async-signal-safe.
class LineReader {
public:
    explicit LineReader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The next line without its line feed, or null at the end.
    const char* next() {
        std::size_t len = 0;
        bool any = false;
        for (;;) {
            if (pos_ == end_) {
                const ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            // Set by a line feed as well, so an empty line comes back as an empty text; null is
            // left for the end of the file or a read error.
            any = true;
            const char c = chunk_[pos_++];
            if (c == '\n') break;
            // Characters past 1023 are read but dropped, so that the next call starts at the
            // following line and not in the middle of this one.
            if (len < sizeof line_ - 1) line_[len++] = c;
        }
        if (!any) return nullptr;
        line_[len] = '\0';
        return line_;
    }

private:
    int fd_;
    char chunk_[4096];
    std::size_t pos_ = 0, end_ = 0;
    // Each call of next() overwrites it, so a returned line, and a path pointing into it, last
    // only until then.
    char line_[1024];
};

bool parseHex(const char*& p, std::uintptr_t* out) {
    std::uintptr_t v = 0;
    const char* start = p;
    for (;; ++p) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = (v << 4) | static_cast<std::uintptr_t>(d);
    }
    *out = v;
    return p != start;
}

// Both loops stop at the terminator, so a line with too few fields leaves p at its end.
void skipField(const char*& p) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct MapsLine {
    // end is the first address past the mapping. path points into the parsed line and is empty for
    // anonymous memory.
    std::uintptr_t start = 0, end = 0, offset = 0;
    const char* path = "";
};

// For the line "7f1000-7f3000 r-xp 2000 08:01 42 /lib/x.so", start is 0x7f1000, end 0x7f3000,
// offset 0x2000 and path the rest from the slash.
bool parseMapsLine(const char* line, MapsLine* out) {
    const char* p = line;
    if (!parseHex(p, &out->start) || *p++ != '-' || !parseHex(p, &out->end)) return false;
    while (*p == ' ') ++p;
    skipField(p);  // perms
    if (!parseHex(p, &out->offset)) return false;
    while (*p == ' ') ++p;
    skipField(p);  // device
    skipField(p);  // inode
    out->path = p;
    return true;
}

void copyBounded(char* out, std::size_t capacity, const char* text) {
    std::size_t i = 0;
    for (; text[i] && i + 1 < capacity; ++i) out[i] = text[i];
    out[i] = '\0';
}

struct Registers {
    // Zero means unknown: no context, or a processor without a branch below. The module search or
    // the stack copy is then left out.
    std::uintptr_t pc = 0;
    std::uintptr_t sp = 0;
};

Registers registersOf(const void* context) {
    Registers r;
    if (!context) return r;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    r.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    r.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    r.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    r.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
#endif
    return r;
}

void writeRegisters(int fd, const void* context) {
    if (!context) return;
    const auto* uc = static_cast<const ucontext_t*>(context);
    FixedText<1536> text;
    text.append("[registers]\n");
#if defined(__x86_64__)
    static const char* const names[] = {"r8",  "r9",  "r10",    "r11", "r12",    "r13",     "r14", "r15",
                                        "rdi", "rsi", "rbp",    "rbx", "rdx",    "rax",     "rcx", "rsp",
                                        "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
    for (int i = 0; i < NGREG && i < 23; ++i) {
        text.append(names[i]);
        text.append("=0x");
        text.appendHex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i]), 16);
        text.appendChar('\n');
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        text.appendChar('x');
        text.appendDecimal(static_cast<unsigned>(i));
        text.append("=0x");
        text.appendHex(uc->uc_mcontext.regs[i], 16);
        text.appendChar('\n');
    }
#else
    (void)uc;
#endif
    writeText(fd, text);
}

void writeThreads(int fd) {
    writeText(fd, "[threads]\n");
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // getdents64 instead of readdir: opendir allocates.
    alignas(8) char entries[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // The kernel's own record layout, with the name running on past its one declared
            // character. Records differ in length, so reclen leads to the next.
            struct Entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(entries + at);
            at += e->reclen;
            if (e->name[0] < '0' || e->name[0] > '9') continue;
            FixedText<64> path;
            path.append("/proc/self/task/");
            path.append(e->name);
            path.append("/stat");
            LineReader stat(path.c_str());
            if (!stat.ok()) continue;
            if (const char* line = stat.next()) {
                writeText(fd, line);
                writeText(fd, "\n");
            }
        }
    }
    ::close(dir);
}

void writeMaps(int fd, std::uintptr_t sp, std::uintptr_t* stackEnd) {
    writeText(fd, "[maps]\n");
    LineReader maps("/proc/self/maps");
    if (!maps.ok()) return;
    while (const char* line = maps.next()) {
        writeText(fd, line);
        writeText(fd, "\n");
        MapsLine m;
        // Finds the mapping that holds the stack pointer during the same pass, which spares a
        // second read of the file. Without one, stackEnd keeps the caller's zero and writeStack()
        // writes nothing.
        if (sp && parseMapsLine(line, &m) && sp >= m.start && sp < m.end) *stackEnd = m.end;
    }
}

void writeStack(int fd, std::uintptr_t sp, std::uintptr_t stackEnd) {
    if (!sp || stackEnd <= sp) return;
    // The stack grows downwards, so the frames in use lie between the stack pointer and the end of
    // its mapping. With sp 0x7000 and stackEnd 0x9000 that is 0x2000, or 8192 bytes; beyond 64 KiB
    // the outermost frames are cut.
    std::uintptr_t size = stackEnd - sp;
    if (size > 64 * 1024) size = 64 * 1024;
    FixedText<96> head;
    head.append("[stack] start=0x");
    head.appendHex(sp);
    head.append(" size=");
    head.appendDecimal(size);
    head.appendChar('\n');
    writeText(fd, head);
    // write() copies from our own memory; an unreadable page ends it with EFAULT instead of a fault.
    writeAll(fd, reinterpret_cast<const char*>(sp), size, true);
    writeText(fd, "\n");
}

// Writes the dump; returns false when the file could not be created. `name` receives the file name.
bool writeDump(char* name, std::size_t nameCapacity, const char* reason, std::uint32_t code, const void* context,
               const siginfo_t* info, long thread, std::uintptr_t faultAddress, const char* module,
               std::uintptr_t offset) {
    const char* folder = nativeDataFolder();
    if (!folder[0]) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The offset is added first and the sum treated as UTC: with 7200 seconds, 12:00 UTC becomes
    // 14:00. Names are exact to the second, so another dump with the same local second replaces
    // the first.
    const auto local = signal_safe::civilFromUnix(now.tv_sec + localOffsetSeconds, 0);
    FixedText<40> file;
    file.append("crash-");
    file.appendDecimal(local.year, 4);
    file.appendDecimal(local.month, 2);
    file.appendDecimal(local.day, 2);
    file.appendChar('-');
    file.appendDecimal(local.hour, 2);
    file.appendDecimal(local.minute, 2);
    file.appendDecimal(local.second, 2);
    file.append(".dmp");
    FixedText<4200> path;
    path.append(folder);
    path.appendChar('/');
    path.append(file.data(), file.size());
    // Owner-only: a dump holds process memory, with the stream key and tokens in it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // a replaced file keeps its old mode otherwise
    copyBounded(name, nameCapacity, file.c_str());

    const Registers regs = registersOf(context);
    FixedText<1024> head;
    head.append("TELVOR crash dump 1\nreason: ");
    head.append(reason);
    head.append("\ncode: 0x");
    head.appendHex(code, 8);
    head.append("\npid: ");
    head.appendDecimal(static_cast<std::uint64_t>(::getpid()));
    head.append("\nthread: ");
    head.appendDecimal(static_cast<std::uint64_t>(thread));
    head.append("\ntime: ");
    head.appendDecimal(static_cast<std::uint64_t>(now.tv_sec));
    if (info) {
        head.append("\nsignal: ");
        head.appendDecimal(static_cast<std::uint64_t>(info->si_signo));
        head.append("\nsignal code: ");
        // Signed because Linux uses negative codes for signals sent by a process, such as -6 for
        // abort().
        head.appendSigned(info->si_code);
        head.append("\nsignal address: 0x");
        head.appendHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    head.append("\ninstruction: 0x");
    head.appendHex(faultAddress);
    head.append(" ");
    head.append(module);
    head.append("+0x");
    head.appendHex(offset);
    head.append("\nstack pointer: 0x");
    head.appendHex(regs.sp);
    head.appendChar('\n');
    writeText(fd, head);
    writeRegisters(fd, context);
    writeThreads(fd);
    std::uintptr_t stackEnd = 0;
    writeMaps(fd, regs.sp, &stackEnd);
    writeStack(fd, regs.sp, stackEnd);
    writeText(fd, "[end]\n");
    ::fsync(fd);
    ::close(fd);
    return true;
}

// `faultAddress` 0 means no faulting instruction is known (module "?", offset 0); `context` is the signal's
// ucontext_t or null. Async-signal-safe.
void recordWith(const char* reason, std::uint32_t code, std::uintptr_t faultAddress, const void* context,
                const siginfo_t* info) {
    const long self = currentThreadId();
    if (onceFlag.exchange(1) != 0) {
        // Another thread is writing the record: let it finish before this crash ends the process. The same
        // thread coming back (abort after a pure virtual call) does not wait for itself.
        if (recordingThread.load() == self) return;
        // Waits up to 3000 times 10 ms, about 30 seconds, and then gives up so that a stuck writer
        // cannot hold the process for ever.
        for (int i = 0; i < 3000 && !recordDone.load(); ++i) {
            timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        return;
    }
    recordingThread.store(self);

    char module[260];
    std::uintptr_t offset = 0;
    if (!faultAddress || !findModule(faultAddress, module, &offset)) {
        copyBounded(module, sizeof module, "?");
        offset = 0;
    }
    char dump[64] = {};
    if (!writeDump(dump, sizeof dump, reason, code, context, info, self, faultAddress, module, offset))
        copyBounded(dump, sizeof dump, "(none)");

    FixedText<639> message;
    message.append("[native] native: CRASH ");
    message.append(reason);
    message.append(" code=0x");
    message.appendHex(code, 8);
    message.append(" module=");
    message.append(module);
    message.append("+0x");
    message.appendHex(offset);
    message.append(" thread=");
    message.appendDecimal(static_cast<std::uint64_t>(self));
    message.append(" dump=");
    message.append(dump);
    writeNativeLine(message.c_str());
    // Set after the log line too, because a waiting thread goes on to end the process soon after
    // it sees this.
    recordDone.store(1);
}

int indexOf(int signo) {
    for (std::size_t i = 0; i < sizeof hookedSignals / sizeof hookedSignals[0]; ++i)
        if (hookedSignals[i] == signo) return static_cast<int>(i);
    return -1;
}

void onSignal(int signo, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (signo == SIGABRT) {
        // No context is passed, so the dump shows zero for the instruction and the stack pointer
        // and has no register or stack section; threads and maps are still written.
        recordWith("abort", 0, 0, nullptr, info);
    } else {
        recordWith("unhandled exception", static_cast<std::uint32_t>(signo), registersOf(context).pc, context, info);
    }
    // Let the handling that was there before go on: put it back and raise again. The signal is blocked
    // while this handler runs, so it is delivered when the handler returns (or the faulting instruction
    // faults again under the old handling).
    const int i = indexOf(signo);
    if (i >= 0) ::sigaction(signo, &previousActions[i], nullptr);
    ::raise(signo);
    errno = savedErrno;
}

}  // namespace

bool findModule(std::uintptr_t address, char* name, std::uintptr_t* offset) {
    // The caller's buffer must hold 260 characters. It is filled at once so that a failed search
    // leaves a readable name.
    copyBounded(name, 260, "?");
    *offset = 0;
    LineReader maps("/proc/self/maps");
    if (!maps.ok()) return false;
    // Mappings come in address order; a module's load base is the start of its mapping at file offset 0.
    char basePath[260] = {};
    std::uintptr_t base = 0;
    while (const char* line = maps.next()) {
        MapsLine m;
        if (!parseMapsLine(line, &m)) continue;
        if (m.offset == 0 && m.path[0] == '/') {
            copyBounded(basePath, sizeof basePath, m.path);
            base = m.start;
        }
        if (address < m.start || address >= m.end) continue;
        // Anonymous memory and names such as [stack] or [vdso] belong to no file.
        if (m.path[0] != '/') return false;
        // With the mapping at file offset 0 starting at 0x400000, address 0x401234 gives offset
        // 0x1234. If the last such mapping was of another file, the base is worked out instead: a
        // start of 0x7f3000 at file offset 0x2000 gives 0x7f1000.
        const std::uintptr_t moduleBase = std::strcmp(basePath, m.path) == 0 ? base : m.start - m.offset;
        const char* file = std::strrchr(m.path, '/');
        copyBounded(name, 260, file ? file + 1 : m.path);
        *offset = address - moduleBase;
        return true;
    }
    return false;
}

void recordPureVirtualCall() {
    // The abort() that usually follows reaches recordWith() on the same thread and returns at
    // once, so this reason is the one recorded.
    if (installed.load()) recordWith("pure virtual call", 0, 0, nullptr, nullptr);
}

void installCrashReporter() {
    if (installed.exchange(1)) return;
    // The offset and the alternate stack are in place before the first handler is hooked below.
    // The offset stays fixed from here on, so a later change to or from summer time is not
    // followed.
    const time_t now = ::time(nullptr);
    tm local{};
    if (::localtime_r(&now, &local)) localOffsetSeconds = local.tm_gmtoff;

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = &onSignal;
    // SA_SIGINFO brings the fault address and the registers, SA_ONSTACK the alternate stack. The
    // mask stays empty, so a different hooked signal can still interrupt the handler; recordWith()
    // then returns at once for the thread that is recording.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof hookedSignals / sizeof hookedSignals[0]; ++i)
        ::sigaction(hookedSignals[i], &action, &previousActions[i]);
}

}  // namespace telvor
