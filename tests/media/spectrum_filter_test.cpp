#include "media/spectrum_filter.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(SpectrumFilter, DefaultSettingsGiveTheReferenceChain) {
    const SpectrumSettings defaults;
    std::string halvings;
    for (int i = 0; i < 5; ++i) halvings += "dilation=coordinates=16,scale=iw/2:1:flags=neighbor,";
    EXPECT_EQ(spectrumFilter(defaults),
              "[viz]showspectrum=s=768x1:orientation=horizontal:slide=replace:fscale=log:start=50:stop=8000:scale=log:"
              "drange=60:limit=-18:color=channel:fps=30,format=gray," +
                  halvings +
                  "lagfun=decay=0.8,scale=312:82:flags=neighbor,geq=lum='255*lt(mod(X,13),10)*lt(mod((81-Y),6),4)*"
                  "lt(floor((81-Y)/6)+0.5,p(X,Y)*14/255)',crop=309:82:0:0,format=rgba,"
                  "colorchannelmixer=rr=1:gg=1:bb=1:ar=1:aa=0[bars]");
    EXPECT_EQ(spectrumPosition(defaults), "x=48:y=48");
}

TEST(SpectrumFilter, BinRowHalvesToTheBarCount) {
    struct Row {
        int bars, bins, halvings;
    };
    for (const Row row : {Row{64, 512, 3}, Row{4, 512, 7}, Row{33, 528, 4}, Row{24, 768, 5}}) {
        SpectrumSettings s;
        s.bars = row.bars;
        const std::string chain = spectrumFilter(s);
        EXPECT_NE(chain.find("showspectrum=s=" + std::to_string(row.bins) + "x1:"), std::string::npos) << row.bars;
        EXPECT_EQ(count(chain, "dilation=coordinates=16,scale=iw/2:1:flags=neighbor"), row.halvings) << row.bars;
    }
}

TEST(SpectrumFilter, OptionalPartsMirrorAndColour) {
    SpectrumSettings s;
    s.smoothing = 0;
    s.barGap = 0;
    EXPECT_EQ(spectrumFilter(s).find("lagfun"), std::string::npos);
    EXPECT_EQ(spectrumFilter(s).find("crop="), std::string::npos);

    SpectrumSettings mirrored;
    mirrored.mirror = true;
    mirrored.segmented = false;
    const std::string chain = spectrumFilter(mirrored);
    EXPECT_NE(chain.find("geq=lum='255*lt(mod(X,13),10)*lt(abs(2*Y-79)/2+0.5,p(X,Y)*40/255)'"), std::string::npos);

    SpectrumSettings red;
    red.color = 0x80FF0000;
    EXPECT_NE(spectrumFilter(red).find("colorchannelmixer=rr=1:gg=0:bb=0:ar=0.502:aa=0[bars]"), std::string::npos);

    SpectrumSettings corner;
    corner.corner = SpectrumCorner::bottomRight;
    corner.offsetX = 10;
    corner.offsetY = 20;
    EXPECT_EQ(spectrumPosition(corner), "x=W-w-10:y=H-h-20");
    corner.corner = SpectrumCorner::topRight;
    EXPECT_EQ(spectrumPosition(corner), "x=W-w-10:y=20");
}

TEST(SpectrumFilter, OutOfRangeValuesAreNormalisedFirst) {
    SpectrumSettings s;
    s.bars = 1000;
    s.offsetX = -5;
    EXPECT_NE(spectrumFilter(s).find("showspectrum=s=512x1:"), std::string::npos);
    EXPECT_EQ(spectrumPosition(s), "x=0:y=48");
}

TEST(SpectrumFilter, NumbersAreShortDecimals) {
    struct Row {
        double value;
        const char* text;
    };
    for (const Row row : {Row{0.8, "0.8"}, Row{18.0, "18"}, Row{-18.0, "-18"}, Row{1.0, "1"}, Row{0.05, "0.05"},
                          Row{0.0, "0"}, Row{0.50196, "0.502"}, Row{100.0, "100"}}) {
        EXPECT_EQ(filterNumber(row.value), row.text) << row.value;
    }
}

}  // namespace
}  // namespace telvor
