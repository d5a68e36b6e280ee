/*
 * Carries UDP datagrams from a loopback socket to the board on the Qt event loop. start() resolves
 * the board, binds both sockets and connects their signals; from then on a readable signal runs
 * receiveLoop(), which checks the sender, optionally rewrites the data through the mux and passes
 * it to forward(). forward() and drain() share one queue, which pauses while the output socket is
 * full and resumes on its writable signal. encoderOutput() needs an open relay, and
 * encoderStarted() follows it with the process id of that launch. Socket errors while relaying end
 * in fail(), which closes the relay before it reports.
 */
#include "dvb/broadcast_data_relay.h"

#include <QPointer>

#include <qcoro/qcorofuture.h>

#include "core/app_log.h"
#include "core/async.h"

namespace telvor {

namespace {

void closedLater(std::unique_ptr<UdpSocket> socket) {
    // Sockets close at once but are freed on the next loop turn: close() may run inside one of their own signals.
    if (socket) {
        socket->close();
        socket.release()->deleteLater();
    }
}

}  // namespace

std::string_view DvbUdpRelayFailure::message() const noexcept {
    switch (value()) {
        case boardAddress: return "Could not resolve the DVB board IPv4 address for UDP.";
        case inputSocket: return "The FFmpeg loopback UDP socket failed. Transmission stopped.";
        case invalidTransportStream: return "FFmpeg sent invalid MPEG-TS to the DVB UDP relay. Transmission stopped.";
        case outputSocket: return "The DVB UDP output socket failed. Check the board UDP input and network.";
    }
    return {};
}

DvbUdpRelayException::DvbUdpRelayException(DvbUdpRelayFailure failure, std::optional<int> osErrorCode)
    : TelvorError(std::string(failure.message())), failure_(failure), osErrorCode_(osErrorCode) {}

// An empty binder, resolver or clock in the options is replaced by the default.
BroadcastDataRelay::BroadcastDataRelay(FailureCallback onFailure, bool dataEnabled, BroadcastDataRelayOptions options,
                                       QObject* parent)
    : QObject(parent),
      onFailure_(std::move(onFailure)),
      dataEnabled_(dataEnabled),
      binder_(options.binder ? std::move(options.binder) : bindUdpSocket),
      resolver_(options.resolver ? std::move(options.resolver) : lookupHostAddresses),
      clock_(options.clock ? std::move(options.clock) : steadyClock()),
      lookupTimeout_(options.lookupTimeout) {}

BroadcastDataRelay::~BroadcastDataRelay() { close(); }

// Works once per object: started_ is set before anything can fail, so after a start that threw a
// new relay is needed.
QCoro::Task<QUrl> BroadcastDataRelay::start(QUrl board) {
    if (started_) throw StateError("The DVB UDP relay was already started.");
    started_ = true;
    const int port = board.port();
    if (port < 1 || port > 65535) throw ArgumentError("port", "The DVB board UDP address needs a port.");
    // The relay may be deleted or closed during the lookup. The check after the wait must
    // therefore come before any member is used.
    QPointer<BroadcastDataRelay> self(this);

    std::optional<std::vector<QHostAddress>> found;
    try {
        found = co_await withTimeout(resolver_(board.host()), lookupTimeout_);
    } catch (const SocketError& e) {
        throw DvbUdpRelayException(DvbUdpRelayFailure::boardAddress, e.osErrorCode());
    }
    if (!self || closed_) throw ClosedError("The DVB UDP relay was closed while starting.");
    // The output socket is IPv4 and the board's UDP input is an IPv4 address: take the first IPv4 answer.
    std::optional<QHostAddress> address;
    if (found) {
        for (const auto& candidate : *found) {
            bool isV4 = false;
            candidate.toIPv4Address(&isV4);
            if (isV4) {
                // Rebuilt from the 32-bit value because Qt also converts an IPv4-mapped IPv6
                // address, which becomes plain IPv4 this way.
                address = QHostAddress(candidate.toIPv4Address());
                break;
            }
        }
    }
    // A lookup without a result and an answer without any IPv4 address both end here, with no
    // system error code.
    if (!address) throw DvbUdpRelayException(DvbUdpRelayFailure::boardAddress);

    std::unique_ptr<UdpSocket> output;
    std::unique_ptr<UdpSocket> input;
    try {
        output = binder_(QHostAddress(QHostAddress::AnyIPv4), 0);
    } catch (const SocketError& e) {
        throw DvbUdpRelayException(DvbUdpRelayFailure::outputSocket, e.osErrorCode());
    }
    try {
        input = binder_(QHostAddress(QHostAddress::LocalHost), 0);
    } catch (const SocketError& e) {
        closedLater(std::move(output));
        throw DvbUdpRelayException(DvbUdpRelayFailure::inputSocket, e.osErrorCode());
    }
    // Members are filled only once both binds have succeeded, so a failed start leaves isOpen()
    // false.
    address_ = *address;
    port_ = quint16(port);
    output_ = std::move(output);
    input_ = std::move(input);
    startedAt_ = clock_->now();

    // Nothing is read from the output, and an idle UDP socket is nearly always writable: left on,
    // write events would keep waking the loop. drain() asks for them when a send has to wait.
    output_->setReadEvents(false);
    output_->setWriteEvents(false);
    connect(output_.get(), &UdpSocket::writable, this, [this] {
        if (output_) output_->setWriteEvents(false);
        drain();
    });
    connect(output_.get(), &UdpSocket::failed, this,
            [this](int code) { fail(DvbUdpRelayFailure::outputSocket, code); });
    connect(input_.get(), &UdpSocket::readable, this, &BroadcastDataRelay::receiveLoop);
    connect(input_.get(), &UdpSocket::failed, this, [this](int code) { fail(DvbUdpRelayFailure::inputSocket, code); });
    // Reading begins last, when the output, the address and the start time are in place for the
    // first datagram.
    input_->setReadEvents(true);

    QUrl loopback;
    loopback.setScheme(QStringLiteral("udp"));
    loopback.setHost(QStringLiteral("127.0.0.1"));
    loopback.setPort(input_->localPort());
    co_return loopback;
}

QUrl BroadcastDataRelay::encoderOutput() {
    if (!input_) throw StateError("The DVB UDP relay is not open.");
    // A port the system gives out now and takes back at once: the encoder binds it a moment later.
    quint16 port = 0;
    try {
        port = bindUdpSocket(QHostAddress(QHostAddress::AnyIPv4), 0)->localPort();
    } catch (const SocketError& e) {
        throw DvbUdpRelayException(DvbUdpRelayFailure::inputSocket, e.osErrorCode());
    }
    senders_.expect(*input_, port);
    QUrl output;
    output.setScheme(QStringLiteral("udp"));
    output.setHost(QStringLiteral("127.0.0.1"));
    output.setPort(input_->localPort());
    output.setQuery(QStringLiteral("localport=%1").arg(port));
    return output;
}

void BroadcastDataRelay::encoderStarted(qint64 pid) { senders_.started(pid); }

// Moves the schedule's zero point: after 30 s on hold, the mux is next asked for an elapsed time
// near 0 s, not 30 s. Before start() only the flag changes, as start() sets the time itself.
void BroadcastDataRelay::open() {
    if (!held_) return;
    held_ = false;
    if (startedAt_) startedAt_ = clock_->now();
}

// Reads until no datagram is waiting. input_ is tested again each round because forward() can end
// in fail(), which clears it.
void BroadcastDataRelay::receiveLoop() {
    if (input_) senders_.newTurn(*input_);
    while (input_) {
        std::optional<UdpDatagram> datagram;
        try {
            datagram = input_->receive();
        } catch (const SocketError& e) {
            fail(DvbUdpRelayFailure::inputSocket, e.osErrorCode());
            return;
        }
        if (!datagram) return;
        // The sender check comes before the hold, so withheldDatagrams_ does not count foreign
        // datagrams.
        if (!senders_.accepts(*input_, *datagram)) continue;
        if (held_) {
            ++withheldDatagrams_;
            continue;
        }
        QByteArray data = std::move(datagram->data);
        if (dataEnabled_) {
            try {
                data = mux_.rewrite(data);
            } catch (const FormatError& error) {
                // One bad datagram costs only itself: the board gets the rest of the stream as before.
                if (++invalidDatagrams_ == 1 || invalidDatagrams_ % 1000 == 0) {
                    AppLog::log("dvb", "dropped a datagram from FFmpeg that is no transport stream (" +
                                           std::to_string(invalidDatagrams_) + " so far): " + error.what());
                }
                continue;
            }
        }
        forward(std::move(data));
        // forward() may just have closed the relay, hence the new test of output_ and startedAt_.
        // Carousel data is fetched only here, so it advances only while datagrams keep arriving.
        if (dataEnabled_ && output_ && startedAt_) {
            QByteArray due = mux_.takeDue(clock_->now() - *startedAt_);
            if (!due.isEmpty()) forward(std::move(due));
        }
    }
}

void BroadcastDataRelay::forward(QByteArray datagram) {
    // With 32 waiting, a new datagram pushes out the oldest, which favours fresh data over a
    // growing delay.
    if (queue_.size() >= kMaxQueued) {
        queue_.pop_front();
        ++droppedDatagrams_;
    }
    queue_.push_back(std::move(datagram));
    // A size of 1 means the queue was empty and sending must be started. With more, an earlier
    // datagram is still waiting for the writable signal, which will drain them all in order.
    if (queue_.size() == 1) drain();
}

void BroadcastDataRelay::drain() {
    while (output_ && !queue_.empty()) {
        std::optional<qint64> sent;
        try {
            sent = output_->sendTo(queue_.front(), address_, port_);
        } catch (const SocketError& e) {
            fail(DvbUdpRelayFailure::outputSocket, e.osErrorCode());
            return;
        }
        // The socket is full: the datagram stays at the front and is tried again on the writable
        // signal.
        if (!sent) {
            output_->setWriteEvents(true);
            return;
        }
        // The rest of a short send is not sent later; the datagram counts as dropped.
        if (*sent < queue_.front().size()) ++droppedDatagrams_;
        queue_.pop_front();
    }
}

// input_ doubles as the open flag: the first failure clears it through close(), so a second one
// returns at once and the callback is posted at most once. It is posted with its own copies, so it
// does not run inside the receive or drain loop.
void BroadcastDataRelay::fail(DvbUdpRelayFailure failure, std::optional<int> osErrorCode) {
    if (!input_) return;
    close();
    if (onFailure_) {
        postToLoop(this,
                   [callback = onFailure_, error = DvbUdpRelayException(failure, osErrorCode)] { callback(error); });
    }
}

void BroadcastDataRelay::close() {
    // A close before start() leaves closed_ false, so the relay can still be started.
    if (started_) closed_ = true;
    // The members are emptied before the sockets are closed, so a signal raised by closing finds
    // the relay already shut.
    auto input = std::move(input_);
    auto output = std::move(output_);
    queue_.clear();
    startedAt_.reset();
    closedLater(std::move(input));
    closedLater(std::move(output));
}

}  // namespace telvor
