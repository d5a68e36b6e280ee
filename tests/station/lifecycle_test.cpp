// The lifecycle rules that need no station: Qt's states as the station's, and which of them release
// push-to-talk.
#include "station/station_controller.h"

#include <gtest/gtest.h>

using namespace telvor;

// Suspended is the one Qt state whose name changes on the way: it becomes paused, which releases
// push-to-talk even when latched. None of the four yields detached.
TEST(AppLifecycleMapping, EachQtStateHasOneStationState) {
    EXPECT_EQ(appLifecycleFromQt(Qt::ApplicationActive), AppLifecycle::resumed);
    EXPECT_EQ(appLifecycleFromQt(Qt::ApplicationInactive), AppLifecycle::inactive);
    EXPECT_EQ(appLifecycleFromQt(Qt::ApplicationHidden), AppLifecycle::hidden);
    EXPECT_EQ(appLifecycleFromQt(Qt::ApplicationSuspended), AppLifecycle::paused);
}

TEST(AppLifecycleRelease, PausedAlwaysReleasesAwayOnlyInDvbModeAndNeverWhileLatched) {
    struct Case {
        AppLifecycle state;
        bool dvb;
        bool latched;
        bool releases;
    };
    // Inactive and hidden share their expectations: dvb true with latched false releases, and
    // flipping either flag alone does not. Each row with latched true also has dvb true.
    const Case cases[] = {
        {AppLifecycle::paused, false, false, true},    {AppLifecycle::paused, true, false, true},
        {AppLifecycle::paused, true, true, true},      {AppLifecycle::inactive, false, false, false},
        {AppLifecycle::hidden, false, false, false},   {AppLifecycle::inactive, true, false, true},
        {AppLifecycle::hidden, true, false, true},     {AppLifecycle::inactive, true, true, false},
        {AppLifecycle::hidden, true, true, false},     {AppLifecycle::resumed, true, false, false},
        {AppLifecycle::detached, false, false, false},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, so the streamed values are what
        // identify the failing row; the state appears as its enumerator's number.
        EXPECT_EQ(lifecycleReleasesPtt(c.state, c.dvb, c.latched), c.releases)
            << static_cast<int>(c.state) << " dvb=" << c.dvb << " latched=" << c.latched;
    }
}
