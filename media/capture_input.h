// What the station captures from and how FFmpeg is told to open it: cameras (v4l2 capture nodes, or with
// TELVOR_TEST_CAPTURE=1 a fixed set of FFmpeg test sources), microphones (PulseAudio sources), the capture
// modes a camera offers, and the FFmpeg input arguments for a device in a mode. The camera feed, the
// snapshots and the encoder's command line all open devices through here.
#pragma once

#include "platform/v4l2_devices.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace telvor {

// One capture device. `id` is what FFmpeg is given (a v4l2 node such as "/dev/video0", a PulseAudio source
// name, or a "telvor-test:<w>x<h>" test source); `label` is what the operator sees.
struct CaptureDevice {
    QString id;
    QString label;
    bool operator==(const CaptureDevice&) const = default;
};

// The cameras and microphones of one listing, each in listing order. The name is the one the rest of the
// station knows it by; here it holds v4l2 cameras and PulseAudio sources.
struct DshowDevices {
    std::vector<CaptureDevice> video;
    std::vector<CaptureDevice> audio;
    // The sound server's default input when it is one of `audio` (a fresh profile takes it); empty otherwise.
    QString defaultAudio;
    bool operator==(const DshowDevices&) const = default;
};

// One capture mode of a camera, here a v4l2 format with a frame size and its frame-rate range. Exactly one of
// `vcodec` (a compressed format such as "mjpeg") and `pixelFormat` (FFmpeg's name of a raw format) is set.
struct DshowMode {
    std::optional<QString> vcodec;
    std::optional<QString> pixelFormat;
    int width = 0;
    int height = 0;
    double minFps = 0;
    double maxFps = 0;

    // The frame rate asked for: 30 when the range holds it, else the end of the range nearer to it.
    double requestedFps() const;
    // requestedFps as FFmpeg is given it: "30", "29.97", "7.5".
    QString fps() const;
    // "1280x720 @ 30 fps mjpeg".
    QString label() const;
    // The v4l2 input options selecting this mode.
    QStringList inputOptions() const;

    bool operator==(const DshowMode&) const = default;
};

// The FFmpeg filter that fits a picture into `width` x `height` without distorting it: scaled down to fit,
// the rest filled with black bars, centred.
QString fitPictureFilter(int width, int height);

// The environment variable that swaps the cameras for FFmpeg test sources; only tests set it.
inline constexpr const char* testCaptureVariable = "TELVOR_TEST_CAPTURE";
bool testCaptureEnabled();

// Test-source cameras: a picture of each size, one whose FFmpeg fails at once and one that never delivers a
// frame. Their ids start with this prefix.
inline constexpr const char* testCameraPrefix = "telvor-test:";
inline const QString testCameraFailing = QStringLiteral("telvor-test:fail");
inline const QString testCameraSilent = QStringLiteral("telvor-test:hang");

// ---- cameras ----

// The v4l2 capture nodes as cameras: metadata and output nodes left out, the stable by-id path as the id
// where there is one, the driver's card name as the label with " (n)" added where names repeat.
std::vector<CaptureDevice> v4l2Cameras(const std::vector<V4l2Node>& nodes);
// A node's formats as capture modes: one mode per format and frame size, MJPEG as the "mjpeg" codec and
// raw formats by FFmpeg's pixel-format name; formats FFmpeg has no name for are left out.
std::vector<DshowMode> v4l2Modes(const std::vector<V4l2Format>& formats);

// The cameras of this machine (or the test sources).
std::vector<CaptureDevice> listCameras(V4l2Enumerator& enumerator = systemV4l2Enumerator());
// The modes of one camera, with its label (for the maker's mode rule); nullopt when they cannot be read.
struct CameraModes {
    QString label;
    std::vector<DshowMode> modes;
};
std::optional<CameraModes> listCameraModes(const QString& id, V4l2Enumerator& enumerator = systemV4l2Enumerator());

// FFmpeg input arguments opening camera `id`, in `mode` or in the driver's default mode.
QStringList cameraInput(const QString& id, const std::optional<DshowMode>& mode);

// ---- microphones ----

// The arguments that make FFmpeg list the PulseAudio sources on standard output.
QStringList pulseSourceListingArguments();
// FFmpeg's "-sources pulse" listing as microphones: monitors of playback devices left out, the source name
// as the id, its description as the label with " (n)" added where descriptions repeat.
std::vector<CaptureDevice> parsePulseSources(const QByteArray& listing);
// The source that listing marks as the server's default ("* name"), by its own name; empty when the default
// is a monitor or the listing marks none.
QString defaultPulseSource(const QByteArray& listing);
// FFmpeg input arguments opening microphone `id`.
QStringList microphoneInput(const QString& id);

}  // namespace telvor
