/*
 * Fetches a release installer into a private folder, checks it against the asset's size and
 * SHA-256, and hands it to a detached shell script that installs it once the station has exited.
 * downloadWindowsUpdate returns the path of the stored installer; launchWindowsUpdate writes
 * install.sh beside it, starts it and waits for its READY line. The digest is checked after the
 * download and again by the script just before the installer runs, because the file lies on disk
 * in between. Until READY, failures reach the caller as exceptions; afterwards the script reports
 * them in log files in the same folder.
 */
#include "services/windows_update.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/operator_texts.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

#include <regex>

#include <csignal>
#include <unistd.h>

namespace telvor {

namespace {

const char* const editionSubfolder = "Programs/TELVOR";
// 1 MiB per read, so an installer of 512 MiB gives the event loop 512 turns while it is hashed.
const std::int64_t hashSlice = 1 << 20;

// canonicalFilePath resolves symbolic links but is empty for a path that does not exist; the
// cleaned absolute path then stands in, so callers can still compare and quote the result.
QString canonical(const QString& path) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : resolved;
}

// Upper-case digits are refused because the digest is later compared as plain text with the
// lower-case output of toHex and of sha256sum.
bool isLowerHex64(const std::string& text) {
    static const std::regex pattern("^[0-9a-f]{64}$");
    return std::regex_match(text, pattern);
}

// The download re-checks what the manifest parser checked: the asset may have come from anywhere.
void checkAsset(const WindowsUpdateAsset& asset) {
    const QUrl& url = asset.url;
    // port() is -1 only when the address names no port, so even an explicit ":443" is refused. The
    // host is compared without regard to case.
    const bool urlOk = url.isValid() && url.scheme() == QStringLiteral("https") &&
                       url.host().toLower() == QString::fromStdString(updateServerHost()).toLower() &&
                       url.userInfo().isEmpty() && url.port() == -1;
    if (!urlOk || asset.size < 1 || asset.size > WindowsUpdateAsset::maxInstallerSize || !isLowerHex64(asset.sha256)) {
        throw FormatError("Windows installer metadata is invalid.");
    }
}

std::string quote(const QString& text) { return shellQuote(text.toStdString()); }

}  // namespace

// ---- installer edition -----------------------------------------------------------------------------

QString installerEditionFolder(const QProcessEnvironment& environment) {
    // An unset and an empty variable are treated alike. With only HOME=/home/op the result is
    // /home/op/.local/share/Programs/TELVOR; with neither variable set it is empty, which
    // supportsWindowsInstallUpdate takes as "not an installer edition".
    QString dataHome = environment.value(QStringLiteral("XDG_DATA_HOME"));
    if (dataHome.isEmpty()) {
        const QString home = environment.value(QStringLiteral("HOME"));
        if (home.isEmpty()) return {};
        dataHome = home + QStringLiteral("/.local/share");
    }
    return dataHome + QLatin1Char('/') + QLatin1String(editionSubfolder);
}

bool supportsWindowsInstallUpdate(const QString& executable, const QProcessEnvironment& environment) {
    const QString folder = installerEditionFolder(environment);
    if (folder.isEmpty() || executable.isEmpty()) return false;
    // Both sides have their links resolved, so starting the station through a symbolic link still
    // counts. The executable must lie directly in the folder; one in a subfolder does not match.
    if (QFileInfo(canonical(executable)).path() != canonical(folder)) return false;
    return QFileInfo::exists(folder + QStringLiteral("/unins000"));
}

bool supportsWindowsInstallUpdate() { return supportsWindowsInstallUpdate(QCoreApplication::applicationFilePath()); }

// ---- download --------------------------------------------------------------------------------------

QCoro::Task<std::string> fileSha256(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(operator_text::installerReadFailedPrefix + file.errorString().toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (true) {
        const QByteArray slice = file.read(hashSlice);
        if (slice.isEmpty()) break;
        hash.addData(slice);
        // Up to 512 MiB: let the window repaint and other work run between slices.
        co_await sleepFor(std::chrono::milliseconds(0));
    }
    // read() returns an empty slice at the end of the file and on an error alike. Without this
    // check a failed read would pass off the digest of a part of the file as that of the whole.
    if (file.error() != QFile::NoError)
        throw StateError(operator_text::installerReadFailedPrefix + file.errorString().toStdString());
    co_return hash.result().toHex().toStdString();
}

// The staging folder belongs to this coroutine until the digest has matched; only then does it
// pass to the caller along with the returned path. On failure the folder is deleted before the
// exception leaves.
QCoro::Task<QString> downloadWindowsUpdate(WindowsUpdateAsset asset, UpdateProgress onProgress,
                                           WindowsUpdateDownloadOptions options) {
    checkAsset(asset);

    const QString root = options.stagingRoot.isEmpty() ? QDir::tempPath() : options.stagingRoot;
    // mkdtemp: the folder is private (0700) from its creation.
    auto staging = std::make_unique<QTemporaryDir>(root + QStringLiteral("/telvor-update-XXXXXX"));
    if (!staging->isValid())
        throw StateError("Could not create the update folder: " + staging->errorString().toStdString());
    const QString target = staging->filePath(QStringLiteral("setup"));

    HttpLimits limits;
    // Only connecting has a limit of its own here; the single timer below bounds the transfer as a
    // whole, however slowly head and body arrive.
    limits.connect = options.connectTimeout;
    limits.head = std::nullopt;
    limits.body = std::nullopt;
    limits.maxBodyBytes = std::nullopt;  // the size check below stops the body itself
    if (!options.clientFactory) options.clientFactory = defaultHttpClientFactory();
    std::unique_ptr<HttpClient> client = options.clientFactory(limits);

    // A timeout and a cancel both just close the client, so this flag is what tells them apart
    // afterwards.
    auto timedOut = std::make_shared<bool>(false);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [timedOut, raw = client.get()] {
        *timedOut = true;
        raw->close();
    });
    timer.start(options.timeout);
    const int cancelId = options.cancel.onCancel([raw = client.get()] { raw->close(); });

    QFile file(target);
    std::exception_ptr failure;
    try {
        if (!file.open(QIODevice::WriteOnly)) {
            throw StateError(operator_text::installerWriteFailedPrefix + file.errorString().toStdString());
        }
        int status = 0;
        std::optional<std::int64_t> declared;
        std::int64_t total = 0;
        std::exception_ptr bodyError;

        HttpClientRequest request;
        request.url = asset.url;
        request.freshConnection = true;
        request.onHead = [&](int code, const QList<HttpHeader>& headers) {
            status = code;
            for (const HttpHeader& h : headers) {
                // Header names are case-insensitive. A length that does not parse leaves
                // `declared` empty, and then only the counted bytes are held against the release
                // size.
                if (h.name.compare("content-length", Qt::CaseInsensitive) == 0) {
                    bool ok = false;
                    const qlonglong n = h.value.trimmed().toLongLong(&ok);
                    if (ok) declared = n;
                }
            }
        };
        request.onBodyPiece = [&](const QByteArray& piece) {
            // Nothing of a refused answer reaches the disk.
            if (status != 200 || (declared && *declared != asset.size)) return false;
            // Checked before writing, so the file never grows past the release size: with a size
            // of 1000 and 900 bytes stored, a piece of 200 is refused whole.
            if (total + piece.size() > asset.size) {
                bodyError = std::make_exception_ptr(FormatError("Installer download exceeds the release size."));
                return false;
            }
            total += piece.size();
            // QFile buffers its writes; the flush makes an error such as a full disk show up at
            // this piece and not later.
            if (file.write(piece) != piece.size() || !file.flush()) {
                bodyError = std::make_exception_ptr(
                    StateError(operator_text::installerWriteFailedPrefix + file.errorString().toStdString()));
                return false;
            }
            if (onProgress) onProgress(total, asset.size);
            return true;
        };

        // The two callbacks hold references to locals of this coroutine, which stay alive while it
        // is suspended here.
        const HttpClientResponse response = co_await client->send(std::move(request));
        // The piece handler stops on a wrong status or declared length without setting bodyError,
        // so those two cases are told apart here first.
        if (response.status != 200) {
            throw HttpError(HttpFailure::status,
                            "Installer download returned HTTP " + std::to_string(response.status) + ".",
                            response.status);
        }
        if (declared && *declared != asset.size)
            throw FormatError("Installer download size does not match the release.");
        if (bodyError) std::rethrow_exception(bodyError);
        file.close();
        // Too many bytes were already refused piece by piece, so this catches a body that ended
        // early.
        if (total != asset.size) throw FormatError("Installer download was incomplete.");
        // The digest is taken from the file read back from disk, so it covers what was stored and
        // not just what was received.
        const std::string digest = co_await fileSha256(target);
        if (digest != asset.sha256) throw FormatError("Installer integrity check failed. Nothing was installed.");
        // The timer keeps running while the file is hashed. If it fires then, the transfer is
        // already over and the flag is the only sign of it.
        if (*timedOut) throw HttpError(HttpFailure::timeout, "Installer download timed out.");
    } catch (...) {
        failure = std::current_exception();
    }
    timer.stop();
    // The callback holds a raw pointer to the client, which dies with this coroutine; left
    // registered, a later cancel would call through a dangling pointer.
    options.cancel.removeCallback(cancelId);
    client->close();
    if (failure) {
        // When the timer closes the client, the failure may arrive as some other error; it is
        // replaced so that the caller sees a timeout. After a cancel the original error is kept.
        if (*timedOut)
            failure = std::make_exception_ptr(HttpError(HttpFailure::timeout, "Installer download timed out."));
        file.close();
        staging.reset();  // removes the folder and everything in it
        std::rethrow_exception(failure);
    }
    // The update script deletes the installer and itself later; the folder stays.
    staging->setAutoRemove(false);
    co_return target;
}

// ---- hand-over -------------------------------------------------------------------------------------

std::string shellQuote(std::string_view text) {
    // Inside single quotes the shell takes every character literally except the quote itself,
    // which has to close the string, appear escaped and open it again: it's becomes 'it'\''s'.
    // Empty text gives '', still one argument.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string processStartTime(qint64 processId) {
    // Process id and start time together identify one process, since an id can be reused after an
    // exit. Empty when the process is gone or its line cannot be parsed; the script then fails to
    // recognise the station and ends without READY.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and ")"; the fields after the last ")" are plain numbers.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    return fields.size() > 19 ? fields[19].toStdString() : std::string();
}

// Builds the text only; nothing is written or run here. The values go into quoted shell
// assignments at the top and the fixed body refers to them by variable, so blanks or quotes in a
// path cannot change the commands.
std::string windowsUpdateScript(const QString& executable, const std::string& digest, const QString& installer,
                                qint64 processId, const std::string& processStart, std::chrono::seconds exitWait) {
    const QString folder = QFileInfo(executable).path();
    std::string s;
    s += "#!/bin/sh\n";
    s += "# TELVOR update: waits for the station to exit, checks the installer again, installs it and restarts\n";
    s += "# the station. Started in a session of its own so that it outlives the station.\n";
    // The station's exit closes the pipes the script was started with; ignoring these signals
    // keeps that from ending the update halfway.
    s += "trap '' HUP PIPE\n";
    // station_alive splits the stat line by expanding it unquoted; with globbing on, a field could
    // be replaced by file names.
    s += "set -f\n";
    s += "exe=" + quote(executable) + "\n";
    s += "folder=" + quote(folder) + "\n";
    s += "expected=" + shellQuote(digest) + "\n";
    s += "installer=" + quote(installer) + "\n";
    s += "station_pid=" + std::to_string(processId) + "\n";
    s += "station_start=" + shellQuote(processStart) + "\n";
    // Counted in centiseconds because /proc/uptime has two decimals: a wait of 60 s becomes 6000.
    s += "exit_wait_cs=" + std::to_string(exitWait.count() * 100) + "\n";
    s += "case $0 in */*) dir=${0%/*} ;; *) dir=. ;; esac\n";
    s += "log=\"$dir/install.log\"\n";
    s += "error_log=\"$dir/install-error.log\"\n";
    // Set to 1 only between the station's exit and a successful install. Earlier, a restart would
    // start a second station beside the running one; later, run_update has already tried the
    // restart itself.
    s += "should_restart=0\n";
    s += "failure=\n";
    // uptime_cs strips a leading zero because shell arithmetic reads 08 and 09 as invalid octal:
    // 12.07 gives 12 * 100 + 7 = 1207. In station_alive everything up to the last ") " is cut off,
    // so $1 is the state and ${20} is field 22, the same field that processStartTime returns.
    // Either outcome ends with the installer and the script deleted, while the logs stay.
    s += R"SH(
log_line() {
  printf '%s\n' "$1" >>"$log"
}

# Centiseconds since boot: a clock that neither jumps with the wall clock nor slows down with a busy machine.
uptime_cs() {
  read -r up _ </proc/uptime
  whole=${up%.*}
  fraction=${up#*.}
  echo $((whole * 100 + ${fraction#0}))
}

# A zombie counts as gone, and a process id taken over by another program does not count as the station.
station_alive() {
  stat_line=$(cat "/proc/$station_pid/stat" 2>/dev/null) || return 1
  set -- ${stat_line##*) }
  case $1 in Z|X|x) return 1 ;; esac
  [ "${20}" = "$station_start" ]
}

restart_telvor() {
  if [ ! -x "$exe" ]; then
    restart_error="$exe is not executable."
    return 1
  fi
  (cd "$folder" && exec setsid "$exe" </dev/null >/dev/null 2>&1) &
  log_line 'TELVOR restart requested.'
}

notify_failure() {
  if command -v notify-send >/dev/null 2>&1; then
    notify-send 'TELVOR update failed' "$1" >/dev/null 2>&1
  fi
}

run_update() {
  if ! station_alive; then
    failure="Cannot find a process with the process identifier $station_pid."
    return 1
  fi
  printf 'READY\n'
  # From here on the station may exit at any time: nothing may write to its pipes any more.
  exec >>"$log" 2>&1 </dev/null
  log_line 'Waiting for TELVOR to exit.'
  deadline=$(($(uptime_cs) + exit_wait_cs))
  while station_alive; do
    if [ "$(uptime_cs)" -ge "$deadline" ]; then
      failure='TELVOR did not close. The update was not installed.'
      return 1
    fi
    sleep 0.1
  done
  should_restart=1
  # Hashing standard input: a file name holding "\" or a line feed would change sha256sum's output.
  actual=$(sha256sum <"$installer" 2>/dev/null) || actual=
  actual=${actual%% *}
  if [ "$actual" != "$expected" ]; then
    failure='Installer integrity check failed. Nothing was installed.'
    return 1
  fi
  log_line 'Installer verified; starting installation.'
  # Executable only once its digest is known to be right.
  if ! chmod 700 "$installer"; then
    failure='The installer could not be started.'
    return 1
  fi
  "$installer" /SILENT /SUPPRESSMSGBOXES /NORESTART "/DIR=$folder" /UPDATETELVOR=1
  code=$?
  log_line "Installer exit code: $code."
  if [ "$code" -ne 0 ] && [ "$code" -ne 2 ]; then
    failure="The Windows installer failed (exit code $code)."
    return 1
  fi
  should_restart=0
  if ! restart_telvor; then
    failure="Could not restart TELVOR: $restart_error"
    return 1
  fi
  return 0
}

status=0
if ! run_update; then
  status=1
  printf '%s\n' "$failure" >"$error_log"
  if [ "$should_restart" = 1 ]; then
    if ! restart_telvor; then
      printf 'Could not restart TELVOR: %s\n' "$restart_error" >>"$error_log"
    fi
  fi
  notify_failure "$failure"
fi
rm -f -- "$installer"
rm -f -- "$0"
exit $status
)SH";
    return s;
}

// The script is passed to the shell as an argument. An exception from start() goes through to
// launchWindowsUpdate, which removes the script.
QCoro::Task<ChildProcessPtr> startWindowsUpdateHelper(QString script, QString shell) {
    ChildProcessOptions options;
    options.outlivesStation = true;
    auto helper = std::make_unique<ChildProcess>(options);
    QStringList arguments;
    arguments << script;
    co_await helper->start(shell, arguments);
    helper->closeStdin();
    co_return helper;
}

QCoro::Task<> launchWindowsUpdate(QString installer, WindowsUpdateAsset asset) {
    co_await launchWindowsUpdate(std::move(installer), std::move(asset), WindowsUpdateLaunchOptions());
}

// Returns as soon as the helper has answered READY, with nothing installed yet. The station must
// then exit within exitWait, or the script gives up without installing. When this throws, it has
// removed a script it had finished writing but does not delete the installer itself.
QCoro::Task<> launchWindowsUpdate(QString installer, WindowsUpdateAsset asset, WindowsUpdateLaunchOptions options) {
    const bool edition = options.installerEdition ? options.installerEdition() : supportsWindowsInstallUpdate();
    if (!edition) throw StateError("Automatic installation requires the Windows installer edition.");
    if (!QFileInfo(options.shell).isExecutable()) throw StateError("Windows system directory is unavailable.");

    // The script uses the folder of this path as its install target and restarts this very file,
    // so links are resolved first.
    const QString executable =
        canonical(options.executable.isEmpty() ? QCoreApplication::applicationFilePath() : options.executable);
    const qint64 pid = options.processId > 0 ? options.processId : static_cast<qint64>(::getpid());
    const QString script = QFileInfo(installer).path() + QStringLiteral("/install.sh");
    {
        // QSaveFile puts the script in place only on commit, so a failed write leaves no partial
        // install.sh behind.
        QSaveFile file(script);
        const std::string text = windowsUpdateScript(executable, asset.sha256, canonical(installer), pid,
                                                     processStartTime(pid), options.exitWait);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
            !file.commit()) {
            throw StateError("Could not write the update script: " + file.errorString().toStdString());
        }
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    ChildProcessPtr helper;
    try {
        helper = co_await startWindowsUpdateHelper(script, options.shell);
    } catch (...) {
        QFile::remove(script);
        throw;
    }

    // The first line decides; the rest of the output is read and dropped.
    auto first = std::make_shared<SharedPromise<std::optional<QByteArray>>>();
    QObject::connect(helper.get(), &ChildProcess::stdoutLine, helper.get(),
                     [first](const QByteArray& line) { first->resolve(line); });
    // A helper that ends without printing a line fails the launch at once, without waiting for
    // readyLimit to run out.
    QObject::connect(helper.get(), &ChildProcess::finished, helper.get(),
                     [first](ProcessExit) { first->resolve(std::nullopt); });

    std::exception_ptr failure;
    try {
        // The outer optional is empty when the time ran out, the inner one when the helper
        // finished without a line.
        const std::optional<std::optional<QByteArray>> line = co_await withTimeout(first->result(), options.readyLimit);
        if (!line) throw ProcessTimeoutError("The Windows installer helper did not answer in time.");
        const bool ready =
            *line && isStrictUtf8(std::string_view((*line)->constData(), (*line)->size())) && **line == "READY";
        if (!ready) throw StateError("The Windows installer helper did not start.");
    } catch (...) {
        // Kept for later because the cleanup has to await the helper's exit, and C++ does not
        // allow co_await inside a catch handler.
        failure = std::current_exception();
    }
    if (failure) {
        // The helper leads a session of its own: end whatever it started too.
        if (const qint64 group = helper->processId(); group > 0) ::kill(static_cast<pid_t>(-group), SIGKILL);
        helper->kill();
        // The script is removed only after the helper has ended, so no running shell is still
        // reading it.
        co_await helper->exited();
        QFile::remove(script);
        std::rethrow_exception(failure);
    }
    // Destroying the handle leaves the helper running: it outlives the station.
    co_return;
}

}  // namespace telvor
