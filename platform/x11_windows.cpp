/*
 * Asks the X server about windows, pointer and keyboard, and sends requests to it and the window
 * manager, by blocking round trips over a Connection that closes when the call returns. A failed
 * reply becomes an empty result, zero or false; only clientWindows() lets a DisplayError out.
 * Requests meant for the manager travel as client messages to the root window. The listing and the
 * single-window lookup share describe(), which puts a description together from many separate
 * properties. Two things outlast a call: the display name source, and the connection
 * startRedirection() keeps open.
 */
#include "platform/x11_windows.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <poll.h>

namespace telvor::x11 {

namespace {
// Atomic because the calls may run on any thread while the source is being set; null means that
// none was given.
std::atomic<DisplayNameSource> displayNameSource{nullptr};
}  // namespace

void setDisplayNameSource(DisplayNameSource source) { displayNameSource.store(source); }

// The pointer is loaded once, so the source tested is the source called even if another thread
// swaps it in between.
QByteArray displayName() {
    const DisplayNameSource source = displayNameSource.load();
    return source ? source() : QByteArray();
}

namespace {

// xcb hands out replies and errors as malloc'd blocks that the caller must free, hence std::free
// in place of delete.
template <typename T>
struct FreeDeleter {
    void operator()(T* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Used both ways: describe() compares it with the state read from WM_STATE, and iconifyWindow()
// sends it as the state wanted.
constexpr std::uint32_t iconicState = 3;        // WM_STATE
constexpr std::uint16_t button1Mask = 1u << 8;  // XCB_BUTTON_MASK_1
constexpr std::uint32_t escapeKeysym = 0xff1b;

// One connection to the display displayName() names, with the atoms the calls need.
class Connection {
public:
    Connection() : Connection(displayName()) {}
    explicit Connection(const QByteArray& display)
        : connection_(xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber_)) {
        // xcb_connect returns an object even when it fails, so its error state has to be asked.
        // Leaving here keeps screen_ null, which makes usable() false.
        if (!ok()) return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // The connect call has stored the screen number from the display name: ":0.1" gives 1, so
        // the walk takes one step. A number beyond the server's screens runs the iterator out and
        // leaves screen_ null.
        for (int i = 0; i < screenNumber_ && screens.rem; ++i) xcb_screen_next(&screens);
        if (screens.rem) screen_ = screens.data;
    }
    ~Connection() { xcb_disconnect(connection_); }
    // A copy would disconnect the same connection a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return connection_ && !xcb_connection_has_error(connection_); }
    // Whatever needs the root window must test this; ok() is enough for the repaints, which name
    // only the windows they are given.
    bool usable() const { return ok() && screen_; }
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return screen_ ? screen_->root : xcb_window_t(XCB_WINDOW_NONE); }

    // The 0 lets the server create a name it does not know yet, so XCB_ATOM_NONE comes back only
    // when the reply fails. Each call is a round trip; nothing is cached.
    xcb_atom_t atom(const char* name) {
        const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name);
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The property's raw value, or nullopt when the window or the property does not exist.
    std::optional<QByteArray> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, int* format = nullptr) {
        // The length counts 4-byte units: 1 << 20 of them is 4 MiB, and a longer value is cut
        // there. The first 0 leaves the property in place after reading.
        const xcb_get_property_cookie_t cookie = xcb_get_property(connection_, 0, window, name, type, 0, 1 << 20);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
        if (format) *format = reply->format;
        const int length = xcb_get_property_value_length(reply.get());
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    }

    // Reads a property as a list of 32-bit items: 12 bytes give three. A missing property, another
    // format and an empty list all give an empty vector, so a caller who must tell them apart asks
    // property() first.
    std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        int format = 0;
        const std::optional<QByteArray> value = property(window, name, type, &format);
        std::vector<std::uint32_t> out;
        if (!value || format != 32) return out;
        for (qsizetype i = 0; i + 4 <= value->size(); i += 4) {
            std::uint32_t item;
            // Copied out because the byte array promises no alignment for a 32-bit read.
            std::memcpy(&item, value->constData() + i, 4);
            out.push_back(item);
        }
        return out;
    }

    // The two substructure masks address the event to whoever selected them on the root, which is
    // the window manager. `window` is the subject of the message, not its receiver. Fields left
    // unset go out as zero.
    void sendToRoot(xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1 = 0,
                    std::uint32_t d2 = 0) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        event.data.data32[0] = d0;
        event.data.data32[1] = d1;
        event.data.data32[2] = d2;
        xcb_send_event(connection_, 0, root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        sync();
    }

    // Waits until the server has handled everything sent so far, so that a request is never left
    // unread in a connection that closes right after it.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    // Declared before connection_ on purpose: members are initialised in this order, so the 0 is
    // in place before xcb_connect writes the real number through the pointer.
    int screenNumber_ = 0;
    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
};

// Only this first request decides whether the window exists. One destroyed while the properties
// are being read still gives a description, with the remaining fields at their defaults.
std::optional<ClientWindow> describe(Connection& c, xcb_window_t window) {
    const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(c.get(), window);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c.get(), attributesCookie, nullptr));
    if (!attributes) return std::nullopt;
    ClientWindow out;
    out.id = window;
    out.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;

    const xcb_atom_t utf8 = c.atom("UTF8_STRING");
    // A property stored with a type other than the one asked for comes back as present but empty,
    // so the emptiness test sends that case to WM_NAME as well.
    if (const auto name = c.property(window, c.atom("_NET_WM_NAME"), utf8); name && !name->isEmpty()) {
        out.title = QString::fromUtf8(*name);
    } else if (const auto legacy = c.property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)) {
        out.title = QString::fromLatin1(*legacy);
    }
    if (const auto wmClass = c.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // "instance\0class\0"
        const QList<QByteArray> parts = wmClass->split('\0');
        // Splitting gives three parts, the last one empty after the final zero; a value without
        // any separator gives one part and leaves the class name empty.
        if (parts.size() >= 2) out.className = QString::fromLatin1(parts[1]);
    }
    if (const auto pid = c.cardinals(window, c.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL); !pid.empty()) out.pid = pid[0];

    const xcb_atom_t wmState = c.atom("WM_STATE");
    if (const auto state = c.cardinals(window, wmState, wmState); !state.empty()) out.iconic = state[0] == iconicState;
    const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t skipTaskbar = c.atom("_NET_WM_STATE_SKIP_TASKBAR");
    // The loop only ever raises the flags: a window already iconic by WM_STATE stays so when the
    // hidden atom is absent.
    for (const std::uint32_t s : c.cardinals(window, c.atom("_NET_WM_STATE"), XCB_ATOM_ATOM)) {
        if (s == hidden) out.iconic = true;
        if (s == skipTaskbar) out.tool = true;
    }
    // A stored owner of 0 names no window and does not count as being owned.
    if (const auto owner = c.cardinals(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        !owner.empty() && owner[0] != 0) {
        out.transient = true;
    }
    const std::vector<std::uint32_t> types = c.cardinals(window, c.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    if (!types.empty()) {
        // The first type the window names is the one it means; the rest are fallbacks for older managers.
        const std::uint32_t type = types.front();
        // A desktop or dock also gets `tool` from the next test, being neither normal nor dialog.
        // A window naming no type skips this block and keeps what the taskbar state gave it.
        out.desktop = type == c.atom("_NET_WM_WINDOW_TYPE_DESKTOP") || type == c.atom("_NET_WM_WINDOW_TYPE_DOCK");
        if (type != c.atom("_NET_WM_WINDOW_TYPE_NORMAL") && type != c.atom("_NET_WM_WINDOW_TYPE_DIALOG"))
            out.tool = true;
    }
    return out;
}

// XCB_WINDOW_NONE stands both for a window that has gone and for the root, which has no parent, so
// a walk upwards ends in either case.
xcb_window_t parentOf(Connection& c, xcb_window_t window) {
    const xcb_query_tree_cookie_t cookie = xcb_query_tree(c.get(), window);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), cookie, nullptr));
    return tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
}

// The property is asked for by itself first because cardinals() cannot tell a missing list from an
// empty one: a missing list throws, while a manager with no windows gives an empty vector.
std::vector<xcb_window_t> clientList(Connection& c) {
    const xcb_atom_t list = c.atom("_NET_CLIENT_LIST");
    int format = 0;
    if (!c.property(c.root(), list, XCB_ATOM_WINDOW, &format))
        throw DisplayError("The window manager lists no windows.");
    return c.cardinals(c.root(), list, XCB_ATOM_WINDOW);
}

}  // namespace

bool startRedirection() {
    // The connection that keeps the redirection: it ends with the connection, so it lives on.
    static std::mutex mutex;
    static std::unique_ptr<Connection> keeper;
    static QByteArray keptDisplay;
    std::lock_guard<std::mutex> lock(mutex);
    // Kept only while it is the same display and the server still answers: a connection whose server
    // went away reports that only once it is used.
    const QByteArray display = displayName();
    if (keeper && keptDisplay == display) {
        Reply<xcb_get_input_focus_reply_t> alive(
            xcb_get_input_focus_reply(keeper->get(), xcb_get_input_focus(keeper->get()), nullptr));
        if (alive && keeper->ok()) return false;
    }
    // Closes the old connection, and its redirection with it, before the new one is tried; should
    // the new one fail, nothing is kept and the next call starts afresh.
    keeper.reset();
    auto connection = std::make_unique<Connection>();
    if (!connection->usable()) return false;
    const xcb_composite_query_version_cookie_t versionCookie =
        xcb_composite_query_version(connection->get(), XCB_COMPOSITE_MAJOR_VERSION, XCB_COMPOSITE_MINOR_VERSION);
    Reply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(connection->get(), versionCookie, nullptr));
    // Composite wants its version asked for before any other request, and no answer means that it
    // cannot be used here.
    if (!version) return false;
    const xcb_void_cookie_t cookie = xcb_composite_redirect_subwindows_checked(connection->get(), connection->root(),
                                                                               XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    std::free(xcb_request_check(connection->get(), cookie));
    keeper = std::move(connection);
    keptDisplay = display;
    return true;
}

std::vector<ClientWindow> clientWindows() {
    Connection c;
    if (!c.usable()) throw DisplayError("The display cannot be opened.");
    std::vector<ClientWindow> out;
    for (const xcb_window_t window : clientList(c)) {
        // A window destroyed between the listing and its description is left out.
        if (std::optional<ClientWindow> described = describe(c, window)) out.push_back(std::move(*described));
    }
    return out;
}

std::optional<ClientWindow> describeWindow(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0) return std::nullopt;
    return describe(c, window);
}

// With client C in frame F under the root, asking for F walks C, then F, and returns C. The walk
// only goes up, so a subwindow inside a client gives 0. A missing client list also ends as 0 here,
// not as an exception.
WindowId clientWindowAt(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0 || window == c.root()) return 0;
    std::vector<xcb_window_t> clients;
    try {
        clients = clientList(c);
    } catch (const DisplayError&) {
        return 0;
    }
    // The manager's frame holds the client somewhere below it: walk each client up to the root's child.
    for (const xcb_window_t client : clients) {
        for (xcb_window_t at = client; at != XCB_WINDOW_NONE && at != c.root(); at = parentOf(c, at)) {
            if (at == window) return client;
        }
    }
    return 0;
}

WindowId activeWindow() {
    Connection c;
    if (!c.usable()) return 0;
    const std::vector<std::uint32_t> active = c.cardinals(c.root(), c.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return active.empty() ? 0 : active[0];
}

void activateWindow(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0) return;
    // Source 2: a pager or similar tool acting for the user, which managers obey.
    c.sendToRoot(window, c.atom("_NET_ACTIVE_WINDOW"), 2, XCB_CURRENT_TIME, 0);
}

void iconifyWindow(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0) return;
    c.sendToRoot(window, c.atom("WM_CHANGE_STATE"), iconicState);
}

// The two ways differ in the message: activation brings the window back together with the focus,
// whereas the state message carries 0, the EWMH action for removing the state named after it.
void restoreWindow(WindowId window, bool activate) {
    Connection c;
    if (!c.usable() || window == 0) return;
    if (activate) {
        c.sendToRoot(window, c.atom("_NET_ACTIVE_WINDOW"), 2, XCB_CURRENT_TIME, 0);
        return;
    }
    // Taking the hidden state away returns the window without giving it the focus, where the manager
    // honours it; mapping an iconic window (mapWindow) is the fallback, and managers activate it then.
    c.sendToRoot(window, c.atom("_NET_WM_STATE"), 0, c.atom("_NET_WM_STATE_HIDDEN"), 0);
}

void mapWindow(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0) return;
    // Sent unchecked; the sync behind it gets the request handled before the connection closes.
    xcb_map_window(c.get(), window);
    c.sync();
}

bool windowIconic(WindowId window) {
    const std::optional<ClientWindow> described = describeWindow(window);
    return described && described->iconic;
}

void repaintWindow(WindowId window) {
    Connection c;
    if (!c.ok() || window == 0) return;
    // A clear with exposures set sends the client an Expose for the whole window, which every toolkit
    // answers by painting it anew; the checked request keeps an unknown window from raising an error event.
    const xcb_void_cookie_t cookie = xcb_clear_area_checked(c.get(), 1, window, 0, 0, 0, 0);
    std::free(xcb_request_check(c.get(), cookie));
}

// Works in three steps whose order matters: watch the windows, expose them, then wait for drawing.
// Watching later could miss a quick client. The limit runs from entry, so connecting and setting
// up the watches use part of it.
void repaintWindowsAndWait(const std::vector<WindowId>& windows, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Connection c;
    if (!c.ok() || windows.empty()) return;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c.get(), &xcb_damage_id);
    Reply<xcb_damage_query_version_reply_t> version;
    // Damage, too, must be asked for its version before it is used. `version` stays null without
    // the extension, and the code below takes that as its sign to do without watches.
    if (damage && damage->present) {
        version.reset(xcb_damage_query_version_reply(
            c.get(), xcb_damage_query_version(c.get(), XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
    }
    // Damage reports every rectangle drawn into a window it watches; only windows on screen get an exposure.
    std::set<xcb_window_t> waiting;
    std::vector<xcb_damage_damage_t> watches;
    if (version) {
        for (const WindowId window : windows) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), window), nullptr));
            // A window off screen would never draw and would hold the wait until the limit, so it
            // is not waited for, though it still gets its clear below. The same goes for one whose
            // watch is refused.
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            const xcb_damage_damage_t watch = xcb_generate_id(c.get());
            Reply<xcb_generic_error_t> error(xcb_request_check(
                c.get(), xcb_damage_create_checked(c.get(), watch, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)));
            if (error) continue;
            waiting.insert(window);
            watches.push_back(watch);
        }
    }
    for (const WindowId window : windows) xcb_clear_area(c.get(), 1, window, 0, 0, 0, 0);
    // The clears' own backgrounds are reported with the numbers of the clears. A client draws only once it
    // has read its exposure, after the server has gone on to the request sent right behind the clears, so
    // its drawing comes with that request's number or a later one.
    const unsigned int fence = xcb_get_input_focus(c.get()).sequence;
    // With clears numbered 20 and 21, the fence is 22: damage numbered 21 is still background, and
    // 22 is the client's. Only the number is of use, so the reply is dropped.
    xcb_discard_reply(c.get(), fence);
    // Polling for events does not send what is buffered, so without the flush the clears might
    // never leave.
    xcb_flush(c.get());
    if (!version) {
        // Without Damage there is no telling when the clients have drawn, so the whole limit is
        // spent.
        std::this_thread::sleep_until(deadline);
        return;
    }
    while (!waiting.empty() && c.ok()) {
        // xcb's own queue comes before the socket: events may have been read into it already, and
        // the socket would then show nothing to wake up for.
        xcb_generic_event_t* event = xcb_poll_for_event(c.get());
        if (!event) {
            // Rounded up, so 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and
            // end the loop early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd readable{xcb_get_file_descriptor(c.get()), POLLIN, 0};
            ::poll(&readable, 1, int(left.count()));
            continue;
        }
        // The mask strips the bit that marks events sent by other clients. Errors from clearing a
        // window that has gone have type 0 and fall through. The first drawing settles a window;
        // later reports erase nothing.
        if ((event->response_type & 0x7f) == damage->first_event + XCB_DAMAGE_NOTIFY && event->full_sequence >= fence)
            waiting.erase(reinterpret_cast<const xcb_damage_notify_event_t*>(event)->drawable);
        std::free(event);
    }
    for (const xcb_damage_damage_t watch : watches) xcb_damage_destroy(c.get(), watch);
    c.sync();
}

// Asked relative to the root, so the child is a direct child of the root: under a reparenting
// manager that is the frame, which clientWindowAt() turns into the client.
std::optional<PointerState> pointerState() {
    Connection c;
    if (!c.usable()) return std::nullopt;
    const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(c.get(), c.root());
    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c.get(), cookie, nullptr));
    if (!pointer) return std::nullopt;
    return PointerState{pointer->root_x, pointer->root_y, (pointer->mask & button1Mask) != 0, pointer->child};
}

// Key codes differ between keyboards, so the mapping is searched for those that yield Escape, and
// each is looked up in the keymap. With a lowest code of 8 and 7 keysyms per key, code 9 owns
// entries 7 to 13 and is bit 1 of byte 1.
bool escapeDown() {
    Connection c;
    if (!c.usable()) return false;
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    // X key codes run from 8 to 255 at most, so the count is at most 248 and fits the 8-bit field
    // of the request.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const xcb_get_keyboard_mapping_cookie_t mappingCookie =
        xcb_get_keyboard_mapping(c.get(), setup->min_keycode, std::uint8_t(count));
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(c.get(), mappingCookie, nullptr));
    const xcb_query_keymap_cookie_t keymapCookie = xcb_query_keymap(c.get());
    Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c.get(), keymapCookie, nullptr));
    if (!mapping || !keymap || mapping->keysyms_per_keycode == 0) return false;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perKey = mapping->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
        const int keycode = setup->min_keycode + i;
        for (int k = 0; k < perKey; ++k) {
            // Any column of a key's keysyms counts, and the search goes on past an Escape key that
            // is up, since another key may carry it too.
            if (keysyms[i * perKey + k] != escapeKeysym) continue;
            if (keymap->keys[keycode / 8] & (1 << (keycode % 8))) return true;
        }
    }
    return false;
}

std::optional<std::pair<int, int>> windowSize(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0) return std::nullopt;
    const xcb_get_geometry_cookie_t cookie = xcb_get_geometry(c.get(), window);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.get(), cookie, nullptr));
    if (!geometry) return std::nullopt;
    return std::pair<int, int>(geometry->width, geometry->height);
}

// The picture is read in one request at the size just asked for. If the window shrinks or goes in
// between, the server refuses and the result is nullopt; no partial picture is returned.
std::optional<WindowPicture> windowPicture(WindowId window) {
    Connection c;
    if (!c.usable() || window == 0) return std::nullopt;
    const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(c.get(), window);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c.get(), attributesCookie, nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c.get(), window);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.get(), geometryCookie, nullptr));
    if (!geometry || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    const xcb_get_image_cookie_t imageCookie =
        xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u);
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(c.get(), imageCookie, nullptr));
    if (!image) return std::nullopt;
    // Only the 24- and 32-bit depths in 32-bit pixels (every modern server's true-colour format) are read.
    if (image->depth != 24 && image->depth != 32) return std::nullopt;
    const int length = xcb_get_image_data_length(image.get());
    // Widened before multiplying, as two 16-bit sides times 4 can exceed an int. The exact match
    // proves 4 bytes per pixel without row padding: 100 by 50 must give 20000 bytes, where 3-byte
    // pixels would give 15000.
    const qsizetype expected = qsizetype(geometry->width) * geometry->height * 4;
    if (length != expected) return std::nullopt;
    WindowPicture picture;
    picture.width = geometry->width;
    picture.height = geometry->height;
    // The byte array takes its own copy, since the reply is freed on return.
    picture.pixels = QByteArray(reinterpret_cast<const char*>(xcb_get_image_data(image.get())), length);
    return picture;
}

}  // namespace telvor::x11
