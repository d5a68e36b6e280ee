// Tests whose traffic must never reach the machine's own interfaces (SSDP multicast) run themselves again
// inside a private network namespace (unshare -n) with loopback up and a veth pair: v0 carries 10.211.0.1 (the
// station's side), v1 carries 10.211.0.2 to 10.211.0.6 (the boards), so the default address lister has real
// interfaces to search on. A test body starts with RUN_IN_PRIVATE_NETWORK().
#pragma once

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "support/test_rerun.h"

namespace telvor::testing {

inline constexpr const char* kChildFlag = "TELVOR_DISCOVERY_NETNS";
inline const QString kNet = QStringLiteral("10.211.0.");

// The unshare arguments that give this machine a private network namespace, or empty when none works.
inline QStringList namespaceArguments() {
    static const QStringList found = workingUnshareArguments({QStringList{"-n"}, QStringList{"-r", "-n"}});
    return found;
}

inline bool runQuietly(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Inside the namespace: loopback up, veth pair v0 (10.211.0.1, the station's side) and v1 (the boards, .2 to .6).
inline bool setUpNetwork() {
    static const bool ok = [] {
        const QString ip = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        if (ip.isEmpty()) return false;
        bool fine = runQuietly(ip, {"link", "set", "lo", "up"}) &&
                    runQuietly(ip, {"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
                    runQuietly(ip, {"addr", "add", kNet + "1/24", "dev", "v0"});
        for (int n = 2; n <= 6 && fine; ++n)
            fine = runQuietly(ip, {"addr", "add", kNet + QString::number(n) + "/24", "dev", "v1"});
        return fine && runQuietly(ip, {"link", "set", "v0", "up"}) && runQuietly(ip, {"link", "set", "v1", "up"});
    }();
    return ok;
}

inline QHostAddress net(int n) { return QHostAddress(kNet + QString::number(n)); }

// In the parent: runs the current test again inside a private network namespace and checks its outcome.
// Gives true in the child, where the test body runs.
inline bool insidePrivateNetwork() {
    if (qEnvironmentVariableIsSet(kChildFlag)) {
        EXPECT_TRUE(setUpNetwork()) << "could not set up the namespace's links";
        return true;
    }
    const QStringList args = namespaceArguments();
    if (args.isEmpty()) {
        ADD_FAILURE() << "network namespaces are not available";  // replaced by a skip in the caller
        return false;
    }
    rerunCurrentTest(args, kChildFlag);
    return false;
}

}  // namespace telvor::testing

#define RUN_IN_PRIVATE_NETWORK()                                         \
    do {                                                                 \
        if (::telvor::testing::namespaceArguments().isEmpty())           \
            GTEST_SKIP() << "network namespaces are not available here"; \
        if (!::telvor::testing::insidePrivateNetwork()) return;          \
    } while (false)
