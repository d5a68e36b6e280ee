// Runs the current test again in a child of this test program, started through `unshare` with the given
// arguments (a namespace of the test's own) and with `flag` set in its environment, and checks that the one test
// passed there. The test body looks at the flag to tell the child, where it runs, from the parent.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace telvor::testing {

// The first of `candidates` with which `unshare <candidate> true` works on this machine, or empty.
inline QStringList workingUnshareArguments(const std::vector<QStringList>& candidates) {
    for (const QStringList& args : candidates) {
        QProcess probe;
        probe.start("unshare", args + QStringList{"true"});
        if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
            return args;
        }
    }
    return {};
}

inline void rerunCurrentTest(const QStringList& unshareArguments, const char* flag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(flag, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("unshare",
                unshareArguments +
                    QStringList{QCoreApplication::applicationFilePath(),
                                QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
    const bool finished = child.waitForFinished(120000);
    const QByteArray output = child.readAll();
    EXPECT_TRUE(finished) << "the namespaced run did not finish";
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace telvor::testing
