// Video capture nodes as the v4l2 driver interface describes them: which nodes exist, what the driver says
// they are, and the formats, frame sizes and frame intervals each offers. Only reads; nothing is streamed.
// Turning this into cameras and modes is the media library's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

struct V4l2Node {
    std::string path;           // "/dev/videoN"
    std::string byIdPath;       // the stable "/dev/v4l/by-id/..." link to it, empty when there is none
    std::string card;           // the driver's name for the device
    bool videoCapture = false;  // a picture source (metadata and output nodes are not)
    bool operator==(const V4l2Node&) const = default;
};

struct V4l2FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The frame rates the driver offers at this size, in frames per second; empty when it lists none.
    std::vector<double> fps;
    bool operator==(const V4l2FrameSize&) const = default;
};

struct V4l2Format {
    std::uint32_t fourcc = 0;
    bool compressed = false;
    std::vector<V4l2FrameSize> sizes;
    bool operator==(const V4l2Format&) const = default;
};

// The four-character code as the driver writes it, e.g. 'M','J','P','G'.
constexpr std::uint32_t v4l2Fourcc(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | (std::uint32_t(std::uint8_t(b)) << 8) |
           (std::uint32_t(std::uint8_t(c)) << 16) | (std::uint32_t(std::uint8_t(d)) << 24);
}

class V4l2Enumerator {
public:
    virtual ~V4l2Enumerator() = default;
    // Every /dev/video* node, in the order of their numbers.
    virtual std::vector<V4l2Node> nodes() = 0;
    // The formats of one node; nullopt when it cannot be opened or queried.
    virtual std::optional<std::vector<V4l2Format>> formats(const std::string& path) = 0;
};

// The enumerator of this machine's driver interface.
V4l2Enumerator& systemV4l2Enumerator();

}  // namespace telvor
