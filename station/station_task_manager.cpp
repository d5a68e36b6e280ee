// The board task manager in a window of its own: the station's executable started again with the board's
// arguments, one process per board uuid, or the floating panel inside the station window when it cannot start.
#include "station/station_controller.h"

#include "core/child_process.h"
#include "task_manager/board_task_manager_args.h"

#include <QFileInfo>

namespace telvor {

bool StationController::taskManagerOpen() const {
    if (!r_.dvbDevice) return false;
    const std::string& uuid = r_.dvbDevice->uuid();
    return r_.taskManagerProcesses.count(uuid) != 0 ||
           (r_.taskManagerPanelDevice && r_.taskManagerPanelDevice->uuid() == uuid);
}

void StationController::openBoardTaskManager(const DvbDevice& device) {
    const std::string uuid = device.uuid();
    if (auto found = r_.taskManagerProcesses.find(uuid); found != r_.taskManagerProcesses.end()) {
        const std::shared_ptr<ChildProcess> process = found->second;
        setState([&] { r_.taskManagerProcesses.erase(found); });
        if (process->isRunning()) process->terminate();
        return;
    }
    if (r_.taskManagerPanelDevice && r_.taskManagerPanelDevice->uuid() == uuid) {
        closeTaskManagerPanel();
        return;
    }
    spawn(launchTaskManagerWindow(device), "task manager window");
}

void StationController::closeTaskManagerPanel() {
    setState([&] { r_.taskManagerPanelDevice.reset(); });
}

QCoro::Task<> StationController::launchTaskManagerWindow(DvbDevice device) {
    const LifetimeWatch live = lifetime_.watch();
    const std::string uuid = device.uuid();
    try {
        const QString program = options_.executablePath();
        ChildProcessOptions childOptions;
        childOptions.workingDirectory = QFileInfo(program).absolutePath();
        auto process = std::make_shared<ChildProcess>(childOptions);
        // Its output lines are read as they come and dropped, so it never blocks on a full pipe.
        QStringList arguments;
        for (const std::string& argument : boardTaskManagerArgs(device)) arguments << QString::fromStdString(argument);
        co_await process->start(program, arguments);
        if (!live || r_.shuttingDown) {
            process->terminate();
            co_return;
        }
        setState([&] { r_.taskManagerProcesses[uuid] = process; });
        // When it ends, whatever its exit code: its entry goes, unless a newer process replaced it.
        const SharedResult<ProcessExit> exited = process->exited();
        std::weak_ptr<ChildProcess> weak = process;
        process.reset();
        try {
            co_await exited;
        } catch (...) {}
        if (!live || r_.shuttingDown) co_return;
        const auto found = r_.taskManagerProcesses.find(uuid);
        const std::shared_ptr<ChildProcess> ended = weak.lock();
        if (found != r_.taskManagerProcesses.end() && ended && found->second == ended) {
            setState([&] { r_.taskManagerProcesses.erase(found); });
        }
    } catch (...) {
        if (!live || r_.shuttingDown) co_return;
        setState([&] { r_.taskManagerPanelDevice = device; });
    }
}

}  // namespace telvor
