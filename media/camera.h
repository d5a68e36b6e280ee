// Capture hardware as FFmpeg sees it: where the FFmpeg program is, which cameras and microphones there
// are, which capture mode a camera is opened in, a small still picture of a camera, and the chroma layout
// of a JPEG picture. The device backends and FFmpeg input arguments live in capture_input.h.
#pragma once

#include "core/async.h"
#include "media/capture_input.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <vector>

namespace telvor {

// "tools/ffmpeg" beside the running executable when that file exists, else the bare command "ffmpeg",
// looked up on the search path when started. Checked anew on every call.
QString ffmpegExecutable();

// ---- listings ----

// FFmpeg's DirectShow device listing ("-list_devices true -f dshow") as devices. Devices sharing a display
// name are told apart by their alternative names and numbered labels; "none" devices are left out.
DshowDevices parseDshowDevices(const QString& listing);
// FFmpeg's DirectShow option listing ("-list_options true") as modes, first occurrences in listing order.
// Raises FormatError on a frame rate that is no number.
std::vector<DshowMode> parseDshowModes(const QString& listing);

// Cameras and microphones of this machine. The microphones come from FFmpeg, so these fail with
// ProcessStartError when FFmpeg cannot be run and ProcessTimeoutError after `limit` (the run is ended).
QCoro::Task<DshowDevices> dshowDevices(std::chrono::milliseconds limit = std::chrono::seconds(10));
QCoro::Task<std::vector<CaptureDevice>> microphoneDevices();
// The cameras alone, at once: they never wait for FFmpeg's listing of the microphones. Fails with
// ProcessStartError when there is no FFmpeg to open them.
QCoro::Task<std::vector<CaptureDevice>> cameraDevices();

// ---- modes ----

// The mode the station opens a camera in: 1280x720 (1920x1080 first for the maker whose cameras do
// better there, recognised by "logi" in the id or label, or its USB vendor id in a by-id path), else the
// largest up to 1920x1080, preferring modes that reach 30 and 24 fps, MJPEG from 1080p up and raw below.
std::optional<DshowMode> selectDshowMode(const std::vector<DshowMode>& modes, const QString& id,
                                         const QString& label = {});
// The chosen mode of a camera; nullopt (open the driver's default) when its modes cannot be read.
QCoro::Task<std::optional<DshowMode>> probeDshowMode(QString id);
// The smallest mode at least 320 wide, MJPEG first among equal areas.
std::optional<DshowMode> smallestDshowMode(const std::vector<DshowMode>& modes);

// FFmpeg input arguments for camera `id` in `mode` (the driver's default without one).
QStringList dshowCameraInput(const QString& id, const std::optional<DshowMode>& mode);

// ---- snapshots ----

// One JPEG 320 pixels wide of the camera's fifth frame, or nullopt on any failure; an FFmpeg that has not
// finished within `timeout` is killed, and so is one still running when `cancel` is cancelled (nullopt then
// too, once it has ended). The smallest mode of each camera is looked up once per process.
QCoro::Task<std::optional<QByteArray>> cameraSnapshot(QString id,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(8),
                                                      CancelToken cancel = {});

// ---- pictures ----

// "yuvj420p", "yuvj422p", "yuvj444p" or "gray" from a JPEG's start of frame; nullopt for anything else,
// and for short or damaged data (never read outside it).
std::optional<QString> jpegPixelFormat(const QByteArray& jpeg);

}  // namespace telvor
