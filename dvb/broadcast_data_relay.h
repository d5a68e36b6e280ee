// The UDP relay between FFmpeg and the DVB board: FFmpeg writes its transport stream to a loopback port owned by
// the relay, which forwards every datagram to the board's UDP input and, when broadcast data is enabled, patches
// the PMTs and slips the carousel's data packets in between. Any account can send to the port, so each launch of
// the encoder sends from a source port the relay names on its command line, and the relay's socket is connected to
// it: the kernel drops every other source, and the first datagram shows that a socket of the encoder's own process
// holds the port. A datagram that is not a transport stream where one is needed is dropped and logged, and the
// transmission goes on. Sends never block: a full socket keeps at most 32 datagrams
// waiting, older ones are dropped and counted.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/enumeration.h"
#include "core/errors.h"
#include "core/host_resolver.h"
#include "core/loopback_peer.h"
#include "core/udp_socket.h"
#include "dvb/broadcast_data_mux.h"

namespace telvor {

enum class DvbUdpRelayFailureValue { boardAddress, inputSocket, invalidTransportStream, outputSocket };

class DvbUdpRelayFailure : public Enumeration<DvbUdpRelayFailure, DvbUdpRelayFailureValue, 4> {
public:
    using enum DvbUdpRelayFailureValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbUdpRelayFailure";
    static constexpr std::array<std::string_view, 4> names{"boardAddress", "inputSocket", "invalidTransportStream",
                                                           "outputSocket"};
    // The text shown to the operator.
    std::string_view message() const noexcept;
};

// Why the relay could not start or stopped; the message is the failure's operator text.
class DvbUdpRelayException : public TelvorError {
public:
    explicit DvbUdpRelayException(DvbUdpRelayFailure failure, std::optional<int> osErrorCode = std::nullopt);
    DvbUdpRelayFailure failure() const noexcept { return failure_; }
    const std::optional<int>& osErrorCode() const noexcept { return osErrorCode_; }
    std::string_view typeName() const noexcept override { return "DvbUdpRelayException"; }

private:
    DvbUdpRelayFailure failure_;
    std::optional<int> osErrorCode_;
};

struct BroadcastDataRelayOptions {
    // Opens the two datagram sockets.
    UdpSocketBinder binder = bindUdpSocket;
    // Looks up the board's host name.
    HostResolver resolver = lookupHostAddresses;
    // Times the carousel's packets from the start.
    ClockPtr clock = steadyClock();
    // Longest wait for the board's address.
    std::chrono::milliseconds lookupTimeout = std::chrono::seconds(10);
};

class BroadcastDataRelay : public QObject {
    Q_OBJECT
public:
    using FailureCallback = std::function<void(const DvbUdpRelayException&)>;

    static constexpr std::size_t kMaxQueued = 32;

    BroadcastDataRelay(FailureCallback onFailure, bool dataEnabled, BroadcastDataRelayOptions options = {},
                       QObject* parent = nullptr);
    ~BroadcastDataRelay() override;

    // Resolves the board's "udp://host:port", binds both sockets and gives the loopback "udp://127.0.0.1:port"
    // for FFmpeg. Start failures are thrown (DvbUdpRelayException), not passed to the failure callback.
    QCoro::Task<QUrl> start(QUrl board);

    // The output for the encoder's next launch: "udp://127.0.0.1:<relay port>?localport=<port>", with a source port
    // that was free a moment ago, which the encoder binds on 0.0.0.0 without SO_REUSEADDR, so no other socket
    // can send from it. What came from an earlier launch is taken no more, and nothing is before encoderStarted().
    QUrl encoderOutput();
    // The encoder launched with encoderOutput() runs as process `pid`.
    void encoderStarted(qint64 pid);

    // Harmless when already closed; never calls the failure callback.
    void close();

    // While held, what arrives from FFmpeg is dropped before it reaches the mux or the board: the encoder may start
    // while the board is still being asked to transmit, and a board that has not accepted the transmission (it may
    // be busy with another source) must get none of it. Dropped rather than kept, so the board never gets a burst
    // and the stream no lasting delay. A relay is open unless held; open() lets everything after it through, and
    // the broadcast data's schedule begins there.
    void hold() { held_ = true; }
    void open();
    bool held() const { return held_; }
    // Datagrams dropped while held; kept after close.
    int withheldDatagrams() const { return withheldDatagrams_; }

    BroadcastDataMux& mux() { return mux_; }
    bool dataEnabled() const { return dataEnabled_; }
    bool isOpen() const { return input_ != nullptr; }
    // Datagrams dropped from a full queue or sent short; kept after close.
    int droppedDatagrams() const { return droppedDatagrams_; }
    // Datagrams dropped as not the encoder's, and the encoder's dropped as no transport stream; kept after close.
    std::int64_t foreignDatagrams() const { return senders_.dropped(); }
    int invalidDatagrams() const { return invalidDatagrams_; }
    std::size_t queuedDatagrams() const { return queue_.size(); }

private:
    void receiveLoop();
    void forward(QByteArray datagram);
    void drain();
    void fail(DvbUdpRelayFailure failure, std::optional<int> osErrorCode);

    FailureCallback onFailure_;
    bool dataEnabled_;
    UdpSocketBinder binder_;
    HostResolver resolver_;
    ClockPtr clock_;
    std::chrono::milliseconds lookupTimeout_;
    BroadcastDataMux mux_;
    std::unique_ptr<UdpSocket> input_;
    std::unique_ptr<UdpSocket> output_;
    std::optional<Micros> startedAt_;
    QHostAddress address_;
    quint16 port_ = 0;
    std::deque<QByteArray> queue_;
    int droppedDatagrams_ = 0;
    int withheldDatagrams_ = 0;
    int invalidDatagrams_ = 0;
    ChildDatagramSender senders_{QStringLiteral("DVB UDP relay")};
    bool held_ = false;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace telvor
