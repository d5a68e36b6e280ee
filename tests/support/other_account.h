// A second local account for tests of the station's loopback channels: programs started through setpriv as uid
// and gid 65534 without groups, as another user of the machine would run them (curl and socat as the usual tools).
// The tests run as root in a network namespace of their own; where the account cannot be switched to,
// otherAccountMissing() says why, and a test skips.
#pragma once

#include "support/qt_test_helpers.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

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
// so that the station finds it when it asks who sent what it reads.
class OtherAccountDatagrams {
public:
    explicit OtherAccountDatagrams(quint16 port)
        : socat_("socat", {"-v", "-u", "-b", "65536", "STDIN", QString("UDP4-SENDTO:127.0.0.1:%1").arg(port)}, {},
                 true) {}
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

}  // namespace telvor::testing
