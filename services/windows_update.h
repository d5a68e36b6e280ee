// Self-update of an installer edition: download the release's installer into a private staging folder,
// check its size and SHA-256, and hand over to a generated update script that outlives the station. The
// script waits for the station to exit, checks the digest again, installs silently and restarts it.
#pragma once

#include "core/environment.h"
#include "core/child_process.h"
#include "services/app_version.h"
#include "services/online_client.h"

#include <QProcessEnvironment>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace telvor {

// The per-user programs folder of an installer edition: $XDG_DATA_HOME/Programs/TELVOR (XDG_DATA_HOME
// defaults to ~/.local/share). Empty when neither variable is set.
QString installerEditionFolder(const QProcessEnvironment& environment = stationEnvironment());

// True when `executable` runs from the installer-edition folder (compared canonically and case-sensitively)
// and that folder holds the uninstaller "unins000".
bool supportsWindowsInstallUpdate(const QString& executable,
                                  const QProcessEnvironment& environment = stationEnvironment());
// The same for the running program; evaluated at each call.
bool supportsWindowsInstallUpdate();

using UpdateProgress = std::function<void(std::int64_t received, std::int64_t expected)>;

struct WindowsUpdateDownloadOptions {
    HttpClientFactory clientFactory;  // empty: a plain client
    QString stagingRoot;              // empty: the system temporary folder
    std::chrono::milliseconds timeout{600000};
    std::chrono::milliseconds connectTimeout{15000};
    // Cancelling aborts the transfer; the download then fails and leaves nothing behind.
    CancelToken cancel;
};

// Downloads the installer to "<new private folder>/setup" and returns its path. On any failure the
// folder is deleted with everything in it before the error is raised.
QCoro::Task<QString> downloadWindowsUpdate(WindowsUpdateAsset asset, UpdateProgress onProgress,
                                           WindowsUpdateDownloadOptions options);

// The lowercase hexadecimal SHA-256 of a file, read in slices that let the event loop run between them.
QCoro::Task<std::string> fileSha256(QString path);

struct WindowsUpdateLaunchOptions {
    // The station's executable; empty: the running program's.
    QString executable;
    // Whether this is an installer edition; empty: supportsWindowsInstallUpdate().
    std::function<bool()> installerEdition;
    QString shell = QStringLiteral("/bin/sh");
    // The station process the script waits for; 0: this process.
    qint64 processId = 0;
    // How long the script waits for the station's exit.
    std::chrono::seconds exitWait{60};
    // How long the station waits for the script's "READY".
    std::chrono::milliseconds readyLimit{15000};
};

// Writes "install.sh" beside the installer, starts it and returns once it printed "READY"; from then on
// the station must exit within the options' exit wait.
QCoro::Task<> launchWindowsUpdate(QString installer, WindowsUpdateAsset asset, WindowsUpdateLaunchOptions options);
QCoro::Task<> launchWindowsUpdate(QString installer, WindowsUpdateAsset asset);

// Starts the update script with `shell` in a session of its own, with its standard input closed.
QCoro::Task<ChildProcessPtr> startWindowsUpdateHelper(QString script, QString shell);

// The update script's text. `processStart` is the station's start time (field 22 of /proc/PID/stat), so a
// reused process id is not taken for the station.
std::string windowsUpdateScript(const QString& executable, const std::string& digest, const QString& installer,
                                qint64 processId, const std::string& processStart,
                                std::chrono::seconds exitWait = std::chrono::seconds(60));

// `text` as one POSIX single-quoted word: wrapped in "'", each "'" inside written as '\''.
std::string shellQuote(std::string_view text);

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot); empty when unreadable.
std::string processStartTime(qint64 processId);

}  // namespace telvor
