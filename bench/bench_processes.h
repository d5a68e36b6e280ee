// What the benchmark programs share around the code they measure: this process's and a child's CPU time, helper
// processes started with their standard streams on /dev/null (so none of their output is this process's
// work), and an event loop that sleeps between events.
#pragma once

#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace telvor::bench {

inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) a child has used so far, from /proc.
inline double childCpuSeconds(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(content.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) return 0;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// CPU seconds (user + system) each thread of a process has used so far, by thread name: what the station's
// own threads, the player's ("mpv/...") and the software GL rasteriser's ("llvmpipe-N") used apart.
inline std::map<std::string, double> threadCpuSeconds(qint64 pid) {
    std::map<std::string, double> seconds;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const double ticks = double(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "stat");
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = content.find('(');
        const auto close = content.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(content.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) fields.push_back(field);
        if (fields.size() < 13) continue;
        seconds[content.substr(open + 1, close - open - 1)] += (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }
    return seconds;
}

// A helper process with its standard streams on /dev/null; 0 when it could not be started.
inline pid_t startQuiet(const QString& program, const QStringList& arguments) {
    std::vector<std::string> storage{program.toStdString()};
    for (const auto& a : arguments) storage.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Signals every helper, then reaps them all.
inline void stopAll(std::vector<pid_t>& children, int signal = SIGTERM) {
    for (pid_t pid : children) {
        if (pid > 0) ::kill(pid, signal);
    }
    for (pid_t pid : children) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    children.clear();
}

// Runs the event loop for a while, sleeping between events: the helpers of the tests poll, and their
// polling would be counted as the measured code's cost.
inline void runFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace telvor::bench
