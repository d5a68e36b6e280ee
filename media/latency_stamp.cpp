/*
 * Draws a clock code into a picture as an FFmpeg filter chain and reads the same code back from
 * received pixels. Both directions take their positions from LatencyStampGeometry::forSize and
 * must agree on bit order and check nibble, so a change on one side needs the matching change on
 * the other. When reading, pixels become a code, the code becomes an age against the reader's
 * clock, and implausible ages are dropped. LatencyMeter steadies successive readings, and the
 * remaining functions turn milliseconds into display and log text.
 */
#include "media/latency_stamp.h"

#include "core/number_text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace telvor {

namespace {

// The 18 cells are 14 code bits and 4 check bits; 14 bits count from 0 to 16,383, which is why the
// code wraps at latencyCodeModulo.
constexpr int kCells = 18;
constexpr int kCodeBits = 14;

int roundHalfAway(double value) { return int(std::lround(value)); }

std::string fixed(double value, int decimals) { return fixedDecimals(value, decimals); }

std::string box(int x, int y, int w, int h, std::string_view colour, const std::string& enable = {}) {
    std::string text = "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
                       ":h=" + std::to_string(h) + ":color=" + std::string(colour) + ":t=fill";
    // The expression holds commas, which would end the filter in the graph, so it goes inside
    // single quotes.
    if (!enable.empty()) text += ":enable='" + enable + "'";
    return text;
}

// Bit k of the frame's code, as an FFmpeg expression of the frame time t.
std::string bit(int k) { return "mod(floor(mod(floor(t*100),16384)/" + std::to_string(1 << k) + "),2)"; }

// Whether cell i is white: cells 0 to 13 show the code's bits, most significant first; cells 14 to 17 the
// check nibble, each as the parity of the code bits it folds (plus the constant 5's bit).
std::string cellOn(int i) {
    const int r = kCells - 1 - i;
    // Cell 0 has r = 17 and shows bit 13; cell 13 has r = 4 and shows bit 0. Below 4, r is the
    // check bit itself: cell 17 sums bits 0, 4, 8 and 12 plus 1, the same fold latencyChecksum
    // does with XOR.
    if (r >= 4) return "eq(" + bit(r - 4) + ",1)";
    std::string terms;
    for (int index = r; index < kCodeBits; index += 4) {
        if (!terms.empty()) terms += '+';
        terms += bit(index);
    }
    if ((5 >> r) & 1) terms += "+1";
    return "eq(mod(" + terms + ",2),1)";
}

struct Rgb {
    std::uint8_t r, g, b;
};

}  // namespace

// For 1280x720 this gives font 23, pad 8, top 48, a row at y 89 that is 17 high, markers 10 wide,
// and cells 184 wide in all from x 1086, with cyan at 1076 and magenta at 1270. The lower limits
// stop the stamp shrinking with very small pictures.
LatencyStampGeometry LatencyStampGeometry::forSize(int width, int height) {
    LatencyStampGeometry g;
    g.width = width;
    g.fontSize = std::max(16, roundHalfAway(0.032 * height));
    g.pad = std::max(6, roundHalfAway(0.011 * height));
    g.top = roundHalfAway(0.066 * height);
    g.barY = g.fontSize + g.top + 2 * g.pad + 2;
    g.cellHeight = std::max(14, roundHalfAway(0.024 * height));
    g.markerWidth = std::max(8, roundHalfAway(0.602 * g.cellHeight));
    g.barWidth = roundHalfAway(double(kCells * g.cellHeight) * 0.602);
    g.cellX = width - g.markerWidth - g.barWidth;
    g.boxX = std::max(0, width - g.barWidth - 2 * g.markerWidth);
    g.magentaX = width - g.markerWidth;
    return g;
}

// Code 1234 (0x4D2) gives 2 ^ 13 ^ 4 ^ 0 ^ 5 = 14. Because of the constant, code 0 needs nibble 5,
// so an all-black row fails the check.
int latencyChecksum(int code) { return (code ^ (code >> 4) ^ (code >> 8) ^ (code >> 12) ^ 5) & 15; }

std::string ffmpegFilterPath(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        if (c == '\\')
            out += '/';
        else if (c == ':')
            out += "\\:";
        else if (c == '\'')
            out += "\\'";
        else
            out += c;
    }
    return out;
}

bool filterPathCarriable(std::string_view path) { return !path.empty() && path.find('\'') == std::string_view::npos; }

std::string latencyStampFilter(int width, int height, const std::optional<std::string>& fontFile) {
    const auto g = LatencyStampGeometry::forSize(width, height);
    std::vector<std::string> parts;
    if (fontFile && filterPathCarriable(*fontFile)) {
        // Two parsers unescape this text in turn, so the colons inside the time format carry three
        // backslashes and those between arguments one. The time format stops at whole seconds; the
        // milliseconds are computed from t and padded to three digits.
        parts.push_back(
            "drawtext=fontfile='" + ffmpegFilterPath(*fontFile) +
            R"(':text='TX %{pts\:localtime\:0\:%Y-%m-%d %H\\\:%M\\\:%S}.%{eif\:mod(floor(t*1000)\,1000)\:d\:3}':x=w-tw-)" +
            std::to_string(g.pad) + ":y=" + std::to_string(g.top) + ":fontsize=" + std::to_string(g.fontSize) +
            ":fontcolor=0xEBEBEB@0.96:box=1:boxcolor=black@0.50:boxborderw=" + std::to_string(g.pad));
    }
    // Later filters paint over earlier ones, so the black box must come first; only cells whose
    // bit is set are then painted white.
    parts.push_back(box(g.boxX, g.barY, width - g.boxX, g.cellHeight, "black"));
    for (int i = 0; i < kCells; ++i) {
        // A cell's right edge is rounded exactly as the next cell's left edge, so no gaps or
        // overlaps appear: at 184 wide the edges run 0, 10, 20, 31.
        const int a = roundHalfAway(double(g.barWidth) * i / kCells);
        const int b = roundHalfAway(double(g.barWidth) * (i + 1) / kCells);
        parts.push_back(box(g.cellX + a, g.barY, b - a, g.cellHeight, "white", cellOn(i)));
    }
    parts.push_back(box(g.boxX, g.barY, g.markerWidth, g.cellHeight, "0x00FFFF"));
    parts.push_back(box(g.magentaX, g.barY, g.markerWidth, g.cellHeight, "0xFF00FF"));
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += ',';
        text += part;
    }
    return text;
}

std::optional<int> readLatencyStamp(std::span<const std::uint8_t> bgra, int width, int height) {
    if (width < 8 || height < 8) return std::nullopt;
    // Dividing the buffer size avoids an overflow in width times height. The pixel lambda below
    // has no bounds check and relies on this test.
    if (bgra.size() / 4 / std::size_t(width) < std::size_t(height)) return std::nullopt;

    // The sender draws the stamp at the geometry of the frame size, so only the stamp's own row is read: a
    // cyan or magenta anywhere else in the picture (sky, a sign, a test pattern's bars) cannot be taken for a
    // marker. The row's first and last lines and the cyan marker's left edge are left out, as the encoder's
    // chroma subsampling may bleed the neighbouring picture's colour into them.
    const auto g = LatencyStampGeometry::forSize(width, height);
    const int inset = std::max(1, g.cellHeight / 5);
    const int top = g.barY + inset;
    const int bottom = std::min(height, g.barY + g.cellHeight - inset);
    const int left = std::max(0, g.boxX + std::max(1, g.markerWidth / 4));
    // The minimum sizes can push the row out of a tiny picture: at height 8 it would start at y
    // 31.
    if (top >= bottom || left >= width) return std::nullopt;
    const auto pixel = [&](int x, int y) {
        const std::uint8_t* p = bgra.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
        return Rgb{p[2], p[1], p[0]};
    };

    int cyanCount = 0, magentaCount = 0;
    long cyanRows = 0, magentaRows = 0;
    int cyanRight = -1, magentaLeft = width;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < width; ++x) {
            const Rgb s = pixel(x, y);
            const int r = s.r, gr = s.g, b = s.b;
            // The difference test is needed as well: green 160 with red 90 passes both limits but
            // differs by only 70, too grey for a marker.
            if (gr > 155 && b > 155 && r < 95 && gr - r > 85) {
                ++cyanCount;
                cyanRows += y;
                cyanRight = std::max(cyanRight, x);
            } else if (r > 155 && b > 155 && gr < 95 && r - gr > 85) {
                ++magentaCount;
                magentaRows += y;
                magentaLeft = std::min(magentaLeft, x);
            }
        }
    }
    if (cyanCount < 4 || magentaCount < 4) return std::nullopt;
    const double cyanRow = double(cyanRows) / cyanCount;
    const double magentaRow = double(magentaRows) / magentaCount;
    // Both markers on the one row of the stamp, with room for the cells between them.
    if (std::fabs(cyanRow - magentaRow) > std::max(1.0, (bottom - top) / 2.0)) return std::nullopt;
    // The cells are measured between the inner marker edges as received, not taken from the
    // geometry. A sharp 1280x720 stamp gives 1270 - 1085 - 1 = 184; under two pixels a cell is
    // refused.
    const int span = magentaLeft - cyanRight - 1;
    if (span < 2 * kCells) return std::nullopt;

    const int row = roundHalfAway((cyanRow + magentaRow) * 0.5);
    std::array<double, kCells> values{};
    for (int l = 0; l < kCells; ++l) {
        const int x = cyanRight + 1 + int(std::floor((l + 0.5) * span / kCells));
        double sum = 0;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int sy = row + dy, sx = x + dx;
                // Keeps marker colour out of the averages of the first and last cells.
                if (sy < top || sy >= bottom || sx <= cyanRight || sx >= magentaLeft) continue;
                const Rgb s = pixel(sx, sy);
                sum += 0.299 * s.r + 0.587 * s.g + 0.114 * s.b;
                ++count;
            }
        }
        values[std::size_t(l)] = count ? sum / count : 0.0;
    }
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    // A valid row always mixes black and white, since code 0 has check 5 and code 16,383 has check
    // 9, so low contrast means no stamp.
    if (*hi - *lo < 45) return std::nullopt;
    // The midpoint adapts to the received levels: cells at 60 and 180 are split at 120.
    const double threshold = (*hi + *lo) / 2;
    int n = 0;
    for (double value : values) n = (n << 1) | (value >= threshold ? 1 : 0);
    const int code = (n >> 4) & 0x3FFF;
    if ((n & 15) != latencyChecksum(code)) return std::nullopt;
    return code;
}

// The subtraction survives the code's wrap: at nowMs 163,880 and code 16,380 it gives 16,388 -
// 16,380 = 8, so 80 ms. An age of 163,840 ms or more is indistinguishable from one shorter by that
// period.
std::int64_t latencyDeltaMs(int code, std::int64_t nowMs) {
    std::int64_t d = (nowMs / 10 - code) % latencyCodeModulo;
    if (d < 0) d += latencyCodeModulo;
    return d * 10;
}

std::optional<std::int64_t> decodeLatencyStamp(std::span<const std::uint8_t> bgra, int width, int height,
                                               std::int64_t nowMs) {
    const auto code = readLatencyStamp(bgra, width, height);
    if (!code) return std::nullopt;
    const std::int64_t d = latencyDeltaMs(*code, nowMs);
    // The upper limit also drops a sender clock running ahead: 100 ms ahead wraps round to 163,740
    // ms.
    if (d < 50 || d > 60000) return std::nullopt;
    return d;
}

void LatencyMeter::add(std::optional<std::int64_t> readingMs, std::int64_t nowMs) {
    if (readingMs) {
        lastMs_ = nowMs;
        readings_.push_back(*readingMs);
        if (readings_.size() > capacity) readings_.erase(readings_.begin());
        return;
    }
    // The gap is tested only when an unreadable frame arrives, and exactly 5,000 ms still keeps
    // the readings.
    if (lastMs_ && nowMs - *lastMs_ > forgetAfterMs) reset();
}

std::optional<std::int64_t> LatencyMeter::medianMs() const {
    if (readings_.empty()) return std::nullopt;
    // Sorts a copy, because add drops the oldest reading by its position in readings_.
    auto sorted = readings_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

void LatencyMeter::reset() {
    readings_.clear();
    lastMs_.reset();
}

std::string latencyLabel(std::int64_t ms) { return "Δ " + fixed(double(ms) / 1000, 2) + "s"; }

std::string latencyReadout(std::int64_t deltaMs, std::optional<std::int64_t> bufferMs, bool radioAndRepeater) {
    if (!bufferMs) return latencyLabel(deltaMs);
    // A buffer larger than the measured delay gives a chain share of 0 rather than a negative one;
    // 1,230 ms with 400 ms buffered leaves 830.
    const std::int64_t chain = std::max<std::int64_t>(0, deltaMs - *bufferMs);
    return latencyLabel(deltaMs) + " · " + (radioAndRepeater ? "RF+Rpt" : "Chain") + " " +
           fixed(double(chain) / 1000, 2) + "s" + " · Buf " + fixed(double(*bufferMs) / 1000, 2) + "s";
}

std::string latencyVideoLabel(std::int64_t ms) { return "RX latency " + fixed(double(ms) / 1000, 1) + "s"; }

std::string latencyLogLine(std::optional<std::int64_t> bufferMs, std::int64_t deltaMs, std::string_view pathLabel,
                           std::string_view profileLabel) {
    return "path=" + std::string(pathLabel) + " platform=linux profile=" + std::string(profileLabel) +
           " delta_ms=" + std::to_string(deltaMs) + " buf_ms=" + (bufferMs ? std::to_string(*bufferMs) : "n/a") +
           " chain_ms=" + (bufferMs ? std::to_string(std::max<std::int64_t>(0, deltaMs - *bufferMs)) : "n/a");
}

std::optional<std::int64_t> latencyBufferMs(std::int64_t bufferedUntilUs, std::int64_t positionUs) {
    // Position 0 is valid, but a buffered end of 0 means no buffer. A position past the buffered
    // end gives 0, not none.
    if (bufferedUntilUs <= 0 || positionUs < 0) return std::nullopt;
    return std::max<std::int64_t>(0, (bufferedUntilUs - positionUs) / 1000);
}

}  // namespace telvor
