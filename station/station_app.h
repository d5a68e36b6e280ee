// The station application of the library: what the entry point runs when the arguments name no board.
#pragma once

namespace telvor {

class AppAbiBridge;

// TELVOR_NO_RECEIVE: true exactly when the variable exists and equals "1". Read once, kept for the process.
bool noReceive();

// The station branch of the entry point: error hooks, the application log (opened, not awaited), the player
// library, the theme and locale, then the station screen as the window's content. The bridge is owned by the
// station from here on and freed when the host shuts the engine down.
void runStationApp(AppAbiBridge* bridge);

}  // namespace telvor
