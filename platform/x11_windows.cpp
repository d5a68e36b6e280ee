#include "platform/x11_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace telvor::x11 {

namespace {

// One short-lived connection to the display of DISPLAY.
class Connection {
public:
    Connection() : connection_(xcb_connect(nullptr, &screenNumber_)) {}
    ~Connection() { xcb_disconnect(connection_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return connection_ && !xcb_connection_has_error(connection_); }
    xcb_connection_t* get() const { return connection_; }

private:
    int screenNumber_ = 0;
    xcb_connection_t* connection_;
};

}  // namespace

void repaintWindow(WindowId window) {
    Connection connection;
    if (!connection.ok() || window == 0) return;
    // A clear with exposures set sends the client an Expose for the whole window, which every toolkit
    // answers by painting it anew; the checked request keeps an unknown window from raising an error event.
    const xcb_void_cookie_t cookie = xcb_clear_area_checked(connection.get(), 1, window, 0, 0, 0, 0);
    std::free(xcb_request_check(connection.get(), cookie));
}

}  // namespace telvor::x11
