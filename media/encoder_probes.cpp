#include "media/encoder_probes.h"

#include "core/process_state.h"
#include "core/environment.h"
#include "core/child_process.h"
#include "core/errors.h"
#include "media/camera.h"
#include "media/ffmpeg_arguments.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>

namespace telvor {

namespace {

constexpr std::int64_t kProbeBitrate = 1'650'000;

bool underTest() { return environmentValue("DRAVEL_TEST").has_value(); }

RunOptions runOptions(std::chrono::milliseconds limit) {
    RunOptions options;
    options.limit = limit;
    // The answer needs only the exit code (and, for the filter list, a few kB); the rest is dropped.
    options.maxOutputBytes = 256 * 1024;
    return options;
}

}  // namespace

std::vector<QString> latencyStampFontCandidates(const QString& windowsFolder) {
    QString windows = windowsFolder;
    windows.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return {QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"),
            QStringLiteral("/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"),
            windows + QStringLiteral("/Fonts/consolab.ttf"), windows + QStringLiteral("/Fonts/lucon.ttf")};
}

EncoderProbes::EncoderProbes() : EncoderProbes(Options{}) {}

EncoderProbes::EncoderProbes(Options options) : options_(std::move(options)) {}

EncoderProbes& EncoderProbes::shared() {
    static EncoderProbes* probes = [] {
        auto* made = new EncoderProbes;
        // Forgets the cached answers; a probe still running finishes for whoever awaits it.
        registerProcessReset([made] { *made = EncoderProbes(); });
        return made;
    }();
    return *probes;
}

QString EncoderProbes::program() const { return options_.program ? options_.program() : ffmpegExecutable(); }

QCoro::Task<bool> EncoderProbes::hardwareEncodes(QStringList encoderArguments) {
    if (underTest()) co_return false;
    QStringList arguments{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=854x480:r=30",
                          "-frames:v",    "2"};
    arguments << encoderArguments << "-pix_fmt"
              << "yuv420p"
              << "-f"
              << "null"
              << "-";
    try {
        // A run out of time is killed before the answer; nothing of it is left behind.
        const ProcessOutput output = co_await runProcess(program(), arguments, runOptions(options_.encodeLimit));
        co_return output.exit.exitCode == 0 && !output.exit.crashed;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> EncoderProbes::nvencAvailable() {
    if (!nvenc_) nvenc_ = share(hardwareEncodes(nvencVideoArguments(kProbeBitrate)));
    const SharedResult<bool> answer = *nvenc_;
    co_return co_await answer;
}

QCoro::Task<bool> EncoderProbes::amfAvailable() {
    if (!amf_) amf_ = share(hardwareEncodes(amfVideoArguments(kProbeBitrate)));
    const SharedResult<bool> answer = *amf_;
    co_return co_await answer;
}

QCoro::Task<bool> EncoderProbes::desktopHevcAvailable(PublishRequest request) {
    if (!request.dvbProfile) throw ArgumentError("request", "The H.265 probe needs a DVB request.");
    const DvbProfile profile = *request.dvbProfile;
    const DvbEncoder family = profile.encoder();
    const bool intel = family == DvbEncoder::vaapi || family == DvbEncoder::qsv;
    QStringList arguments{"-hide_banner", "-loglevel", "error"};
    if (intel) {
        if (!request.intelDevice) throw ArgumentError("intelDevice", "An Intel profile needs its render device.");
        arguments << intelDeviceArguments(family, *request.intelDevice);
    }
    arguments << "-f"
              << "lavfi"
              << "-i" << QStringLiteral("color=s=%1x%2:r=30000/1001").arg(profile.width()).arg(profile.height())
              << "-frames:v"
              << "2";
    if (intel) {
        arguments << "-vf"
                  << (family == DvbEncoder::qsv ? QStringLiteral("format=nv12,hwupload=extra_hw_frames=64")
                                                : QStringLiteral("format=nv12,hwupload"));
    }
    arguments << hevcVideoArguments(request, family);
    arguments << "-f" << (request.udp() ? "mpegts" : "flv") << "pipe:1";
    try {
        const ProcessOutput output = co_await runProcess(program(), arguments, runOptions(options_.encodeLimit));
        co_return output.exit.exitCode == 0 && !output.exit.crashed;
    } catch (const ProcessStartError&) {
        co_return false;
    } catch (const ProcessTimeoutError&) {
        co_return false;
    }
}

QCoro::Task<std::optional<QString>> EncoderProbes::intelEncoderDevice(DvbProfile) { co_return std::nullopt; }

QCoro::Task<std::optional<QString>> EncoderProbes::probeLatencyFont() {
    if (underTest()) co_return std::nullopt;
    const QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-filters")};
    try {
        const ProcessOutput output = co_await runProcess(program(), arguments, runOptions(options_.filterListLimit));
        QByteArray listing;
        for (const auto& line : output.stdoutLines) listing += line + '\n';
        static const QRegularExpression drawtext(QStringLiteral(R"(\sdrawtext\s)"));
        if (!drawtext.match(QString::fromUtf8(listing)).hasMatch()) co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
    const std::vector<QString> candidates =
        options_.fontCandidates
            ? options_.fontCandidates()
            : latencyStampFontCandidates(environmentValue("WINDIR").value_or(QStringLiteral("C:\\Windows")));
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) co_return candidate;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> EncoderProbes::latencyStampFontFile() {
    if (!font_) font_ = share(probeLatencyFont());
    const SharedResult<std::optional<QString>> answer = *font_;
    co_return co_await answer;
}

}  // namespace telvor
