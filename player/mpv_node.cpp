#include "player/mpv_node.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace telvor {

OwnedMpvNode::OwnedMpvNode(const nlohmann::ordered_json& value) { fill(root_, value); }

void OwnedMpvNode::fill(mpv_node& node, const nlohmann::ordered_json& value) {
    node = mpv_node{};
    if (value.is_string()) {
        node.format = MPV_FORMAT_STRING;
        node.u.string = strings_.emplace_back(value.get<std::string>()).data();
    } else if (value.is_boolean()) {
        node.format = MPV_FORMAT_FLAG;
        node.u.flag = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        node.format = MPV_FORMAT_INT64;
        node.u.int64 = value.get<std::int64_t>();
    } else if (value.is_number()) {
        node.format = MPV_FORMAT_DOUBLE;
        node.u.double_ = value.get<double>();
    } else if (value.is_array() || value.is_object()) {
        const bool object = value.is_object();
        node.format = object ? MPV_FORMAT_NODE_MAP : MPV_FORMAT_NODE_ARRAY;
        // Sized before any element is filled, so the addresses handed to libmpv stay put.
        auto& values = values_.emplace_back(value.size());
        auto& keys = keys_.emplace_back(object ? value.size() : 0);
        std::size_t i = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++i) {
            if (object) keys[i] = strings_.emplace_back(it.key()).data();
            fill(values[i], *it);
        }
        mpv_node_list& list = lists_.emplace_back();
        list.num = static_cast<int>(values.size());
        list.values = values.data();
        list.keys = object ? keys.data() : nullptr;
        node.u.list = &list;
    } else {
        node.format = MPV_FORMAT_NONE;
    }
}

nlohmann::ordered_json jsonFromNode(const mpv_node& node) {
    switch (node.format) {
        case MPV_FORMAT_STRING:
            return node.u.string ? nlohmann::ordered_json(std::string(node.u.string)) : nlohmann::ordered_json();
        case MPV_FORMAT_FLAG: return node.u.flag != 0;
        case MPV_FORMAT_INT64: return node.u.int64;
        case MPV_FORMAT_DOUBLE:
            // JSON has no NaN or infinity.
            if (node.u.double_ != node.u.double_ || node.u.double_ > std::numeric_limits<double>::max() ||
                node.u.double_ < -std::numeric_limits<double>::max()) {
                return nullptr;
            }
            return node.u.double_;
        case MPV_FORMAT_NODE_ARRAY: {
            auto array = nlohmann::ordered_json::array();
            if (node.u.list) {
                for (int i = 0; i < node.u.list->num; ++i) array.push_back(jsonFromNode(node.u.list->values[i]));
            }
            return array;
        }
        case MPV_FORMAT_NODE_MAP: {
            auto object = nlohmann::ordered_json::object();
            if (node.u.list) {
                for (int i = 0; i < node.u.list->num; ++i) {
                    if (node.u.list->keys && node.u.list->keys[i]) {
                        object[node.u.list->keys[i]] = jsonFromNode(node.u.list->values[i]);
                    }
                }
            }
            return object;
        }
        default: return nullptr;
    }
}

namespace {

const mpv_node* member(const mpv_node& map, std::string_view key) {
    if (map.format != MPV_FORMAT_NODE_MAP || !map.u.list || !map.u.list->keys) return nullptr;
    for (int i = 0; i < map.u.list->num; ++i) {
        if (map.u.list->keys[i] && key == map.u.list->keys[i]) return &map.u.list->values[i];
    }
    return nullptr;
}

std::int64_t integer(const mpv_node* node) { return node && node->format == MPV_FORMAT_INT64 ? node->u.int64 : -1; }

std::string text(const mpv_node* node) {
    return node && node->format == MPV_FORMAT_STRING && node->u.string ? node->u.string : std::string();
}

}  // namespace

RawFrame rawFrameFromNode(const mpv_node& node) {
    const std::int64_t width = integer(member(node, "w"));
    const std::int64_t height = integer(member(node, "h"));
    const std::int64_t stride = integer(member(node, "stride"));
    const std::string format = text(member(node, "format"));
    const mpv_node* data = member(node, "data");
    const bool hasData = data && data->format == MPV_FORMAT_BYTE_ARRAY && data->u.ba && data->u.ba->data;
    if (format != "bgr0") {
        throw PlayerError("The screenshot came in an unknown pixel format \"" + format + "\".", MPV_ERROR_UNSUPPORTED);
    }
    const std::int64_t limit = 1 << 15;
    if (!hasData || width <= 0 || height <= 0 || width > limit || height > limit || stride < width * 4 ||
        stride > width * 4 + 4096 || static_cast<std::uint64_t>(stride * height) > data->u.ba->size) {
        throw PlayerError("The screenshot's sizes do not fit its pixels.", MPV_ERROR_GENERIC);
    }
    RawFrame frame;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.stride = static_cast<int>(stride);
    frame.format = format;
    frame.pixels = QByteArray(static_cast<const char*>(data->u.ba->data), static_cast<qsizetype>(stride * height));
    return frame;
}

std::vector<AudioOutput> audioOutputsFromNode(const mpv_node& node) {
    std::vector<AudioOutput> outputs;
    if (node.format != MPV_FORMAT_NODE_ARRAY || !node.u.list) return outputs;
    for (int i = 0; i < node.u.list->num; ++i) {
        const mpv_node& entry = node.u.list->values[i];
        AudioOutput output{text(member(entry, "name")), text(member(entry, "description"))};
        if (!output.name.empty()) outputs.push_back(std::move(output));
    }
    return outputs;
}

std::vector<AudioOutput> desktopAudioOutputs(const std::vector<AudioOutput>& outputs) {
    const auto ofSoundServer = [](const AudioOutput& o) {
        return o.name.rfind("pulse/", 0) == 0 || o.name.rfind("pipewire/", 0) == 0;
    };
    const bool server = std::any_of(outputs.begin(), outputs.end(), ofSoundServer);
    std::vector<AudioOutput> chosen;
    for (const AudioOutput& o : outputs) {
        if (o.name == "auto" || o.description.empty()) continue;
        if (server && !ofSoundServer(o)) continue;
        chosen.push_back(o);
    }
    return chosen;
}

}  // namespace telvor
