// The host executable: picks the program mode, creates the one QApplication, the data folder, the crash
// reporter and the main window, which loads data/app.so beside the executable.
#include "host/dravel_window.h"
#include "host/program_mode.h"
#include "platform/app_identity.h"
#include "platform/crash_handler.h"
#include "platform/native_log.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// The runtime's pure-virtual-call hook, exported so that app.so binds to it too. Records the crash, then
// aborts as the runtime's own hook would (the abort hook then finds the crash already recorded).
extern "C" __attribute__((visibility("default"), noreturn)) void __cxa_pure_virtual() {
    static const char line[] = "pure virtual method called\n";
    (void)::write(2, line, sizeof line - 1);
    telvor::recordPureVirtualCall();
    std::abort();
}

namespace {

std::chrono::milliseconds durationFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end || ms <= 0 || ms > 3600 * 1000) return fallback;
    return std::chrono::milliseconds(ms);
}

bool displayAvailable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = connection && !xcb_connection_has_error(connection);
    if (connection) xcb_disconnect(connection);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace telvor;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const ProgramMode mode = programModeFor(arguments);
    if (mode == ProgramMode::boardTaskManager && !hasBoardArguments(arguments)) {
        // A task manager without a board would only be a half station in the wrong window.
        hostDebugOutput("--board-task-manager needs --board-uuid= and an http --board-api= address.");
        return 1;
    }

    // Window sharing works on X11: the host runs on xcb unless told otherwise.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform = std::getenv("QT_QPA_PLATFORM");
    if (std::strncmp(platform, "xcb", 3) == 0 && !displayAvailable()) {
        hostDebugOutput("No X11 display to open the window on.");
        return 1;
    }

    applyApplicationIdentity();
    // Qt's own options are not taken from the command line: the application receives the arguments untouched.
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);

    if (mode == ProgramMode::station) {
        const QString folder = applicationDataFolder();
        if (!folder.isEmpty()) {
            // The logs, crash records and diagnostics in it are for this account only.
            if (QDir().mkpath(folder)) {
                QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            }
            setNativeDataFolder(QFile::encodeName(folder).constData());
        }
        installCrashReporter();
    }

    DravelWindowOptions options;
    options.mode = mode;
    options.arguments = arguments;
    // Tests point the host at a fixture library; the station always runs data/app.so beside the executable.
    const char* library = std::getenv("TELVOR_APP_LIBRARY");
    options.libraryPath = library && *library
                              ? QFile::decodeName(library)
                              : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
    options.closeFallback = durationFromEnvironment("TELVOR_HOST_CLOSE_FALLBACK_MS", options.closeFallback);
    options.shutdownLimit = durationFromEnvironment("TELVOR_HOST_SHUTDOWN_LIMIT_MS", options.shutdownLimit);

    auto* window = new DravelWindow(std::move(options));
    if (!window->create()) {
        delete window;
        return 1;
    }
    QApplication::exec();
    if (mode == ProgramMode::station) writeNativeLine("[native] native: process exiting normally");
    delete window;
    return 0;
}
