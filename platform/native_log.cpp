/*
 * Formats one timestamped line and appends it to app.log in a folder held in a static buffer.
 * setNativeDataFolder() fills that buffer, and writeNativeLine() returns at once while it is
 * empty. The path and the line are built in fixed stack buffers, so writing needs no heap.
 */
#include "platform/native_log.h"

#include "platform/signal_safe_text.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace telvor {

namespace {

constexpr std::size_t folderCapacity = 4096;
char folder[folderCapacity] = {};

}  // namespace

void setNativeDataFolder(const char* path) {
    // The length check leaves room for the terminator: 4095 bytes fit, 4096 do not.
    if (!path || std::strlen(path) >= folderCapacity) {
        folder[0] = '\0';
        return;
    }
    std::strcpy(folder, path);
}

const char* nativeDataFolder() { return folder; }

std::size_t formatNativeLine(char* out, std::int64_t unixSeconds, unsigned millisecond, const char* message) {
    // At most 767 bytes of the 768-byte line buffer are written: a cut line loses its line feed.
    signal_safe::FixedText<767> line;
    const auto t = signal_safe::civilFromUnix(unixSeconds, millisecond);
    line.appendDecimal(t.year, 4);
    line.appendChar('-');
    line.appendDecimal(t.month, 2);
    line.appendChar('-');
    line.appendDecimal(t.day, 2);
    line.appendChar('T');
    line.appendDecimal(t.hour, 2);
    line.appendChar(':');
    line.appendDecimal(t.minute, 2);
    line.appendChar(':');
    line.appendDecimal(t.second, 2);
    line.appendChar('.');
    line.appendDecimal(t.millisecond, 3);
    line.append("Z ");
    line.append(message);
    line.appendChar('\n');
    std::memcpy(out, line.data(), line.size());
    return line.size();
}

void writeNativeLine(const char* message) {
    if (!folder[0]) return;
    // The longest folder, 4095 bytes, plus the 8 of "/app.log" makes 4103, so the path is never
    // cut.
    signal_safe::FixedText<folderCapacity + 16> path;
    path.append(folder);
    path.append("/app.log");
    // O_APPEND puts each write at the current end of the file, also when others write to it.
    // O_NOFOLLOW makes the open fail if app.log is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char line[768];
    const std::size_t n = formatNativeLine(line, now.tv_sec, static_cast<unsigned>(now.tv_nsec / 1000000), message);
    if (n > 0 && ::write(fd, line, n) > 0) ::fsync(fd);
    ::close(fd);
}

}  // namespace telvor
