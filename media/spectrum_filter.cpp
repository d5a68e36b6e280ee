#include "media/spectrum_filter.h"

#include "core/number_text.h"

#include <vector>

namespace telvor {

std::string filterNumber(double value) { return trimmedDecimals(value, 4); }

std::string spectrumFilter(const SpectrumSettings& raw) {
    const SpectrumSettings s = raw.normalized();
    const int height = s.renderedHeight();
    const int pitch = s.barWidth + s.barGap;

    // The smallest row of bins from 512 up that halves to exactly `bars` columns.
    int halvings = 0;
    int bins = s.bars;
    while (bins < 512) {
        bins *= 2;
        ++halvings;
    }

    const std::string row =
        s.mirror ? "abs(2*Y-" + std::to_string(height - 1) + ")/2" : "(" + std::to_string(height - 1) + "-Y)";
    const std::string mask = "lt(mod(X," + std::to_string(pitch) + ")," + std::to_string(s.barWidth) + ")";
    std::string level;
    if (s.segmented) {
        const std::string step = std::to_string(s.segmentHeight + s.segmentGap);
        level = "lt(mod(" + row + "," + step + ")," + std::to_string(s.segmentHeight) + ")*lt(floor(" + row + "/" +
                step + ")+0.5,p(X,Y)*" + std::to_string(s.segments()) + "/255)";
    } else {
        const double full = s.mirror ? height / 2.0 : double(height);
        level = "lt(" + row + "+0.5,p(X,Y)*" + filterNumber(full) + "/255)";
    }

    std::vector<std::string> parts;
    parts.push_back("[viz]showspectrum=s=" + std::to_string(bins) +
                    "x1:orientation=horizontal:slide=replace:fscale=" + (s.logScale ? "log" : "lin") +
                    ":start=" + std::to_string(s.minHz) + ":stop=" + std::to_string(s.maxHz) +
                    ":scale=log:drange=60:limit=" + filterNumber(-s.sensitivityDb) + ":color=channel:fps=30");
    parts.push_back("format=gray");
    for (int i = 0; i < halvings; ++i) {
        parts.push_back("dilation=coordinates=16");
        parts.push_back("scale=iw/2:1:flags=neighbor");
    }
    if (s.smoothing > 0) parts.push_back("lagfun=decay=" + filterNumber(s.smoothing));
    parts.push_back("scale=" + std::to_string(pitch * s.bars) + ":" + std::to_string(height) + ":flags=neighbor");
    parts.push_back("geq=lum='255*" + mask + "*" + level + "'");
    if (s.barGap > 0) {
        parts.push_back("crop=" + std::to_string(s.bars * pitch - s.barGap) + ":" + std::to_string(height) + ":0:0");
    }
    parts.push_back("format=rgba");
    const auto colour = std::uint32_t(s.color);
    const auto channel = [&](int shift) { return filterNumber(double((colour >> shift) & 0xFF) / 255); };
    parts.push_back("colorchannelmixer=rr=" + channel(16) + ":gg=" + channel(8) + ":bb=" + channel(0) +
                    ":ar=" + channel(24) + ":aa=0[bars]");

    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += ',';
        text += part;
    }
    return text;
}

std::string spectrumPosition(const SpectrumSettings& raw) {
    const SpectrumSettings s = raw.normalized();
    const bool right = s.corner == SpectrumCorner::topRight || s.corner == SpectrumCorner::bottomRight;
    const bool bottom = s.corner == SpectrumCorner::bottomLeft || s.corner == SpectrumCorner::bottomRight;
    return "x=" + (right ? "W-w-" + std::to_string(s.offsetX) : std::to_string(s.offsetX)) +
           ":y=" + (bottom ? "H-h-" + std::to_string(s.offsetY) : std::to_string(s.offsetY));
}

}  // namespace telvor
