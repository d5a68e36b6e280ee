// Why an encoder launch could not get going: EncoderStartupDiagnosis reads FFmpeg's diagnostic lines of one
// launch until its inputs are open and keeps one classified failure, which the publisher reports and uses to
// decide whether a relaunch with the driver-default microphone buffer may help.
#pragma once

#include "core/enumeration.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace telvor {

enum class EncoderStartupFailureValue {
    microphoneNotFound,
    audioBufferRejected,
    microphoneStartFailed,
    microphoneReadFailed,
    permissionDenied,
    deviceBusy,
    relayFailed,
    encoderInitFailed,
    outputFailed,
    unknown,
};

class EncoderStartupFailure : public Enumeration<EncoderStartupFailure, EncoderStartupFailureValue, 10> {
public:
    using enum EncoderStartupFailureValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "EncoderStartupFailure";
    static constexpr std::array<std::string_view, 10> names{"microphoneNotFound",    "audioBufferRejected",
                                                            "microphoneStartFailed", "microphoneReadFailed",
                                                            "permissionDenied",      "deviceBusy",
                                                            "relayFailed",           "encoderInitFailed",
                                                            "outputFailed",          "unknown"};

    // As the diagnostics log writes it: "microphone_not_found", ...
    std::string_view kind() const noexcept;
    // The start-up phase it belongs to: "microphone_open", "device_open", "camera_relay", ...
    std::string_view phase() const noexcept;
};

// The operator's text for a failure; none where the publisher's generic text stands.
std::optional<std::string_view> startupFailureMessage(EncoderStartupFailure failure);

class EncoderStartupDiagnosis {
public:
    // The input numbers of the camera relay and the microphone (as encoderInputIndexes finds them) and the
    // values of every "-i" in order. FFmpeg names a failing input by its URL at the start of the line
    // ("<url>: Connection refused"), so the URLs let such a line count for its input.
    EncoderStartupDiagnosis(std::optional<int> relayInput, std::optional<int> microphoneInput,
                            std::vector<QString> inputUrls = {});
    // The diagnosis of a launch with this argument list.
    static EncoderStartupDiagnosis forArguments(const QStringList& arguments);

    // Classifies one raw diagnostic line.
    void add(const QString& line);

    // The launch's failure as reported to the publisher.
    std::optional<EncoderStartupFailure> failure() const;
    // The failure held so far, before the buffer rejection is folded in.
    std::optional<EncoderStartupFailure> heldFailure() const { return failure_; }
    bool bufferSizeRejected() const { return bufferSizeRejected_; }
    // Whether a relaunch with the driver-default microphone buffer may help.
    bool retryWithDriverDefaultBuffer() const;

    std::optional<int> relayInput() const { return relayInput_; }
    std::optional<int> microphoneInput() const { return microphoneInput_; }

private:
    std::optional<int> inputOf(const QString& lower) const;
    std::optional<EncoderStartupFailure> classify(const QString& lower, std::optional<int> input,
                                                  bool opensInput) const;

    std::optional<int> relayInput_;
    std::optional<int> microphoneInput_;
    std::vector<QString> inputUrls_;  // lower-cased
    std::optional<EncoderStartupFailure> failure_;
    bool bufferSizeRejected_ = false;
};

}  // namespace telvor
