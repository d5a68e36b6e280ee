// A session bus and a secret service of a test's own: the current test runs again in a child process under
// dbus-run-session with a fresh home, so that locking its keyring, or having no secret service at all, never
// touches the keyring of the tests running beside it. In the child the test locks its login keyring through the
// Secret Service API as a screen locker does, and chooses where the unlock prompt shows: on a display of the
// test's own, where it waits for the operator, or nowhere, which the keyring takes as a dismissed prompt.
#pragma once

#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"
#include "support/xtest_input.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

namespace telvor::testing {

// What answers as the secret service in the child's session: gnome-keyring-daemon with an unlocked login
// keyring whose password is "ci", or nothing (a bus that starts no service on demand).
enum class SecretService { keyring, none };

inline constexpr const char* kOwnSessionChild = "TELVOR_OWN_SESSION_CHILD";
inline constexpr const char* kLoginKeyringPassword = "ci";

// In the parent: runs the current test again in a child process in a session of its own and checks its outcome;
// true in the child, where the test body runs. The child's output follows once it has ended.
inline bool inOwnSession(SecretService service, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    if (qEnvironmentVariableIsSet(kOwnSessionChild)) return true;
    QTemporaryDir home;
    if (!home.isValid()) {
        ADD_FAILURE() << "no home of the test's own";
        return false;
    }
    QDir().mkpath(home.filePath(".local/share/keyrings"));
    QDir().mkpath(home.filePath("run"));
    QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    QStringList arguments;
    if (service == SecretService::keyring) {
        arguments = {"--",
                     "sh",
                     "-c",
                     QStringLiteral("printf %1 | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                    "exec \"$0\" \"$@\"")
                         .arg(kLoginKeyringPassword),
                     QCoreApplication::applicationFilePath(),
                     filter};
    } else {
        // A session bus like the desktop's, but with no folder of services to start on demand: nobody owns the
        // secret service's name, and nothing will.
        QFile config(home.filePath("session.conf"));
        if (!config.open(QIODevice::WriteOnly)) {
            ADD_FAILURE() << "cannot write the bus configuration";
            return false;
        }
        config.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        arguments = {"--config-file=" + config.fileName(), "--", QCoreApplication::applicationFilePath(), filter};
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kOwnSessionChild, "1");
    // The prompter the keyring starts on this bus would otherwise first start the accessibility bus and its
    // registry and wait on both before its window shows: three more programs to start on a loaded machine,
    // for a prompt that no assistive technology reads here.
    env.insert("NO_AT_BRIDGE", "1");
    env.insert("GTK_A11Y", "none");
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("dbus-run-session", arguments);
    const bool finished = child.waitForFinished(static_cast<int>(limit.count()));
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QByteArray output = child.readAll();
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
    EXPECT_TRUE(finished) << "the run in a session of its own did not finish";
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << "the run in a session of its own did not pass";
    return false;
}

// A call on the session bus through gdbus; its standard output, none when it failed.
inline std::optional<QString> sessionBusCall(const QStringList& arguments) {
    QProcess gdbus;
    gdbus.start("gdbus", QStringList{"call", "--session"} + arguments);
    if (!gdbus.waitForFinished(30000) || gdbus.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(gdbus.readAllStandardOutput());
}

// Whether a name has an owner on the session bus; none when the bus did not answer.
inline std::optional<bool> sessionBusHasOwner(const QString& name) {
    const auto answer = sessionBusCall({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                        "--method", "org.freedesktop.DBus.NameHasOwner", name});
    if (!answer) return std::nullopt;
    return answer->contains("true");
}

// In the child: the unlock prompt the keyring asks its prompter for shows on `display`; on an empty one it cannot
// show, and the keyring takes the prompt as dismissed at once.
inline bool setPrompterDisplay(const QByteArray& display) {
    QProcess update;
    update.start("dbus-update-activation-environment", {"DISPLAY=" + QString::fromLatin1(display)});
    return update.waitForFinished(30000) && update.exitCode() == 0;
}

// In the child: locks the login keyring, as a screen locker or the desktop's own lock does. Its next read asks for
// the password.
inline bool lockLoginKeyring() {
    return sessionBusCall({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets", "--method",
                           "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"})
        .has_value();
}

// The keyring's unlock prompt on the display `x` is connected to: the one managed window there that is not
// one of `others`.
inline std::optional<xcb_window_t> unlockPrompt(XcbClient& x, const std::vector<xcb_window_t>& others = {}) {
    for (std::uint32_t w : x.cardinals(x.root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
        if (std::find(others.begin(), others.end(), w) == others.end()) return w;
    }
    return std::nullopt;
}

// The operator answers the unlock prompt: the password and Enter, or Escape (Cancel), typed into it.
inline bool answerUnlockPrompt(XcbClient& x, xcb_window_t prompt, bool unlock) {
    XTestInput input(x);
    const auto size = x.size(prompt);
    if (!size) return false;
    // A click into the prompt first, so that it has the keyboard.
    if (!input.click(prompt, size->first / 2, 12)) return false;
    spinFor(std::chrono::milliseconds(200));
    if (unlock) {
        if (!input.type(kLoginKeyringPassword)) return false;
        return input.key(0xff0d);  // Return
    }
    return input.key(0xff1b);  // Escape
}

}  // namespace telvor::testing

#define RUN_IN_OWN_SESSION(service)                            \
    do {                                                       \
        if (!::telvor::testing::inOwnSession(service)) return; \
    } while (false)
