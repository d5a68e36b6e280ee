/*
 * Walks the process table under procRoot and picks the entries whose stat line shows the wanted
 * parent and process name; the kill function applies this to the current process. Entries that
 * vanish or cannot be read during the walk yield an empty text and are passed over. Killed
 * children are not waited for here.
 */
#include "platform/child_processes.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace telvor {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // The check follows the append, so at most 9216 bytes come back: 8192 plus one last block
        // of 1024.
        if (out.size() > 8192) break;
    }
    ::close(fd);
    return out;
}

}  // namespace

std::vector<pid_t> directChildrenNamed(pid_t parent, const std::string& name, const std::string& procRoot) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only fully numeric names are processes: "self" gives 0 and "12x" leaves text at end, so
        // both are skipped.
        if (pid <= 0 || !end || *end) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so it ends at the last ')'.
        const std::string stat = readSmallFile(procRoot + "/" + entry->d_name + "/stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const char* rest = stat.c_str() + close + 1;
        char state = 0;
        long ppid = -1;
        if (std::sscanf(rest, " %c %ld", &state, &ppid) != 2) continue;
        // A zombie has already ended but would still accept a signal, so leaving it out keeps it
        // from the count of terminateDirectChildrenNamed(). The kernel cuts a program's comm to 15
        // characters, so a longer name matches nothing.
        if (ppid != parent || state == 'Z' || !equalsIgnoringCase(comm, name)) continue;
        found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return found;
}

int terminateDirectChildrenNamed(const std::string& name) {
    int count = 0;
    for (pid_t pid : directChildrenNamed(::getpid(), name)) {
        if (::kill(pid, SIGKILL) == 0) ++count;
    }
    return count;
}

}  // namespace telvor
