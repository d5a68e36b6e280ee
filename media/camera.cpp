/*
 * Lists cameras and microphones, chooses capture modes, takes a small still picture through FFmpeg
 * and reads the chroma layout of a JPEG. Cameras come straight from listCameras and
 * listCameraModes, while microphones come from a sound source listing that FFmpeg prints. The text
 * parsers turn DirectShow listings into the same device and mode types. Modes then go one of two
 * ways: selectDshowMode ranks them and works through a list of preferences, and smallestDshowMode
 * finds a cheap one for cameraSnapshot, which remembers it by camera id for the life of the
 * process.
 */
#include "media/camera.h"

#include "core/process_state.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace telvor {
namespace {

constexpr qint64 fullHdArea = 1920 * 1080;
// A snapshot is one small JPEG; anything near this is not one.
constexpr qsizetype maxSnapshotBytes = 8 * 1024 * 1024;

// One device line of a listing; the alternative name arrives on a later line and is filled in
// then.
struct RawEntry {
    QString name;
    QString kind;
    std::optional<QString> alternative;
};

// Two devices named "Cam" with alternative names A and B become ids A and B, labelled "Cam (1)"
// and "Cam (2)". A name that occurs once serves as both id and label.
std::vector<CaptureDevice> buildDeviceList(const std::vector<RawEntry>& entries, const QString& kind) {
    QHash<QString, int> count;
    for (const auto& entry : entries) {
        if (entry.kind == kind) ++count[entry.name];
    }
    std::vector<CaptureDevice> devices;
    QHash<QString, int> numbered;
    for (const auto& entry : entries) {
        if (entry.kind != kind) continue;
        if (count.value(entry.name) == 1 || !entry.alternative) {
            // Devices of the same name without an alternative would share one id, so only the
            // first is listed.
            const bool known =
                std::any_of(devices.begin(), devices.end(), [&](const CaptureDevice& d) { return d.id == entry.name; });
            if (!known) devices.push_back({entry.name, entry.name});
            continue;
        }
        const int n = ++numbered[entry.name];
        devices.push_back({*entry.alternative, QStringLiteral("%1 (%2)").arg(entry.name).arg(n)});
    }
    return devices;
}

// Widened before multiplying, so large dimensions cannot overflow an int.
qint64 areaOf(const DshowMode& mode) { return qint64(mode.width) * qint64(mode.height); }
bool isMjpeg(const DshowMode& mode) { return mode.vcodec && *mode.vcodec == QLatin1String("mjpeg"); }

// The weights 4, 2 and 1 make an earlier test outweigh all later ones together. MJPEG at 1920x1080
// with 5 to 30 fps scores 7; MJPEG at 1280x720 with the same rates scores 5, because below full HD
// the second test favours other formats.
int rankOf(const DshowMode& mode) {
    int rank = 0;
    if (mode.minFps <= 30 && 30 <= mode.maxFps) rank += 4;
    if ((areaOf(mode) >= fullHdArea) == isMjpeg(mode)) rank += 2;
    if (mode.maxFps >= 24) rank += 1;
    return rank;
}

std::vector<DshowMode> bestFirst(std::vector<DshowMode> modes) {
    // The sort is stable, so modes equal in rank and top rate keep the order of the listing.
    // exactAt and largestAt return their first match and therefore depend on this order.
    std::stable_sort(modes.begin(), modes.end(), [](const DshowMode& a, const DshowMode& b) {
        const int ra = rankOf(a);
        const int rb = rankOf(b);
        if (ra != rb) return ra > rb;
        return a.maxFps > b.maxFps;
    });
    return modes;
}

std::optional<DshowMode> exactAt(const std::vector<DshowMode>& ordered, int width, int height, double fps) {
    for (const auto& mode : ordered) {
        if (mode.width == width && mode.height == height && mode.maxFps >= fps) return mode;
    }
    return std::nullopt;
}

std::optional<DshowMode> largestAt(const std::vector<DshowMode>& ordered, double fps) {
    // The first pass finds the largest area up to full HD, the second the best-ranked mode of that
    // area. If nothing qualifies, best stays -1, which no area equals, and the result is empty.
    qint64 best = -1;
    for (const auto& mode : ordered) {
        if (areaOf(mode) <= fullHdArea && mode.maxFps >= fps) best = std::max(best, areaOf(mode));
    }
    for (const auto& mode : ordered) {
        if (areaOf(mode) == best && mode.maxFps >= fps) return mode;
    }
    return std::nullopt;
}

bool makerPrefersFullHd(const QString& id, const QString& label) {
    // The maker's USB vendor id, as it appears in a by-id path ("usb-046d_...").
    return id.toLower().contains(QLatin1String("logi")) || label.toLower().contains(QLatin1String("logi")) ||
           id.toLower().contains(QLatin1String("usb-046d_"));
}

// The snapshot mode of every camera listed so far (an entry may hold no mode); kept for the process.
std::map<QString, std::optional<DshowMode>>& snapshotModes() {
    // Allocated once and not deleted, so the map outlives the destruction of static objects at
    // exit. The registered reset empties it but keeps the object, so the captured pointer stays
    // valid.
    static std::map<QString, std::optional<DshowMode>>* modes = [] {
        auto* made = new std::map<QString, std::optional<DshowMode>>;
        registerProcessReset([made] { made->clear(); });
        return made;
    }();
    return *modes;
}

}  // namespace

QString ffmpegExecutable() {
    // A bundled program wins only if it is an executable file; otherwise the bare name is returned
    // without checking that such a program exists.
    const QString bundled = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tools/ffmpeg"));
    const QFileInfo info(bundled);
    if (info.isFile() && info.isExecutable()) return bundled;
    return QStringLiteral("ffmpeg");
}

// ---- listings ----

DshowDevices parseDshowDevices(const QString& listing) {
    static const QRegularExpression alternativeLine(QStringLiteral(R"re(Alternative name\s+"([^"]+)")re"));
    static const QRegularExpression deviceLine(
        QStringLiteral(R"re(\]\s+"([^"]+)"(?:\s+\((video|audio|none)\))?\s*$)re"));
    std::vector<RawEntry> entries;
    QString kind;
    // The pair \r\n comes first in the pattern, so it counts as one line break and not two.
    for (const QString& line : listing.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        if (line.contains(QLatin1String("DirectShow video devices"))) {
            kind = QStringLiteral("video");
            continue;
        }
        if (line.contains(QLatin1String("DirectShow audio devices"))) {
            kind = QStringLiteral("audio");
            continue;
        }
        if (const auto alt = alternativeLine.match(line); alt.hasMatch()) {
            // Only the first alternative name is kept. A device tagged "none" is not stored, so
            // the name that follows it must not overwrite that of the device before.
            if (!entries.empty() && !entries.back().alternative) entries.back().alternative = alt.captured(1);
            continue;
        }
        if (const auto device = deviceLine.match(line); device.hasMatch()) {
            // A tag on the line itself takes precedence; an untagged device belongs to the section
            // heading last seen.
            const QString entryKind = device.hasCaptured(2) ? device.captured(2) : kind;
            if (entryKind == QLatin1String("video") || entryKind == QLatin1String("audio")) {
                entries.push_back({device.captured(1), entryKind, std::nullopt});
            }
        }
    }
    return {buildDeviceList(entries, QStringLiteral("video")), buildDeviceList(entries, QStringLiteral("audio"))};
}

std::vector<DshowMode> parseDshowModes(const QString& listing) {
    static const QRegularExpression pattern(QStringLiteral(
        R"((?:vcodec=(\S+)|pixel_format=(\S+))\s+min s=(\d+)x(\d+) fps=([\d.]+)\s+max s=(\d+)x(\d+) fps=([\d.]+))"));
    std::vector<DshowMode> modes;
    auto number = [](const QString& text) {
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (!ok) throw FormatError("Invalid frame rate in the capture mode listing: " + text.toStdString());
        return value;
    };
    auto dimension = [](const QString& text) {
        bool ok = false;
        const int value = text.toInt(&ok);
        return ok ? value : 0;
    };
    for (auto it = pattern.globalMatch(listing); it.hasNext();) {
        const auto match = it.next();
        DshowMode mode;
        if (match.hasCaptured(1))
            mode.vcodec = match.captured(1);
        else
            mode.pixelFormat = match.captured(2);
        // The size is taken from the "max" half of the line and the two rates from both halves:
        // "min s=640x480 fps=5 max s=1280x720 fps=30" gives 1280x720 with 5 to 30 fps.
        mode.width = dimension(match.captured(6));
        mode.height = dimension(match.captured(7));
        mode.minFps = number(match.captured(5));
        mode.maxFps = number(match.captured(8));
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
    }
    return modes;
}

QCoro::Task<DshowDevices> dshowDevices(std::chrono::milliseconds limit) {
    DshowDevices devices;
    // Read before the wait for FFmpeg, so the limit applies to the microphone listing alone.
    devices.video = listCameras();
    RunOptions options;
    options.limit = limit;
    // Named arguments: GCC 12 mishandles temporaries inside a co_await expression.
    const QString program = ffmpegExecutable();
    const QStringList arguments = pulseSourceListingArguments();
    const ProcessOutput output = co_await runProcess(program, arguments, options);
    QByteArray listing;
    // The parser takes the listing as one block, so the line ends are put back.
    for (const QByteArray& line : output.stdoutLines) listing.append(line).append('\n');
    devices.audio = parsePulseSources(listing);
    co_return devices;
}

QCoro::Task<std::vector<CaptureDevice>> cameraDevices() {
    // The cameras are the capture nodes themselves, read at once: only the microphones come from FFmpeg's
    // listing, which a loaded machine or a sound server slow to answer can hold up to its limit. FFmpeg is
    // what opens a camera, so a station without it still learns so here.
    const QString program = ffmpegExecutable();
    if (!programFound(program)) throw ProcessStartError(program.toStdString() + ": the program was not found.");
    co_return listCameras();
}

QCoro::Task<std::vector<CaptureDevice>> microphoneDevices() {
    const DshowDevices devices = co_await dshowDevices();
    co_return devices.audio;
}

// ---- modes ----

std::optional<DshowMode> selectDshowMode(const std::vector<DshowMode>& modes, const QString& id, const QString& label) {
    // An empty list must leave here, since the last resort below takes the front element.
    if (modes.empty()) return std::nullopt;
    const auto ordered = bestFirst(modes);
    std::vector<std::optional<DshowMode>> tries;
    if (makerPrefersFullHd(id, label)) {
        tries = {exactAt(ordered, 1920, 1080, 24), exactAt(ordered, 1280, 720, 24)};
    } else {
        tries = {exactAt(ordered, 1280, 720, 24), exactAt(ordered, 1920, 1080, 24)};
    }
    // From here on size gives way to rate: a camera with 1280x720 at 10 fps and 640x480 at 30 fps
    // gets 640x480. Only when nothing reaches 24 fps do the next two tries accept any rate.
    tries.push_back(largestAt(ordered, 24));
    tries.push_back(exactAt(ordered, 1280, 720, 0));
    tries.push_back(largestAt(ordered, 0));
    for (const auto& choice : tries) {
        if (choice) return choice;
    }
    // Reached when every mode is larger than full HD, such as a camera offering only 3840x2160;
    // the best-ranked one is taken.
    return ordered.front();
}

QCoro::Task<std::optional<DshowMode>> probeDshowMode(QString id) {
    // An exception and a camera without a mode listing look the same to the caller: no mode. Only
    // the exception is logged.
    try {
        const auto modes = listCameraModes(id);
        if (!modes) co_return std::nullopt;
        co_return selectDshowMode(modes->modes, id, modes->label);
    } catch (const std::exception& error) {
        qCDebug(lcCamera) << "mode probe failed:" << error.what();
        co_return std::nullopt;
    }
}

std::optional<DshowMode> smallestDshowMode(const std::vector<DshowMode>& modes) {
    std::optional<DshowMode> best;
    for (const auto& mode : modes) {
        // cameraSnapshot scales to a width of 320, so a narrower mode would have to be enlarged.
        // Of 160x120, raw 320x240 and MJPEG 320x240 the last is chosen, as MJPEG wins between
        // equal areas.
        if (mode.width < 320) continue;
        if (!best || areaOf(mode) < areaOf(*best) ||
            (areaOf(mode) == areaOf(*best) && isMjpeg(mode) && !isMjpeg(*best))) {
            best = mode;
        }
    }
    return best;
}

QStringList dshowCameraInput(const QString& id, const std::optional<DshowMode>& mode) { return cameraInput(id, mode); }

// ---- snapshots ----

QCoro::Task<std::optional<QByteArray>> cameraSnapshot(QString id, std::chrono::milliseconds timeout,
                                                      CancelToken cancel) {
    if (cancel.isCancelled()) co_return std::nullopt;
    std::optional<DshowMode> mode;
    auto& cache = snapshotModes();
    // An entry without a mode counts as known too, so such a camera is not queried again. When
    // listCameraModes returns nothing, no entry is made and the next snapshot asks anew.
    if (const auto known = cache.find(id); known != cache.end()) {
        mode = known->second;
    } else if (const auto modes = listCameraModes(id)) {
        mode = smallestDshowMode(modes->modes);
        cache.emplace(id, mode);
    }

    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    // Frames count from 0, so gte(n,4) drops the first four and -frames:v 1 ends after the fifth;
    // the backslash keeps the comma from separating filters. A height of -2 keeps the proportions
    // and makes the result even: 1280x720 becomes 320x180.
    arguments << dshowCameraInput(id, mode) << QStringList{QStringLiteral("-an"),
                                                           QStringLiteral("-vf"),
                                                           QStringLiteral("select='gte(n\\,4)',scale=320:-2"),
                                                           QStringLiteral("-frames:v"),
                                                           QStringLiteral("1"),
                                                           QStringLiteral("-c:v"),
                                                           QStringLiteral("mjpeg"),
                                                           QStringLiteral("-q:v"),
                                                           QStringLiteral("5"),
                                                           QStringLiteral("-f"),
                                                           QStringLiteral("image2pipe"),
                                                           QStringLiteral("pipe:1")};
    ChildProcessOptions options;
    // The output is binary JPEG data, which must not be split into lines.
    options.rawStdout = true;
    auto child = std::make_unique<ChildProcess>(options);
    // Shared with the handler below, because these locals are destroyed before the child, whose
    // signal connection still refers to them.
    auto picture = std::make_shared<QByteArray>();
    auto oversized = std::make_shared<bool>(false);
    ChildProcess* process = child.get();
    QObject::connect(process, &ChildProcess::stdoutData, process,
                     [picture, oversized, process](const QByteArray& data) {
                         if (*oversized) return;
                         // Tested before appending, so the buffer never passes the limit. Output
                         // still arriving after the kill is dropped by the flag.
                         if (picture->size() + data.size() > maxSnapshotBytes) {
                             *oversized = true;
                             picture->clear();
                             process->kill();
                             return;
                         }
                         picture->append(data);
                     });
    const QString program = ffmpegExecutable();
    try {
        co_await child->start(program, arguments);
    } catch (const std::exception& error) {
        qCDebug(lcCamera) << "snapshot could not start FFmpeg:" << error.what();
        co_return std::nullopt;
    }
    // A cancel kills the child; the wait below then ends with its exit.
    auto cancelled = std::make_shared<bool>(false);
    const int onCancel = cancel.onCancel([process, cancelled] {
        *cancelled = true;
        process->kill();
    });
    const auto exit = co_await child->waitForExit(timeout);
    // The callback holds a plain pointer to the child, so it must be gone before the child is
    // destroyed at the end of this coroutine.
    cancel.removeCallback(onCancel);
    if (!exit) {
        // The second wait gives the killed process up to 5 s to exit, and with its exit the camera
        // is free for the next user.
        child->kill();
        co_await child->waitForExit(std::chrono::seconds(5));
        co_return std::nullopt;
    }
    // Four bytes are just the start and end markers of a JPEG, with no picture between them.
    if (*cancelled || *oversized || exit->exitCode != 0 || exit->crashed || picture->size() <= 4)
        co_return std::nullopt;
    co_return *picture;
}

// ---- pictures ----

std::optional<QString> jpegPixelFormat(const QByteArray& jpeg) {
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    const qsizetype length = jpeg.size();
    // The walk starts behind the two-byte start marker, which is not itself checked. Input of six
    // bytes or fewer, including an empty array, never enters the loop.
    qsizetype p = 2;
    while (p + 4 < length) {
        if (data[p] != 0xFF) return std::nullopt;
        // A marker may be preceded by extra 0xFF fill bytes; they are stepped over one at a time.
        if (data[p + 1] == 0xFF) {
            ++p;
            continue;
        }
        const unsigned marker = data[p + 1];
        // Big-endian, and counting its own two bytes but not the marker's, hence the + 2 when
        // moving on: a length of 16 at p = 2 leads to p = 20.
        const qsizetype segment = (qsizetype(data[p + 2]) << 8) | data[p + 3];
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (p + 12 >= length) return std::nullopt;
            // In a frame header the component count follows marker, length, precision, height and
            // width, at offset 9. Three bytes per component come next, which puts the first two
            // sampling bytes at offsets 11 and 14.
            const unsigned components = data[p + 9];
            if (components == 1) return QStringLiteral("gray");
            if (components != 3 || p + 15 >= length) return std::nullopt;
            const unsigned h1 = data[p + 11] >> 4, v1 = data[p + 11] & 0x0F;
            const unsigned h2 = data[p + 14] >> 4, v2 = data[p + 14] & 0x0F;
            // The zero tests must come first, as they guard the divisions. Sampling bytes 0x22 and
            // 0x11 give the ratios 2 and 2, thus yuvj420p; 0x21 and 0x11 give 2 and 1, thus
            // yuvj422p.
            if (h2 == 0 || v2 == 0 || h1 % h2 != 0 || v1 % v2 != 0) return std::nullopt;
            const unsigned rh = h1 / h2, rv = v1 / v2;
            if (rh == 2 && rv == 2) return QStringLiteral("yuvj420p");
            if (rh == 2 && rv == 1) return QStringLiteral("yuvj422p");
            if (rh == 1 && rv == 1) return QStringLiteral("yuvj444p");
            return std::nullopt;
        }
        // Compressed picture data follows the start of scan, so no further segments can be walked;
        // a frame header would have come before it.
        if (marker == 0xDA) return std::nullopt;
        p += segment + 2;
    }
    return std::nullopt;
}

}  // namespace telvor
