#include "core/quality.h"

namespace telvor {

namespace {

struct QualityInfo {
    int width;
    int height;
    int videoBitrate;
};

constexpr std::array<QualityInfo, Quality::count> qualityInfo{{
    {854, 480, 800'000},
    {1280, 720, 1'500'000},
    {1920, 1080, 2'500'000},
}};

const QualityInfo& infoOf(Quality quality) { return qualityInfo[static_cast<std::size_t>(quality.index())]; }

}  // namespace

int Quality::width() const noexcept { return infoOf(*this).width; }
int Quality::height() const noexcept { return infoOf(*this).height; }
int Quality::videoBitrate() const noexcept { return infoOf(*this).videoBitrate; }

}  // namespace telvor
