#include "host/dravel_window.h"

#include "host/shutdown_watchdog.h"
#include "platform/child_processes.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>

#include <unistd.h>

namespace telvor {

void hostDebugOutput(const char* text) {
    std::string line = std::string("TELVOR: ") + text + "\n";
    (void)::write(2, line.data(), line.size());
}

DravelWindow::DravelWindow(DravelWindowOptions options) : options_(std::move(options)) {
    closeTimer_.setSingleShot(true);
    closeTimer_.setInterval(options_.closeFallback);
    connect(&closeTimer_, &QTimer::timeout, this, [this] {
        closeAllowed_ = true;
        close();
    });
}

DravelWindow::~DravelWindow() {
    // Runs once more at the very end of the process: whatever FFmpeg was started since goes too.
    terminateDirectChildrenNamed("ffmpeg");
}

bool DravelWindow::create() {
    const ModeWindow mode = windowFor(options_.mode);
    setWindowTitle(mode.title);
    resize(mode.size);
    move(mode.origin);
    if (station()) restorePlacement();
    // A task manager's window is started by the station and comes up a moment later: the operator may hold the
    // station's push-to-talk by then, and a window that took the keyboard would end that hold. It comes up on
    // top and takes the keyboard once clicked.
    if (!station()) setAttribute(Qt::WA_ShowWithoutActivating);

    library_ = std::make_unique<QLibrary>(options_.libraryPath);
    auto entry = reinterpret_cast<TelvorAppEntryFn>(library_->resolve(TELVOR_APP_ENTRY_SYMBOL));
    if (!entry) {
        hostDebugOutput(("Could not load the application library: " + library_->errorString().toStdString()).c_str());
        return false;
    }
    bridge_ = std::make_unique<HostAbiBridge>(options_.arguments, !station(), this,
                                              HostAbiBridge::Services{[this](QWidget* content) {
                                                                          if (!content) return;
                                                                          setCentralWidget(content);
                                                                          content->setFocus();
                                                                      },
                                                                      {}});
    installWindowsDiagnostics(bridge_->messenger(), options_.diagnostics);
    if (station()) {
        lifecycleActive_ = true;
        MethodChannel(bridge_->messenger(), windowLifecycleChannel)
            .setMethodCallHandler(
                [this](const MethodCall& call, MethodReply reply) { onLifecycleCall(call, std::move(reply)); });
    }
    if (entry(bridge_->hostApi(), bridge_->appApi()) != 0 || !bridge_->attach()) {
        hostDebugOutput("The application library did not start.");
        return false;
    }
    // The first frame: the first turn of the event loop, by which the application has built its content.
    QTimer::singleShot(0, this, [this] {
        if (destroyed_) return;
        tracking_ = true;
        if (maximised_)
            showMaximized();
        else
            show();
    });
    return true;
}

void DravelWindow::restorePlacement() {
    const auto placement = placementStore_.read();
    maximised_ = false;
    if (!placement) return;
    const QRect rect = placement->normalRect();
    bool meetsScreen = false;
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().intersects(rect)) meetsScreen = true;
    }
    if (!meetsScreen) {
        hostDebugOutput("Could not restore the main window placement.");
        return;
    }
    setGeometry(rect);
    maximised_ = placement->showCommand == WindowPlacement::showMaximized;
}

void DravelWindow::savePlacement() {
    const QRect normal = normalRect();
    if (!normal.isValid()) {
        hostDebugOutput("Could not read the main window placement.");
        return;
    }
    if (!placementStore_.write(WindowPlacement::forWindow(normal, maximised_)))
        hostDebugOutput("Could not save the main window placement.");
}

void DravelWindow::onLifecycleCall(const MethodCall& call, MethodReply reply) {
    if (call.method != "closeReady") {
        reply(MethodResult::notImplemented());
        return;
    }
    closeAllowed_ = true;
    closeTimer_.stop();
    reply(MethodResult::success());
    // The reply takes two queued hops (host, then application) to reach the station; closing after two
    // hops of our own lets it arrive before the application is shut down.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { close(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void DravelWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !tracking_) return;
    const Qt::WindowStates state = windowState();
    if (state & Qt::WindowMinimized) return;
    maximised_ = (state & Qt::WindowMaximized) != 0;
}

void DravelWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    noteNormalGeometry();
}

void DravelWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    noteNormalGeometry();
}

// The window's own record of its normal rectangle: Qt's normal geometry becomes the maximised rectangle when the
// window system's new size arrives before its maximise.
void DravelWindow::noteNormalGeometry() {
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const QRect rect = geometry();
    if (!rect.isValid() || (!normals_.empty() && normals_.back() == rect)) return;
    normals_.push_back(rect);
    if (normals_.size() > 4) normals_.pop_front();
}

QRect DravelWindow::normalRect() const {
    if (normals_.empty()) return normalGeometry();
    // The maximised size (and the moves on the way to it), noted before the maximise arrived, is not the normal
    // rectangle: the last one of another size is.
    if (maximised_) {
        for (auto it = normals_.rbegin(); it != normals_.rend(); ++it) {
            if (it->size() != geometry().size()) return *it;
        }
    }
    return normals_.back();
}

void DravelWindow::closeEvent(QCloseEvent* event) {
    if (destroyed_) {
        event->accept();
        return;
    }
    if (station() && !closeAllowed_) {
        event->ignore();
        if (closeRequested_) return;
        closeRequested_ = true;
        closeTimer_.start();
        // The close fallback runs on this loop; should the loop block, the watchdog still ends the process.
        ShutdownWatchdog::arm(options_.closeFallback + options_.shutdownLimit);
        if (lifecycleActive_)
            MethodChannel(bridge_->messenger(), windowLifecycleChannel).invokeMethod("closeRequested", MethodValue());
        return;
    }
    event->accept();
    destroyWindow();
}

void DravelWindow::destroyWindow() {
    destroyed_ = true;
    closeTimer_.stop();
    if (station() && tracking_) savePlacement();
    if (lifecycleActive_) {
        lifecycleActive_ = false;
        MethodChannel(bridge_->messenger(), windowLifecycleChannel).setMethodCallHandler({});
    }
    if (bridge_) {
        ShutdownWatchdog::arm(options_.shutdownLimit);
        bridge_->shutdownApplication();
    }
    terminateDirectChildrenNamed("ffmpeg");
    QCoreApplication::quit();
}

}  // namespace telvor
