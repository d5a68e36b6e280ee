// DVB reception from an IQ radio: OnAirDvbReceiver owns one onair-cli child that demodulates DVB-T and
// sends the transport stream to a loopback TsRelay. It restarts the program with a back-off when it cannot
// be started or ends, keeps it stopped while the board that feeds it transmits, and makes up the receiver
// status that the receive supervisor polls.
#pragma once

#include "core/child_process.h"
#include "core/clock.h"
#include "dvb/dvb_iq_receive.h"
#include "dvb/dvb_rx_status.h"
#include "dvb/iq_radio.h"
#include "dvb/onair_telemetry.h"
#include "dvb/ts_relay.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

// The program to start: TELVOR_ONAIR_CLI (trimmed) when set, else tools/onair/onair-cli beside the
// executable when that file exists, else "onair-cli" from the search path.
QString findOnAirCli();
// The same lookup with the environment and the executable's folder given.
QString findOnAirCli(const QProcessEnvironment& environment, const QString& executableDir);

// The onair-cli command line for a radio, the channel settings and the relay's UDP port.
QStringList onAirArguments(const IqRadio& radio, const DvbIqReceive& settings, quint16 udpPort);

struct OnAirDvbReceiverOptions {
    // Starts onair-cli; the default process starter when empty.
    ProcessStarter startProcess{};
    // Binds the loopback relay; TsRelay::bind() when empty.
    std::function<QCoro::Task<std::unique_ptr<TsRelay>>()> bindRelay{};
    // Spaces the restarts; the steady clock when empty.
    ClockPtr clock{};
    // How long onair-cli may take to end after the terminate signal before it is killed.
    std::chrono::milliseconds terminateGrace = std::chrono::seconds(5);
};

class OnAirDvbReceiver : public QObject {
    Q_OBJECT
public:
    using Options = OnAirDvbReceiverOptions;

    // Operator messages.
    static constexpr std::string_view kCouldNotStart =
        "The OnAir DVB-T receiver (onair-cli) could not be started. Install OnAir, put onair-cli on the PATH or "
        "set TELVOR_ONAIR_CLI.";
    static constexpr std::string_view kNotStarted = "The DVB IQ receiver is not started.";

    // Raises the FormatError of settings.validate(). Nothing is bound or started yet.
    OnAirDvbReceiver(QString cliPath, IqRadio radio, DvbIqReceive settings, Options options = {});
    ~OnAirDvbReceiver() override;

    // Binds the relay (once), then starts onair-cli. A bind failure is raised.
    QCoro::Task<> start();
    // The relay's "/stream.ts" address; StateError before start.
    QUrl streamUri() const;
    // The status the receive supervisor polls; restarts onair-cli when its back-off has passed. Raises
    // DvbStatusException with the operator's message after a failed start or an exit.
    QCoro::Task<DvbRxStatus> readStatus();
    // Keeps onair-cli stopped (while the board that feeds it transmits).
    QCoro::Task<> suspend();
    // Lets the next status read start onair-cli at once, with the error and back-off forgotten.
    void resume();
    // Final: ends onair-cli and closes the relay.
    QCoro::Task<> close();

    bool isRunning() const;
    const IqRadio& radio() const { return radio_; }
    bool isSuspended() const { return suspended_; }
    bool isClosed() const { return lifetime_.isClosed(); }
    int failures() const { return failures_; }
    Micros nextSpawnAt() const { return nextSpawnAt_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<OnAirTelemetry>& telemetry() const { return telemetry_; }
    TsRelay* relay() const { return relay_.get(); }

private:
    QCoro::Task<> spawnProcess();
    QCoro::Task<> spawnOnce();
    QCoro::Task<> awaitSpawnInFlight();
    QCoro::Task<> killProcess();
    QCoro::Task<> awaitStopInFlight();
    void stopInBackground(ChildProcessPtr child);
    void attach(ChildProcessPtr child);
    void exited(ChildProcess* which, ProcessExit exit);
    void recordFailure(std::string message);

    QString cliPath_;
    IqRadio radio_;
    DvbIqReceive settings_;
    Options options_;
    std::unique_ptr<TsRelay> relay_;
    ChildProcessPtr process_;
    std::optional<Micros> spawnedAt_;
    Micros nextSpawnAt_{0};
    int failures_ = 0;
    std::optional<std::string> error_;
    std::optional<std::string> lastStderrLine_;
    std::optional<OnAirTelemetry> telemetry_;
    std::optional<Micros> telemetryAt_;
    bool suspended_ = false;
    Lifetime lifetime_;
    std::optional<SharedResult<>> spawnInFlight_;
    // The stop of the last child the station ended; no new child starts before it has ended (the dongle
    // stays busy until then).
    std::optional<SharedResult<>> stopInFlight_;
};

}  // namespace telvor
