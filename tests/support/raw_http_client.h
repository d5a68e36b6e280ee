// A bare TCP client for tests of the loopback servers: sends exactly the bytes it is given and can stop
// reading, so it can play a misbehaving player as well as a good one.
#pragma once

#include "support/qt_test_helpers.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <chrono>

namespace telvor::testing {

class RawHttpClient {
public:
    explicit RawHttpClient(quint16 port, QHostAddress host = QHostAddress::LocalHost) {
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] {
            if (reading_) received_ += socket_.readAll();
        });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { closed_ = true; });
        // A refused or reset connection ends here without a disconnected signal.
        QObject::connect(&socket_, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
            if (socket_.state() != QAbstractSocket::ConnectedState) closed_ = true;
        });
        socket_.connectToHost(host, port);
        waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState || closed_; });
    }

    void send(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }
    // A player that stops reading: the socket keeps at most `bytes` and the kernel buffers fill up.
    void stopReading(qint64 bytes = 1024) {
        reading_ = false;
        socket_.setReadBufferSize(bytes);
    }
    // Reads again, everything the kernel and the socket held meanwhile first.
    void resumeReading() {
        reading_ = true;
        socket_.setReadBufferSize(0);
        received_ += socket_.readAll();
    }
    void disconnect() { socket_.abort(); }

    const QByteArray& received() const { return received_; }
    bool closed() const { return closed_; }
    bool waitForBytes(qsizetype count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return received_.size() >= count || closed_; }, limit) && received_.size() >= count;
    }
    bool waitForHead(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return received_.contains("\r\n\r\n") || closed_; }, limit) &&
               received_.contains("\r\n\r\n");
    }
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return closed_; }, limit);
    }
    QByteArray head() const { return received_.left(received_.indexOf("\r\n\r\n")); }
    QByteArray body() const {
        const qsizetype at = received_.indexOf("\r\n\r\n");
        return at < 0 ? QByteArray() : received_.mid(at + 4);
    }
    // Without copying the body: for waits on long streams.
    qsizetype bodySize() const {
        const qsizetype at = received_.indexOf("\r\n\r\n");
        return at < 0 ? 0 : received_.size() - at - 4;
    }
    int status() const { return head().split(' ').value(1).toInt(); }

private:
    QTcpSocket socket_;
    QByteArray received_;
    bool reading_ = true;
    bool closed_ = false;
};

}  // namespace telvor::testing
