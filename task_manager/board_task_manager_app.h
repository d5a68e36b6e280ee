// The root of the task-manager mode: the station theme for the whole process and one page holding the
// board's task-manager screen. Its Close ends the whole process at once with exit code 0, through the host's
// exit request: the feed and the window are not closed first.
#pragma once

#include "dvb/dvb_device.h"

#include <QString>

#include <functional>

class QWidget;

namespace telvor {

class BoardTaskManager;

// What the application needs from the host in this mode.
struct BoardTaskManagerHost {
    std::function<void(QWidget* content)> setContent;  // the window's whole area
    std::function<void(int exitCode)> requestExit;     // ends the process; does not return
};

class BoardTaskManagerApp {
public:
    explicit BoardTaskManagerApp(DvbDevice device) : device_(std::move(device)) {}

    const DvbDevice& device() const { return device_; }
    // "Board Task Manager — " and the board's name. Shown in the screen's header; the window keeps the
    // host's title.
    QString title() const;
    // Applies the theme, builds the page and hands it to the host. Returns the page (the host's window owns it).
    QWidget* run(const BoardTaskManagerHost& host) const;

private:
    DvbDevice device_;
};

}  // namespace telvor
