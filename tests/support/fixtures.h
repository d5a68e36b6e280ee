// Where the test fixtures' programs are built.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QString>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace telvor::testing {

// The build tree: TELVOR_BUILD_DIR when set, else the folder above the program that holds CMake's cache
// (build/tests/<folder>/test_..., build/bench/bench_...).
inline QString buildDirectory() {
    const char* build = std::getenv("TELVOR_BUILD_DIR");
    if (build && *build) return QString::fromLocal8Bit(build);
    QDir dir(QCoreApplication::applicationDirPath());
    while (!dir.exists(QStringLiteral("CMakeCache.txt")) && dir.cdUp()) {}
    return dir.exists(QStringLiteral("CMakeCache.txt"))
               ? dir.absolutePath()
               : QDir(QCoreApplication::applicationDirPath() + "/../..").absolutePath();
}

// The executable `name` of the fixture folder tests/fixtures/`folder`, in the build tree.
inline QString fixtureProgram(const QString& folder, const QString& name) {
    return buildDirectory() + "/tests/fixtures/" + folder + "/" + name;
}

// Where a test keeps what a person may want to look at afterwards (screenshots, rendered charts):
// <build>/artefacts/<name>; the folder is made on the way.
inline QString artefactPath(const QString& name) {
    const QString folder = buildDirectory() + "/artefacts";
    QDir().mkpath(folder);
    return folder + "/" + name;
}

// The processes whose parent is `pid`.
inline std::vector<qint64> childrenOf(qint64 pid) {
    std::vector<qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 child = entry.toLongLong(&number);
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString content = QString::fromUtf8(stat.readAll());
        const QStringList rest = content.mid(content.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == pid) children.push_back(child);
    }
    return children;
}

// True when no live process has this pid: gone, or a zombie that nobody has reaped yet.
inline bool processGone(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// True while this process has a child: running, or ended and not yet reaped.
inline bool hasChildProcesses() {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        const std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
        const auto close = content.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(content.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) return true;
    }
    return false;
}

}  // namespace telvor::testing
