// A second local account for tests of the station's loopback channels: programs started through setpriv as uid
// and gid 65534 without groups, as another user of the machine would run them (curl and socat as the usual tools).
// The tests run as root in a network namespace of their own; where the account cannot be switched to,
// otherAccountMissing() says why, and a test skips.
#pragma once

#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvor::testing {

inline constexpr int kOtherAccount = 65534;

inline QStringList otherAccountPrefix() {
    return {"--reuid=" + QString::number(kOtherAccount), "--regid=" + QString::number(kOtherAccount), "--clear-groups"};
}

// Why the tests cannot act as the other account, or nothing when they can.
inline std::optional<std::string> otherAccountMissing() {
    if (::geteuid() != 0) return "the tests do not run as root, so they cannot switch to another account";
    static const bool works = [] {
        QProcess probe;
        probe.start("setpriv", otherAccountPrefix() << "true");
        return probe.waitForFinished(20000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    }();
    if (!works) return "setpriv cannot switch to uid 65534 on this machine";
    return std::nullopt;
}

// A program of the other account. It runs while the test turns the event loop (the station's servers must be able
// to answer it); the destructor ends it if it still runs.
class OtherAccountProgram {
public:
    // `input` is written to the program's standard input, which is then closed unless `keepInputOpen`.
    OtherAccountProgram(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                        bool keepInputOpen = false)
        : process_(std::make_unique<QProcess>()) {
        QObject::connect(process_.get(), &QProcess::readyReadStandardOutput,
                         [this] { output_ += process_->readAllStandardOutput(); });
        QObject::connect(process_.get(), &QProcess::readyReadStandardError,
                         [this] { errors_ += process_->readAllStandardError(); });
        process_->setProcessChannelMode(QProcess::SeparateChannels);
        process_->start("setpriv", otherAccountPrefix() << program << arguments);
        process_->waitForStarted(20000);
        if (!input.isEmpty()) process_->write(input);
        if (!keepInputOpen) process_->closeWriteChannel();
    }
    ~OtherAccountProgram() {
        if (process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(10000);
        }
    }
    OtherAccountProgram(const OtherAccountProgram&) = delete;
    OtherAccountProgram& operator=(const OtherAccountProgram&) = delete;

    bool running() const { return process_->state() != QProcess::NotRunning; }
    // Turns the event loop until the program has ended; false when it still runs after `limit`.
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitUntil([this] { return !running(); }, limit);
    }
    int exitCode() const { return process_->exitCode(); }
    QByteArray output() {
        output_ += process_->readAllStandardOutput();
        return output_;
    }
    QByteArray errors() {
        errors_ += process_->readAllStandardError();
        return errors_;
    }
    void write(const QByteArray& input) { process_->write(input); }

private:
    std::unique_ptr<QProcess> process_;
    QByteArray output_;
    QByteArray errors_;
};

// The HTTP status curl got as the other account ("000": the connection closed without an answer). A body is sent
// when given; a streamed answer is read for at most `limit`.
inline QString otherAccountHttpStatus(const QString& method, const QUrl& url, const QByteArray& body = {},
                                      std::chrono::seconds limit = std::chrono::seconds(5)) {
    QStringList arguments{"-s", "-o",  "/dev/null", "-w", "%{http_code}", "-m", QString::number(limit.count()),
                          "-X", method};
    if (!body.isEmpty())
        arguments << "--data-binary"
                  << "@-";
    arguments << url.toString(QUrl::FullyEncoded);
    OtherAccountProgram curl("curl", arguments, body);
    curl.waitForEnd(limit + std::chrono::seconds(20));
    return QString::fromLatin1(curl.output()).trimmed();
}

// A datagram socket of the other account (socat) that sends to 127.0.0.1:port and stays open until it is destroyed,
// so that the station finds it when it asks who sent what it reads. `sourceOptions` are socat's options for the
// sending socket ("bind=127.0.0.2:5353,reuseaddr").
class OtherAccountDatagrams {
public:
    explicit OtherAccountDatagrams(quint16 port, const QString& sourceOptions = {})
        : socat_("socat",
                 {"-v", "-u", "-b", "65536", "STDIN",
                  QString("UDP4-SENDTO:127.0.0.1:%1").arg(port) +
                      (sourceOptions.isEmpty() ? QString() : "," + sourceOptions)},
                 {}, true) {}
    // Sends one datagram; true once socat has sent it.
    bool send(const QByteArray& datagram) {
        ++sent_;
        socat_.write(datagram);
        return waitUntil([this] { return socat_.errors().count(" length=") >= sent_; }, std::chrono::seconds(20));
    }
    bool running() const { return socat_.running(); }

private:
    OtherAccountProgram socat_;
    qsizetype sent_ = 0;
};

// The other account sending `datagrams` datagrams of 188 zero bytes to 127.0.0.1:port as fast as socat can, from one
// ordinary port.
class OtherAccountFlood {
public:
    OtherAccountFlood(quint16 port, qint64 datagrams)
        : socat_("socat", {"-u", "-b", "188", "OPEN:/dev/zero,readbytes=" + QString::number(datagrams * 188),
                           QString("UDP4-SENDTO:127.0.0.1:%1").arg(port)}) {}
    // Turns the event loop until every datagram has been sent; false when socat failed or still runs after `limit`.
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        return socat_.waitForEnd(limit) && socat_.exitCode() == 0;
    }
    QByteArray errors() { return socat_.errors(); }

private:
    OtherAccountProgram socat_;
};

// A socket of the station's own account bound to 0.0.0.0 with SO_REUSEADDR, as the discovery responders of desktop
// programs bind theirs: another account may then bind the same port on another loopback address.
class WildcardReusedPort {
public:
    WildcardReusedPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        socklen_t length = sizeof address;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
    }
    ~WildcardReusedPort() { ::close(fd_); }
    WildcardReusedPort(const WildcardReusedPort&) = delete;
    WildcardReusedPort& operator=(const WildcardReusedPort&) = delete;
    // 0 when the socket could not be bound.
    quint16 port() const { return port_; }

private:
    int fd_;
    quint16 port_ = 0;
};

// The other account on a WildcardReusedPort's port: its socket (SO_REUSEADDR) on 127.0.0.2 is connected elsewhere,
// so a look-up of the socket that a reply from the relay would reach finds the station's wildcard socket instead.
// Sends `count` datagrams of seven transport-stream packets of 'x' to 127.0.0.1:relayPort.
class OtherAccountSpoof {
public:
    OtherAccountSpoof(quint16 relayPort, quint16 sharedPort, int count = 20)
        : program_(fixtureProgram("datagram_spoofer", "datagram_spoofer"),
                   {"--bind", QString("127.0.0.2:%1").arg(sharedPort), "--connect", "127.0.0.3:9", "--to",
                    QString("127.0.0.1:%1").arg(relayPort), "--count", QString::number(count)}) {}
    // Turns the event loop until every datagram was sent.
    bool waitForEnd() { return program_.waitForEnd() && program_.exitCode() == 0; }
    QByteArray errors() { return program_.errors(); }
    // A datagram of what it sends, for looking for it in what came out.
    static QByteArray packetPayload() { return QByteArray(100, 'x'); }

private:
    OtherAccountProgram program_;
};

}  // namespace telvor::testing
