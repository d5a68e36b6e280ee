// Audio endpoints as PulseAudio (or PipeWire's PulseAudio server) lists them: playback sinks and capture
// sources (monitors of sinks are no capture devices and are left out), with the server's default of
// each. One short-lived connection per read, bounded by a time limit; blocking, so call it off the main
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

struct AudioEndpoint {
    std::string name;  // the server's device name; used to find the default, never sent anywhere
    // The form factor as the diagnostics channel numbers it (1 speakers, 3 headphones, 4 microphone,
    // 5 headset, 6 handset, 9 digital display audio), where the device says.
    std::optional<std::uint32_t> formFactor;
    std::optional<std::int32_t> channels;
    std::optional<std::int64_t> sampleRate;
};

struct AudioFlow {
    std::vector<AudioEndpoint> active;
    // Index into `active` of the default endpoint; nullopt when the server names none of them.
    std::optional<std::size_t> defaultIndex;
};

struct AudioEndpoints {
    AudioFlow inputs;
    AudioFlow outputs;
};

// How long a read waits for the sound server unless told otherwise.
inline constexpr std::chrono::milliseconds defaultAudioEndpointsLimit{1500};

// nullopt when no server answers within `limit` (or the connection fails).
std::optional<AudioEndpoints> readAudioEndpoints(std::chrono::milliseconds limit = defaultAudioEndpointsLimit);

// The form-factor number of a PulseAudio "device.form_factor" value for one direction.
std::optional<std::uint32_t> formFactorNumber(const std::string& value, bool capture);

}  // namespace telvor
