// Between libmpv's node trees and the player's values: JSON into an owned node tree for commands, and the
// nodes of replies and observed properties back into JSON, screenshots and audio outputs.
#pragma once

#include "player/media_player.h"

#include <mpv/client.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <vector>

namespace telvor {

// A node tree that owns all its memory, built from JSON (strings, numbers, booleans, arrays, objects).
// Valid while the object lives; libmpv copies what it is given.
class OwnedMpvNode {
public:
    explicit OwnedMpvNode(const nlohmann::ordered_json& value);
    OwnedMpvNode(const OwnedMpvNode&) = delete;
    OwnedMpvNode& operator=(const OwnedMpvNode&) = delete;

    mpv_node* get() { return &root_; }

private:
    void fill(mpv_node& node, const nlohmann::ordered_json& value);

    mpv_node root_{};
    std::deque<std::string> strings_;
    std::deque<std::vector<mpv_node>> values_;
    std::deque<std::vector<char*>> keys_;
    std::deque<mpv_node_list> lists_;
};

// A node as JSON; byte arrays become null.
nlohmann::ordered_json jsonFromNode(const mpv_node& node);

// The reply of "screenshot-raw": a map with "w", "h", "stride", "format" and "data". Raises PlayerError for a
// reply whose sizes do not fit its data or whose format is not "bgr0".
RawFrame rawFrameFromNode(const mpv_node& node);

// The entries of "audio-device-list" that have a name.
std::vector<AudioOutput> audioOutputsFromNode(const mpv_node& node);

}  // namespace telvor
