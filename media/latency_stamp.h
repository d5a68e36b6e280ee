// The latency stamp: a row of 18 black-or-white cells between a cyan and a magenta marker that the encoder
// burns into the top-right corner of the transmitted picture, carrying the frame's wall-clock time in
// hundredths of a second modulo 16,384 and a 4-bit check. The station reads it back from the received
// picture and subtracts it from its own clock; this header holds the drawing filter, the reader, the meter
// of the last readings and the texts that show and log them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvor {

inline constexpr int latencyCodeModulo = 16384;

// Where the stamp's parts sit in a picture of the given output size.
struct LatencyStampGeometry {
    int width = 0;
    int fontSize = 0;
    int pad = 0;
    int top = 0;
    int barY = 0;  // top of the cell row
    int cellHeight = 0;
    int markerWidth = 0;
    int barWidth = 0;  // all 18 cells
    int cellX = 0;     // left of cell 0
    int boxX = 0;      // left of the cyan marker and of the black box
    int magentaX = 0;

    static LatencyStampGeometry forSize(int width, int height);
    bool operator==(const LatencyStampGeometry&) const = default;
};

// The check nibble of a 14-bit code.
int latencyChecksum(int code);

// A file path written for a filter option value inside single quotes: "\" becomes "/", ":" and "'" get a
// backslash.
std::string ffmpegFilterPath(std::string_view path);

// Whether a font path survives the filter graph's quoting. A single quote ends the quoted value whatever
// precedes it, so a path holding one cannot be given to drawtext.
bool filterPathCarriable(std::string_view path);

// The drawtext/drawbox chain that draws the stamp into a picture of W x H (the output size). With a font the
// chain begins with the "TX" date-and-time line; a font path the graph cannot carry counts as no font.
std::string latencyStampFilter(int width, int height, const std::optional<std::string>& fontFile);

// Reads the 14-bit code from a frame of 4-byte pixels in the order blue, green, red, alpha, rows top to bottom
// with no padding. Only the stamp's row at the geometry of the frame size is looked at, so the rest of the
// picture may hold any colour. None for anything that is not a clean stamp.
std::optional<int> readLatencyStamp(std::span<const std::uint8_t> bgra, int width, int height);

// The age in milliseconds of a code read at `nowMs` (wall clock, ms since the epoch): 0 to 163,830.
std::int64_t latencyDeltaMs(int code, std::int64_t nowMs);

// A plausible latency (50 ms to 60 s) read from the frame, or none.
std::optional<std::int64_t> decodeLatencyStamp(std::span<const std::uint8_t> bgra, int width, int height,
                                               std::int64_t nowMs);

// The last readings of the receive scan (at most 5). A run of unreadable frames forgets them after 5 s.
class LatencyMeter {
public:
    static constexpr std::size_t capacity = 5;
    static constexpr std::int64_t forgetAfterMs = 5000;

    void add(std::optional<std::int64_t> readingMs, std::int64_t nowMs);
    // The middle reading; for an even count the upper of the two middle ones.
    std::optional<std::int64_t> medianMs() const;
    void reset();
    const std::vector<std::int64_t>& readings() const { return readings_; }

private:
    std::vector<std::int64_t> readings_;
    std::optional<std::int64_t> lastMs_;
};

// "Δ 1.25s".
std::string latencyLabel(std::int64_t ms);
// The label alone, or with the chain share and the player's buffer: "Δ 1.23s · RF+Rpt 0.83s · Buf 0.40s".
std::string latencyReadout(std::int64_t deltaMs, std::optional<std::int64_t> bufferMs, bool radioAndRepeater);
// "RX latency 1.2s", the overlay card's latency text.
std::string latencyVideoLabel(std::int64_t ms);
// "path=... platform=linux profile=... delta_ms=... buf_ms=... chain_ms=...".
std::string latencyLogLine(std::optional<std::int64_t> bufferMs, std::int64_t deltaMs, std::string_view pathLabel,
                           std::string_view profileLabel);
// Milliseconds of media buffered ahead of the playing position (both in microseconds), or none when the player
// reports no buffer.
std::optional<std::int64_t> latencyBufferMs(std::int64_t bufferedUntilUs, std::int64_t positionUs);

}  // namespace telvor
