// A disk that fills up after a few kilobytes: a test body starting with RUN_WITH_SMALL_DISKS() runs again in a
// mount namespace of its own (unshare -m, or -r -m without root), where a SmallDisk puts a tmpfs of a given
// size over one of its folders. Nothing of it is seen outside the test, and it goes with the test's process.
#pragma once

#include "support/test_rerun.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdint>
#include <string>

namespace telvor::testing {

inline constexpr const char* kSmallDiskFlag = "TELVOR_SMALL_DISK_MOUNTNS";

inline QStringList mountNamespaceArguments() {
    static const QStringList found = workingUnshareArguments({QStringList{"-m"}, QStringList{"-r", "-m"}});
    return found;
}

// In the namespace: a tmpfs of `bytes` (whole pages) on the existing folder `folder`, for this account only,
// taken off again (with what was written to it) when this goes.
class SmallDisk {
public:
    SmallDisk(const QString& folder, std::int64_t bytes) : folder_(QFile::encodeName(folder)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }

private:
    QByteArray folder_;
    bool mounted_ = false;
};

// In the parent: runs the current test again in a mount namespace and checks its outcome. True in the child.
inline bool insideMountNamespace() {
    if (qEnvironmentVariableIsSet(kSmallDiskFlag)) return true;
    rerunCurrentTest(mountNamespaceArguments(), kSmallDiskFlag);
    return false;
}

}  // namespace telvor::testing

#define RUN_WITH_SMALL_DISKS()                                         \
    do {                                                               \
        if (::telvor::testing::mountNamespaceArguments().isEmpty())    \
            GTEST_SKIP() << "mount namespaces are not available here"; \
        if (!::telvor::testing::insideMountNamespace()) return;        \
    } while (false)
