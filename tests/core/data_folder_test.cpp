// Host and application must write the same app.log: the host's data folder and the application's support
// folder agree.
#include "core/app_log.h"
#include "platform/app_identity.h"

#include <gtest/gtest.h>

TEST(DataFolder, HostAndApplicationAgree) {
    const QString host = telvor::applicationDataFolder();
    ASSERT_FALSE(host.isEmpty());
    EXPECT_EQ(host, telvor::applicationSupportFolder());
    EXPECT_TRUE(host.endsWith("/net.velmar/telvor_zaviredud"));
}
