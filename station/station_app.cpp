#include "station/station_app.h"

#include "core/environment.h"
#include "core/app_log.h"
#include "core/async.h"
#include "core/repeater_endpoints.h"
#include "core/windows_diagnostics_client.h"
#include "hostabi/abi_bridge.h"
#include "player/media_player.h"
#include "station/station_controller.h"
#include "station/station_screen.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QLocale>
#include <QPointer>
#include <QProcessEnvironment>

#include <optional>

namespace telvor {

bool noReceive() { return environmentText("TELVOR_NO_RECEIVE") == QStringLiteral("1"); }

namespace {

// A repeater of the environment's own (on loopback) for the whole run; a bad one is refused with its reason,
// and the station keeps the built-in repeater.
void applyRepeaterFromEnvironment() {
    static std::optional<ScopedRepeaterEndpoints> scoped;
    try {
        if (auto endpoints = repeaterEndpointsFromEnvironment())
            scoped.emplace(std::move(endpoints->rtmpServer), std::move(endpoints->hlsUrl));
    } catch (const std::exception& e) {
        AppLog::error("repeater", e);
        qWarning("Repeater override refused: %s", e.what());
    }
}

}  // namespace

void runStationApp(AppAbiBridge* bridge) {
    AppErrorLog::install();
    // Before the log opens: its start line names the platform, which the host tells over this channel.
    setDiagnosticsMessenger(&bridge->messenger());
    spawn(AppLog::open(), "application log");
    applyRepeaterFromEnvironment();
    initializeMediaPlayerLibrary();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    // The station speaks English (United States) whatever the desktop's language; numbers that leave the
    // station are formatted apart from any locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    StationControllerOptions options;
    options.messenger = &bridge->messenger();
    options.noReceive = noReceive();
    auto* screen = new StationScreen(std::move(options));
    bridge->setContent(screen);
    screen->controller().initState();

    QPointer<StationScreen> page(screen);
    bridge->setShutdownHandler([page, bridge] {
        setDiagnosticsMessenger(nullptr);
        if (page) {
            page->controller().dispose();
            // A shutdown that is still running after the close handshake gave up on it keeps its objects: the
            // process ends right after this.
            const auto& shutdown = page->controller().record().shutdownFuture;
            if (!shutdown || shutdown->isDone()) delete page.data();
        }
        delete bridge;
    });
}

}  // namespace telvor
