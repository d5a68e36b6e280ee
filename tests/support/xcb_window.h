// A tiny X11 client for the host's tests: finds the host's window by its process id and sends it what a
// window manager or the operator would (the real WM_DELETE_WINDOW close message, maximise, minimise).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telvor::testing {

class XcbClient {
public:
    // `display`: an X display name such as ":93"; the one in DISPLAY when null.
    explicit XcbClient(const char* display = nullptr) : connection_(xcb_connect(display, nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XcbClient() { xcb_disconnect(connection_); }
    bool ok() const { return root_ != 0; }

    xcb_atom_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* property, xcb_atom_t type) {
        std::vector<std::uint32_t> out;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(property), type, 0, 4096), nullptr);
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    // The managed top-level window whose _NET_WM_PID is `pid`.
    std::optional<xcb_window_t> windowOfProcess(std::int64_t pid) {
        for (std::uint32_t w : cardinals(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
            const auto pids = cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (!pids.empty() && pids[0] == static_cast<std::uint32_t>(pid)) return w;
        }
        return std::nullopt;
    }

    // The managed top-level window of process `pid` with this title (a dialog of the program, say).
    std::optional<xcb_window_t> windowOfProcess(std::int64_t pid, const std::string& wantedTitle) {
        for (std::uint32_t w : cardinals(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
            const auto pids = cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (!pids.empty() && pids[0] == static_cast<std::uint32_t>(pid) && title(w) == wantedTitle) return w;
        }
        return std::nullopt;
    }

    // Asks the window manager to put the window's frame with its top-left corner at (x, y) of the screen.
    void moveFrame(xcb_window_t window, int x, int y) {
        // North-west gravity, x and y given, from a pager-like tool (which managers always obey).
        sendToRoot(window, atom("_NET_MOVERESIZE_WINDOW"),
                   {1u | (1u << 8) | (1u << 9) | (2u << 12), static_cast<std::uint32_t>(x),
                    static_cast<std::uint32_t>(y), 0, 0});
    }

    void sendDeleteWindow(xcb_window_t window) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = atom("WM_PROTOCOLS");
        e.data.data32[0] = atom("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(connection_);
    }

    void maximize(xcb_window_t window) {
        sendToRoot(window, atom("_NET_WM_STATE"),
                   {1, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1});
    }
    void minimize(xcb_window_t window) { sendToRoot(window, atom("WM_CHANGE_STATE"), {3, 0, 0, 0}); }

    bool isMaximized(xcb_window_t window) {
        const auto states = cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        const xcb_atom_t horz = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        for (auto s : states)
            if (s == horz) return true;
        return false;
    }

    // The window's UTF-8 title (_NET_WM_NAME), as the window manager shows it.
    std::string title(xcb_window_t window) {
        std::string out;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 4096),
            nullptr);
        if (reply && reply->format == 8) {
            out.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        }
        std::free(reply);
        return out;
    }

    // Where a point of the window lies on the root window (the screen).
    std::optional<std::pair<int, int>> toRoot(xcb_window_t window, int x, int y) {
        auto* reply = xcb_translate_coordinates_reply(
            connection_,
            xcb_translate_coordinates(connection_, window, root_, static_cast<int16_t>(x), static_cast<int16_t>(y)),
            nullptr);
        if (!reply) return std::nullopt;
        std::pair<int, int> at{reply->dst_x, reply->dst_y};
        std::free(reply);
        return at;
    }

    // The window's size.
    std::optional<std::pair<int, int>> size(xcb_window_t window) {
        auto* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (!reply) return std::nullopt;
        std::pair<int, int> wh{reply->width, reply->height};
        std::free(reply);
        return wh;
    }

    // The pixels of a rectangle of the window as the screen shows it (32 bits a pixel), empty when not readable.
    std::vector<std::uint8_t> pixels(xcb_window_t window, int x, int y, int width, int height) {
        std::vector<std::uint8_t> out;
        auto* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
            nullptr);
        if (reply) {
            const auto* data = xcb_get_image_data(reply);
            out.assign(data, data + xcb_get_image_data_length(reply));
        }
        std::free(reply);
        return out;
    }

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }

private:
    void sendToRoot(xcb_window_t window, xcb_atom_t type, std::vector<std::uint32_t> data) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = type;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.data.data32[i] = data[i];
        xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(connection_);
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

}  // namespace telvor::testing
