/*
 * Lists the machine's video nodes and walks the driver's nested lists of formats, frame sizes and
 * frame intervals. nodes() opens each /dev/video* entry to query it and then matches the stable
 * links to the results. formats() opens one node and calls frameSizes() for each format, which
 * calls frameRates() for each size. The driver ends a list by failing the request for the next
 * index, and fixed upper limits stop a list that would not end.
 */
#include "platform/v4l2_devices.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace telvor {
namespace {

// Repeats a request that a signal interrupted. Any other failure leaves errno as it was set, which
// formats() relies on.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do rc = ::ioctl(fd, request, arg);
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Owns one descriptor and closes it on every way out of a scope. It is not copyable, since two
// owners would close the same descriptor twice. get() is negative when the open failed.
class Fd {
public:
    explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// An interval is seconds per frame, so the rate is its inverse: 1001/30000 gives about 29.97. A
// zero numerator gives 0.0, which frameRates() removes.
double fpsOf(const v4l2_fract& interval) {
    return interval.numerator == 0 ? 0.0 : double(interval.denominator) / double(interval.numerator);
}

std::vector<double> frameRates(int fd, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    std::vector<double> rates;
    for (std::uint32_t index = 0; index < 64; ++index) {
        v4l2_frmivalenum ival{};
        ival.index = index;
        ival.pixel_format = fourcc;
        ival.width = width;
        ival.height = height;
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            rates.push_back(fpsOf(ival.discrete));
        } else {
            // A range of intervals: the shortest interval is the highest rate.
            rates.push_back(fpsOf(ival.stepwise.max));
            rates.push_back(fpsOf(ival.stepwise.min));
            // One answer describes the whole range, so there is no further index to ask for.
            break;
        }
    }
    rates.erase(std::remove(rates.begin(), rates.end(), 0.0), rates.end());
    return rates;
}

// For a range of sizes, the frame rates too are those of the largest size, since smaller ones are
// not queried.
std::vector<V4l2FrameSize> frameSizes(int fd, std::uint32_t fourcc) {
    std::vector<V4l2FrameSize> sizes;
    for (std::uint32_t index = 0; index < 256; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = fourcc;
        if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back({size.discrete.width, size.discrete.height,
                             frameRates(fd, fourcc, size.discrete.width, size.discrete.height)});
        } else {
            // A continuous or stepped range: the largest size stands for it.
            sizes.push_back({size.stepwise.max_width, size.stepwise.max_height,
                             frameRates(fd, fourcc, size.stepwise.max_width, size.stepwise.max_height)});
            break;
        }
    }
    return sizes;
}

class SystemV4l2Enumerator final : public V4l2Enumerator {
public:
    std::vector<V4l2Node> nodes() override {
        namespace fs = std::filesystem;
        std::vector<std::pair<int, V4l2Node>> found;
        std::error_code ec;
        // With an error code given, a folder that cannot be opened yields an empty loop instead of
        // an exception. The same holds for the by-id folder, which is absent on machines without
        // such links.
        for (const auto& entry : fs::directory_iterator("/dev", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("video", 0) != 0) continue;
            char* end = nullptr;
            const long number = std::strtol(name.c_str() + 5, &end, 10);
            // Accepts only "video" followed by a complete number: "video10" gives 10, while
            // "video" and "video0x" are skipped.
            if (end == name.c_str() + 5 || *end != '\0' || number < 0 || number > INT_MAX) continue;
            V4l2Node node;
            node.path = entry.path().string();
            Fd fd(node.path);
            if (fd.get() < 0) continue;
            v4l2_capability cap{};
            if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) continue;
            // `capabilities` describes the whole physical device, `device_caps` just this node.
            // Without the distinction, a camera's metadata node would look like a capture node
            // too.
            const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            node.videoCapture = (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
            // Stops at the end of the array even if the driver left no terminator.
            node.card.assign(reinterpret_cast<const char*>(cap.card),
                             strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
            found.emplace_back(int(number), std::move(node));
        }
        for (const auto& link : fs::directory_iterator("/dev/v4l/by-id", ec)) {
            // Resolves the link to the real node path. A dangling link sets the error code and is
            // skipped; if several links lead to one node, the first one listed is kept.
            const fs::path target = fs::canonical(link.path(), ec);
            if (ec) continue;
            for (auto& [number, node] : found) {
                if (target == fs::path(node.path) && node.byIdPath.empty()) node.byIdPath = link.path().string();
            }
        }
        // The order of directory entries is unspecified, and sorting by the number puts video2
        // before video10.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<V4l2Node> result;
        for (auto& entry : found) result.push_back(std::move(entry.second));
        return result;
    }

    std::optional<std::vector<V4l2Format>> formats(const std::string& path) override {
        Fd fd(path);
        if (fd.get() < 0) return std::nullopt;
        std::vector<V4l2Format> formats;
        for (std::uint32_t index = 0; index < 64; ++index) {
            v4l2_fmtdesc desc{};
            desc.index = index;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) != 0) {
                // EINVAL on the first index means the node has no capture formats, which is a
                // valid empty list. Any other error there means the query itself failed. A failure
                // at a later index ends the list and keeps what was found.
                if (index == 0 && errno != EINVAL) return std::nullopt;
                break;
            }
            formats.push_back({desc.pixelformat, (desc.flags & V4L2_FMT_FLAG_COMPRESSED) != 0,
                               frameSizes(fd.get(), desc.pixelformat)});
        }
        return formats;
    }
};

}  // namespace

V4l2Enumerator& systemV4l2Enumerator() {
    // Created on the first call and shared by all callers; it holds no state between calls.
    static SystemV4l2Enumerator enumerator;
    return enumerator;
}

}  // namespace telvor
