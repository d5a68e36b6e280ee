/*
 * Turns what the system reports about cameras and microphones into pick lists and into FFmpeg
 * input arguments. V4L2 nodes become devices and their formats become modes; a chosen device id
 * and mode then go through cameraInput, which places the mode's options ahead of the input they
 * describe. Microphones take a parallel path: the text FFmpeg prints for its pulse source listing
 * is parsed into devices, and an id from there becomes a pulse input. When test capture is
 * enabled, a fixed table of synthetic cameras replaces the real ones in the listing, and ids with
 * the test prefix are answered from that table. Nothing here starts a process or keeps state
 * between calls beyond constant tables and patterns.
 */
#include "media/capture_input.h"

#include "core/environment.h"
#include "core/number_text.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace telvor {
namespace {

struct TestCamera {
    QString id;
    QString label;
    int width;
    int height;
};

// Built once and never changed, so the pointers findTestCamera hands out stay valid for the life
// of the process.
const std::vector<TestCamera>& testCameras() {
    static const std::vector<TestCamera> cameras{
        {QStringLiteral("telvor-test:320x240"), QStringLiteral("Test pattern 320x240"), 320, 240},
        {QStringLiteral("telvor-test:640x480"), QStringLiteral("Test pattern 640x480"), 640, 480},
        {QStringLiteral("telvor-test:1280x720"), QStringLiteral("Test pattern 1280x720"), 1280, 720},
        {testCameraFailing, QStringLiteral("Failing test camera"), 640, 480},
        {testCameraSilent, QStringLiteral("Silent test camera"), 640, 480},
    };
    return cameras;
}

const TestCamera* findTestCamera(const QString& id) {
    for (const auto& camera : testCameras()) {
        if (camera.id == id) return &camera;
    }
    return nullptr;
}

// A camera wider than 320 also offers a raw 320x240 mode, so a choice between compressed and raw
// can be exercised. The 320x240 camera has just its mjpeg mode.
std::vector<DshowMode> testCameraModes(const TestCamera& camera) {
    std::vector<DshowMode> modes{{QStringLiteral("mjpeg"), std::nullopt, camera.width, camera.height, 5, 30}};
    if (camera.width > 320) modes.push_back({std::nullopt, QStringLiteral("yuv420p"), 320, 240, 5, 30});
    return modes;
}

// Numbers labels that occur more than once: "Name (1)", "Name (2)", ... in listing order.
void numberRepeatedLabels(std::vector<CaptureDevice>& devices) {
    // Counting has to finish before any label changes, because the first of several equal labels
    // needs a number too: "Cam", "Desk", "Cam" becomes "Cam (1)", "Desk", "Cam (2)". Each label is
    // still the original when its turn comes, so both lookups use the same key.
    QHash<QString, int> count;
    for (const auto& device : devices) ++count[device.label];
    QHash<QString, int> seen;
    for (auto& device : devices) {
        if (count.value(device.label) > 1) {
            const int n = ++seen[device.label];
            device.label += QStringLiteral(" (%1)").arg(n);
        }
    }
}

std::optional<QString> rawFormatName(std::uint32_t fourcc) {
    struct Entry {
        std::uint32_t fourcc;
        const char* name;
    };
    static const Entry table[] = {
        {v4l2Fourcc('Y', 'U', 'Y', 'V'), "yuyv422"}, {v4l2Fourcc('U', 'Y', 'V', 'Y'), "uyvy422"},
        {v4l2Fourcc('Y', 'U', '1', '2'), "yuv420p"}, {v4l2Fourcc('4', '2', '2', 'P'), "yuv422p"},
        {v4l2Fourcc('N', 'V', '1', '2'), "nv12"},    {v4l2Fourcc('R', 'G', 'B', '3'), "rgb24"},
        {v4l2Fourcc('B', 'G', 'R', '3'), "bgr24"},   {v4l2Fourcc('G', 'R', 'E', 'Y'), "gray"},
        {v4l2Fourcc('B', 'G', 'R', '4'), "bgr0"},    {v4l2Fourcc('R', 'G', 'B', '4'), "0rgb"},
    };
    for (const auto& entry : table) {
        if (entry.fourcc == fourcc) return QString::fromLatin1(entry.name);
    }
    return std::nullopt;
}

// Both JPEG codes map to one name, so a device offering the two can yield equal modes, which
// v4l2Modes then merges.
std::optional<QString> compressedFormatName(std::uint32_t fourcc) {
    if (fourcc == v4l2Fourcc('M', 'J', 'P', 'G') || fourcc == v4l2Fourcc('J', 'P', 'E', 'G')) {
        return QStringLiteral("mjpeg");
    }
    if (fourcc == v4l2Fourcc('H', '2', '6', '4')) return QStringLiteral("h264");
    return std::nullopt;
}

}  // namespace

// ---- modes ----

double DshowMode::requestedFps() const {
    // Picks 30 when the range contains it, otherwise the end of the range nearest to 30: 5 to 30
    // gives 30, 5 to 25 gives 25, 50 to 60 gives 50.
    if (minFps <= 30 && 30 <= maxFps) return 30;
    if (maxFps < 30) return maxFps;
    return minFps;
}

QString DshowMode::fps() const {
    const double rate = requestedFps();
    // Whole rates are written without a fraction, "30" for 30.0, while 29.97 takes the decimal
    // path below. The magnitude bound keeps the cast within the range of long long.
    if (std::isfinite(rate) && rate == std::floor(rate) && std::abs(rate) < 1e15) {
        return QString::number(static_cast<long long>(rate));
    }
    // The shortest text that reads back as the same number.
    return QString::fromStdString(shortestDecimal(rate, false));
}

QString DshowMode::label() const {
    return QStringLiteral("%1x%2 @ %3 fps %4")
        .arg(width)
        .arg(height)
        .arg(fps(), vcodec ? *vcodec : pixelFormat.value_or(QString()));
}

QStringList DshowMode::inputOptions() const {
    QStringList options;
    // The codec wins over the pixel format if both are set; with neither, FFmpeg is left to choose
    // the format. These options only act on the input that follows them, so they must come before
    // its "-i".
    if (vcodec)
        options << QStringLiteral("-input_format") << *vcodec;
    else if (pixelFormat)
        options << QStringLiteral("-input_format") << *pixelFormat;
    options << QStringLiteral("-video_size") << QStringLiteral("%1x%2").arg(width).arg(height)
            << QStringLiteral("-framerate") << fps();
    return options;
}

QString fitPictureFilter(int width, int height) {
    // The picture keeps its shape and is centred on bars: 640x480 fitted to 1280x720 scales by 1.5
    // to 960x720 and gets 160 pixels on either side.
    return QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease,pad=%1:%2:(ow-iw)/2:(oh-ih)/2")
        .arg(width)
        .arg(height);
}

bool testCaptureEnabled() { return environmentText(testCaptureVariable) == QLatin1String("1"); }

// ---- cameras ----

std::vector<CaptureDevice> v4l2Cameras(const std::vector<V4l2Node>& nodes) {
    std::vector<CaptureDevice> cameras;
    for (const auto& node : nodes) {
        if (!node.videoCapture) continue;
        // This path becomes the device id, so the same text later serves to look up the formats
        // and as FFmpeg's input name.
        const QString path = QString::fromStdString(node.byIdPath.empty() ? node.path : node.byIdPath);
        QString label = QString::fromStdString(node.card).trimmed();
        if (label.isEmpty()) label = QString::fromStdString(node.path);
        cameras.push_back({path, label});
    }
    numberRepeatedLabels(cameras);
    return cameras;
}

std::vector<DshowMode> v4l2Modes(const std::vector<V4l2Format>& formats) {
    std::vector<DshowMode> modes;
    for (const auto& format : formats) {
        DshowMode base;
        // A compressed format without a known name is skipped, not looked up among the raw ones; a
        // mode with no format name would not tell FFmpeg which one was meant.
        if (auto codec = compressedFormatName(format.fourcc))
            base.vcodec = codec;
        else if (auto raw = format.compressed ? std::nullopt : rawFormatName(format.fourcc))
            base.pixelFormat = raw;
        else
            continue;
        for (const auto& size : format.sizes) {
            // A size without frame rates gives FFmpeg nothing to ask for; the driver's default covers it.
            if (size.fps.empty() || size.width == 0 || size.height == 0) continue;
            DshowMode mode = base;
            // Limited before the cast, so a huge unsigned size cannot turn into a negative int.
            mode.width = int(std::min<std::uint32_t>(size.width, 1u << 16));
            mode.height = int(std::min<std::uint32_t>(size.height, 1u << 16));
            // The separate rates are reduced to their extremes: 10, 15 and 25 become the range 10
            // to 25, from which requestedFps asks for 25.
            mode.minFps = *std::min_element(size.fps.begin(), size.fps.end());
            mode.maxFps = *std::max_element(size.fps.begin(), size.fps.end());
            if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
        }
    }
    return modes;
}

std::vector<CaptureDevice> listCameras(V4l2Enumerator& enumerator) {
    if (testCaptureEnabled()) {
        std::vector<CaptureDevice> cameras;
        for (const auto& camera : testCameras()) cameras.push_back({camera.id, camera.label});
        return cameras;
    }
    return v4l2Cameras(enumerator.nodes());
}

std::optional<CameraModes> listCameraModes(const QString& id, V4l2Enumerator& enumerator) {
    if (testCaptureEnabled() && id.startsWith(QLatin1String(testCameraPrefix))) {
        const TestCamera* camera = findTestCamera(id);
        // An unknown test id ends here and is never passed to the enumerator as a device.
        if (!camera) return std::nullopt;
        return CameraModes{camera->label, testCameraModes(*camera)};
    }
    QString label;
    // The label is taken from the whole listing, so it carries the same number as in the camera
    // list. It stays empty for an id that is not listed, and the formats are still queried.
    for (const auto& camera : v4l2Cameras(enumerator.nodes())) {
        if (camera.id == id) label = camera.label;
    }
    auto formats = enumerator.formats(id.toStdString());
    if (!formats) return std::nullopt;
    return CameraModes{label, v4l2Modes(*formats)};
}

QStringList cameraInput(const QString& id, const std::optional<DshowMode>& mode) {
    if (testCaptureEnabled() && id.startsWith(QLatin1String(testCameraPrefix))) {
        if (id == testCameraSilent) {
            // Standard input stays open and silent: FFmpeg waits for a picture that never comes.
            return {QStringLiteral("-f"), QStringLiteral("mjpeg"), QStringLiteral("-i"), QStringLiteral("pipe:0")};
        }
        const TestCamera* camera = findTestCamera(id);
        // An unknown test id is treated like the failing camera: FFmpeg gets a source name it
        // cannot resolve and gives up on the input.
        if (!camera || id == testCameraFailing) {
            return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                    QStringLiteral("telvor_no_such_source")};
        }
        // A chosen mode overrides the camera's own size, so the 1280x720 camera in its small mode
        // yields "testsrc2=size=320x240:rate=30,realtime".
        const int width = mode ? mode->width : camera->width;
        const int height = mode ? mode->height : camera->height;
        const QString rate = mode ? mode->fps() : QStringLiteral("30");
        // Paced by the source itself, as a camera is: FFmpeg's -re compares the input's time stamps with the
        // time since its start, so with the encoder's wall-clock stamps and -copyts it lets one picture through
        // and then waits for decades.
        return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc2=size=%1x%2:rate=%3,realtime").arg(width).arg(height).arg(rate)};
    }
    QStringList input{QStringLiteral("-f"), QStringLiteral("v4l2")};
    if (mode) input << mode->inputOptions();
    input << QStringLiteral("-i") << id;
    return input;
}

// ---- microphones ----

QStringList pulseSourceListingArguments() {
    return {QStringLiteral("-hide_banner"), QStringLiteral("-sources"), QStringLiteral("pulse")};
}

std::vector<CaptureDevice> parsePulseSources(const QByteArray& listing) {
    // "* name [Description] (media types)": the star marks the server's default.
    static const QRegularExpression line(QStringLiteral(R"re(^\s*\*?\s*(\S+)\s+\[(.*)\])re"));
    std::vector<CaptureDevice> sources;
    const QString text = QString::fromUtf8(listing);
    for (const QString& row : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const auto match = line.match(row);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1);
        // PulseAudio gives this suffix to the sources that play back what an output is playing,
        // which are not microphones.
        if (name.endsWith(QLatin1String(".monitor"))) continue;
        QString label = match.captured(2).trimmed();
        if (label.isEmpty()) label = name;
        // The first row of a repeated name wins. Dropping repeats before the numbering keeps one
        // source from appearing as "(1)" and "(2)".
        if (std::any_of(sources.begin(), sources.end(), [&](const CaptureDevice& d) { return d.id == name; })) continue;
        sources.push_back({name, label});
    }
    numberRepeatedLabels(sources);
    return sources;
}

QString defaultPulseSource(const QByteArray& listing) {
    static const QRegularExpression marked(QStringLiteral(R"re(^\s*\*\s*(\S+)\s+\[)re"));
    for (const QString& row : QString::fromUtf8(listing).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const auto match = marked.match(row);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1);
        // The first marked row decides. If the default is a monitor the result is empty, matching
        // parsePulseSources, which leaves such a source out of the list.
        return name.endsWith(QLatin1String(".monitor")) ? QString() : name;
    }
    return {};
}

QStringList microphoneInput(const QString& id) {
    return {QStringLiteral("-f"), QStringLiteral("pulse"), QStringLiteral("-i"), id};
}

}  // namespace telvor
