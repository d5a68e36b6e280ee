// The station's players in tests and benchmarks: they decode but neither draw nor sound.
#pragma once

#include "player/media_player.h"

#include <memory>

namespace telvor::testing {

inline std::unique_ptr<MediaPlayer> quietPlayer(const MediaPlayerOptions& options) {
    MediaPlayerOptions quiet = options;
    quiet.mpvOptions.insert(quiet.mpvOptions.begin(), {{"vo", "null"}, {"ao", "null"}});
    return std::make_unique<MediaPlayer>(quiet);
}

}  // namespace telvor::testing
