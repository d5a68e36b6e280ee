#include "media/encoder_startup_diagnosis.h"

#include "core/operator_texts.h"
#include "media/ffmpeg_arguments.h"

#include <QRegularExpression>
#include <QUrl>

namespace telvor {

namespace {

struct FailureInfo {
    std::string_view kind;
    std::string_view phase;
    std::optional<std::string_view> message;
};

const std::array<FailureInfo, EncoderStartupFailure::count>& failureTable() {
    static const std::array<FailureInfo, EncoderStartupFailure::count> table{{
        {"microphone_not_found", "microphone_open", operator_text::microphoneNotFound},
        {"audio_buffer_rejected", "microphone_open", operator_text::microphoneStartFailed},
        {"microphone_start_failed", "microphone_open", operator_text::microphoneStartFailed},
        {"microphone_read_failed", "microphone_read", operator_text::microphoneStopped},
        {"permission_denied", "device_open", operator_text::capturePermissionDenied},
        {"device_busy", "device_open", operator_text::captureDeviceBusy},
        {"relay_failed", "camera_relay", operator_text::cameraRelayUnreadable},
        {"encoder_init_failed", "encoder_init", std::nullopt},
        {"output_failed", "output_connect", std::nullopt},
        {"unknown", "unknown", std::nullopt},
    }};
    return table;
}

bool containsAny(const QString& line, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (line.contains(QLatin1String(text))) return true;
    }
    return false;
}

}  // namespace

std::string_view EncoderStartupFailure::kind() const noexcept { return failureTable()[std::size_t(index())].kind; }
std::string_view EncoderStartupFailure::phase() const noexcept { return failureTable()[std::size_t(index())].phase; }

std::optional<std::string_view> startupFailureMessage(EncoderStartupFailure failure) {
    return failureTable()[std::size_t(failure.index())].message;
}

EncoderStartupDiagnosis::EncoderStartupDiagnosis(std::optional<int> relayInput, std::optional<int> microphoneInput,
                                                 std::vector<QString> inputUrls)
    : relayInput_(relayInput), microphoneInput_(microphoneInput) {
    for (auto& url : inputUrls) inputUrls_.push_back(url.toLower());
}

EncoderStartupDiagnosis EncoderStartupDiagnosis::forArguments(const QStringList& arguments) {
    const auto indexes = encoderInputIndexes(arguments);
    const QStringList inputs = encoderInputs(arguments);
    return EncoderStartupDiagnosis(indexes.relay, indexes.microphone,
                                   std::vector<QString>(inputs.begin(), inputs.end()));
}

std::optional<int> EncoderStartupDiagnosis::inputOf(const QString& lower) const {
    // "<url>: <error>" names the input; of several URLs that begin the line the longest is the one meant.
    std::optional<int> found;
    qsizetype longest = 0;
    for (std::size_t i = 0; i < inputUrls_.size(); ++i) {
        const QString& url = inputUrls_[i];
        if (url.isEmpty() || url.size() <= longest) continue;
        if (lower.startsWith(url) && lower.mid(url.size(), 2) == QLatin1String(": ")) {
            found = int(i);
            longest = url.size();
        }
    }
    if (found) return found;
    // A network input that cannot connect first gets a line of FFmpeg's TCP layer naming only host and port.
    for (std::size_t i = 0; i < inputUrls_.size(); ++i) {
        const QUrl url(inputUrls_[i]);
        if (!url.isValid() || url.host().isEmpty() || url.port() < 0) continue;
        if (lower.contains(QStringLiteral("connection to tcp://%1:%2 failed").arg(url.host()).arg(url.port())) ||
            lower.contains(QStringLiteral("connection to tcp://%1:%2?").arg(url.host()).arg(url.port()))) {
            return int(i);
        }
    }
    return std::nullopt;
}

void EncoderStartupDiagnosis::add(const QString& line) {
    const QString lower = line.toLower();
    if (lower.contains(QLatin1String("unable to set audio buffer size"))) {
        bufferSizeRejected_ = true;
        return;
    }
    static const QRegularExpression tag(QStringLiteral(R"(\[in#(\d{1,2})[\s/:@\]])"));
    std::optional<int> input;
    bool named = false;
    const auto match = tag.match(lower);
    if (match.hasMatch()) {
        input = match.captured(1).toInt();
    } else {
        input = inputOf(lower);
        named = input.has_value();
    }
    // Without input tags, a line that names an input by its URL is how FFmpeg reports that it could not open it.
    const auto result = classify(lower, input, named || lower.contains(QLatin1String("error opening input")));
    if (!result) return;
    if (!failure_ || (*failure_ == EncoderStartupFailure::unknown && *result != EncoderStartupFailure::unknown)) {
        failure_ = result;
    }
}

std::optional<EncoderStartupFailure> EncoderStartupDiagnosis::classify(const QString& line, std::optional<int> n,
                                                                       bool opensInput) const {
    using F = EncoderStartupFailure;
    if (line.contains(QLatin1String("could not find audio only device"))) return F::microphoneNotFound;
    if (containsAny(line, {"access is denied", "permission denied"})) return F::permissionDenied;
    if (line.contains(QLatin1String("device or resource busy"))) return F::deviceBusy;
    if (containsAny(line, {"could not run graph", "could not renderstream", "could not set audio only options",
                           "could not find output pin"})) {
        return F::microphoneStartFailed;
    }
    // An FFmpeg built without an encoder knows neither it nor its private options: with AMF's list it stops at
    // "Unrecognized option 'enforce_hrd'." and "Error splitting the argument list: Option not found".
    if (containsAny(line, {"unknown encoder", "error while opening encoder", "error initializing output stream",
                           "error initializing filter", "error reinitializing filters", "failed to configure",
                           "error splitting the argument list"})) {
        return F::encoderInitFailed;
    }
    const bool isRelay = n && relayInput_ && *n == *relayInput_;
    const bool isMicrophone = n && microphoneInput_ && *n == *microphoneInput_;
    if (isRelay && containsAny(line, {"connection refused", "connection reset"})) return F::relayFailed;
    if (containsAny(line, {"connection refused", "connection reset", "error opening output", "could not write header",
                           "rtmp_"})) {
        return F::outputFailed;
    }
    const bool demuxing = line.contains(QLatin1String("error during demuxing"));
    if (!demuxing && !opensInput) return std::nullopt;
    if (isMicrophone) return demuxing ? F::microphoneReadFailed : F::microphoneStartFailed;
    if (isRelay) return F::relayFailed;
    if (line.contains(QLatin1String("error opening input"))) {
        if (line.contains(QLatin1String("input file audio="))) return F::microphoneStartFailed;
        if (line.contains(QLatin1String("mkv=1"))) return F::relayFailed;
    }
    return F::unknown;
}

std::optional<EncoderStartupFailure> EncoderStartupDiagnosis::failure() const {
    if (bufferSizeRejected_ && failure_ == EncoderStartupFailure::microphoneStartFailed) {
        return EncoderStartupFailure::audioBufferRejected;
    }
    return failure_;
}

bool EncoderStartupDiagnosis::retryWithDriverDefaultBuffer() const {
    return failure_ == EncoderStartupFailure::microphoneStartFailed ||
           failure_ == EncoderStartupFailure::audioBufferRejected;
}

}  // namespace telvor
