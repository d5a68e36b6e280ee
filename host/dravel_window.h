// The host's one top-level window (a QMainWindow on xcb; the name is the one the station knows it by). It loads the
// application library, hands it the window as content parent, answers the two method channels, keeps the station
// window's placement across runs, and runs the close handshake: a close request goes to the station as
// "closeRequested"; the window closes on "closeReady" or after the close fallback; the application is then shut down
// under the shutdown watchdog, and left-over FFmpeg children are ended.
#pragma once

#include "host/program_mode.h"
#include "host/windows_diagnostics_host.h"
#include "hostabi/abi_bridge.h"
#include "hostabi/channels.h"
#include "platform/window_placement.h"

#include <QLibrary>
#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace telvor {

inline constexpr const char* windowLifecycleChannel = lifecycleChannelName;

struct DravelWindowOptions {
    ProgramMode mode = ProgramMode::station;
    std::vector<std::string> arguments;
    QString libraryPath;
    std::chrono::milliseconds closeFallback{20000};
    std::chrono::milliseconds shutdownLimit{10000};
    DiagnosticsSources diagnostics;
};

class DravelWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit DravelWindow(DravelWindowOptions options);
    ~DravelWindow() override;

    // Sets title, origin and size, restores the placement (station), loads and starts the application and
    // arranges the showing at the first frame. False when the library or its entry point fails.
    bool create();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool station() const { return options_.mode == ProgramMode::station; }
    void restorePlacement();
    void savePlacement();
    void noteNormalGeometry();
    QRect normalRect() const;
    void destroyWindow();
    void onLifecycleCall(const MethodCall& call, MethodReply reply);

    DravelWindowOptions options_;
    WindowPlacementStore placementStore_;
    std::unique_ptr<QLibrary> library_;
    std::unique_ptr<HostAbiBridge> bridge_;
    QTimer closeTimer_;
    bool maximised_ = false;
    // The last few rectangles the window had while neither maximised, minimised nor full screen, newest last.
    std::deque<QRect> normals_;
    bool tracking_ = false;
    bool closeRequested_ = false;
    bool closeAllowed_ = false;
    bool lifecycleActive_ = false;
    bool destroyed_ = false;
};

// Writes "TELVOR: <text>\n" to standard error, the host's debugger output.
void hostDebugOutput(const char* text);

}  // namespace telvor
