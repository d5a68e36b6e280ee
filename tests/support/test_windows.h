// The test_windows fixture program: windows with known titles, colours and kinds on the display of
// DISPLAY, and a person's mouse and keyboard on command.
#pragma once

#include "support/fixtures.h"
#include "platform/x11_windows.h"
#include "support/qt_test_helpers.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

namespace telvor::testing {

class TestWindows {
public:
    // Window layouts as the program takes them: "title|RRGGBB|WxH|X,Y|flags".
    explicit TestWindows(const QStringList& layouts) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                lines_ << line;
                const QStringList words = line.split(' ');
                if (words.size() == 3 && words[0] == "window") ids_[words[1].toInt()] = words[2].toLongLong();
            }
        });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(fixtureProgram("test_windows", "test_windows"), layouts);
        ready_ = process_.waitForStarted(10000) && waitFor("ready", std::chrono::seconds(30)) &&
                 waitUntil([this] { return allManaged(); }, std::chrono::seconds(30));
        // Let the manager finish drawing its frames.
        spinFor(std::chrono::milliseconds(200));
    }
    ~TestWindows() {
        command("quit");
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    bool ready() const { return ready_; }
    qint64 id(int index) const { return ids_.count(index) ? ids_.at(index) : 0; }
    qint64 pid() const { return process_.processId(); }
    void command(const QString& text) {
        process_.write((text + "\n").toUtf8());
        process_.waitForBytesWritten(1000);
    }
    bool waitFor(const QString& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return waitUntil([&] { return lines_.contains(line); }, limit);
    }
    void forget(const QString& line) { lines_.removeAll(line); }
    // A left-button click held long enough for a 40 ms poll to see it.
    void click(int x, int y) {
        command(QStringLiteral("press %1 %2").arg(x).arg(y));
        spinFor(std::chrono::milliseconds(200));
        command("release");
    }

private:
    // Every window is on the manager's client list once it has taken it in (iconic ones included).
    bool allManaged() const {
        std::set<x11::WindowId> listed;
        try {
            for (const x11::ClientWindow& window : x11::clientWindows()) listed.insert(window.id);
        } catch (const x11::DisplayError&) {
            return false;
        }
        for (const auto& [index, id] : ids_) {
            if (!listed.count(x11::WindowId(id))) return false;
        }
        return !ids_.empty();
    }

    QProcess process_;
    QStringList lines_;
    std::map<int, qint64> ids_;
    bool ready_ = false;
};

}  // namespace telvor::testing
