#include "dvb/onair_dvb_receiver.h"

#include "core/environment.h"
#include "core/logging.h"

#include "core/async.h"
#include "core/json.h"
#include "core/retry_policy.h"
#include "dvb/dvbt_number_text.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>

namespace telvor {
namespace {

constexpr Micros kErrorClearAfter = std::chrono::seconds(5);
constexpr Micros kTelemetryFresh = std::chrono::seconds(30);

std::string numberText(double value) { return shortestDecimal(value, false); }

// The receiver status of a receiver that has nothing to say: unlocked, every figure absent.
DvbRxStatus idleStatus() { return DvbRxStatus(DvbRxStatus::Fields{}); }

}  // namespace

// ---- telemetry, locator, command line -------------------------------------------------------------

QString findOnAirCli(const QProcessEnvironment& environment, const QString& executableDir) {
    const QString configured = environment.value(QStringLiteral("TELVOR_ONAIR_CLI")).trimmed();
    if (!configured.isEmpty()) return configured;
    const QString beside = executableDir + QStringLiteral("/tools/onair/onair-cli");
    if (QFileInfo(beside).isFile()) return beside;
    return QStringLiteral("onair-cli");
}

QString findOnAirCli() { return findOnAirCli(stationEnvironment(), QCoreApplication::applicationDirPath()); }

QStringList onAirArguments(const IqRadio& radio, const DvbIqReceive& settings, quint16 udpPort) {
    QStringList args;
    if (const auto* tcp = std::get_if<RtlTcpRadio>(&radio)) {
        args << "--net-radio" << QString::fromStdString("rtltcp," + tcp->host + "," + std::to_string(tcp->port));
    } else if (const auto* usb = std::get_if<RtlUsbRadio>(&radio)) {
        const QString selector = QString::fromStdString(usb->selector).trimmed();
        args << "--device" << (selector.isEmpty() ? QStringLiteral("rtlsdr") : selector);
    } else if (const auto* pluto = std::get_if<PlutoIqRadio>(&radio)) {
        args << "--net-radio" << QString::fromStdString("pluto," + pluto->host + ",0");
        if (pluto->eightBit)
            args << "--radio"
                 << "iqformat=cs8";
    }
    args << "--standard"
         << "dvbt";
    args << "--freq" << QString::fromStdString(numberText(settings.frequencyMhz()));
    args << "--bw" << QString::fromStdString(numberText(settings.bandwidthMhz()));
    if (settings.gainDb()) args << "--gain" << QString::fromStdString(numberText(*settings.gainDb()));
    args << "--udp" << QStringLiteral("127.0.0.1:%1").arg(udpPort);
    args << "--secs"
         << "1000000000";
    return args;
}

// ---- OnAirDvbReceiver -----------------------------------------------------------------------------

OnAirDvbReceiver::OnAirDvbReceiver(QString cliPath, IqRadio radio, DvbIqReceive settings, Options options)
    : cliPath_(std::move(cliPath)),
      radio_(std::move(radio)),
      settings_(std::move(settings)),
      options_(std::move(options)) {
    if (!options_.startProcess) options_.startProcess = defaultProcessStarter();
    if (!options_.bindRelay) options_.bindRelay = [] { return TsRelay::bind(); };
    if (!options_.clock) options_.clock = steadyClock();
    settings_.validate();
}

OnAirDvbReceiver::~OnAirDvbReceiver() {
    // Owners close() first; a receiver dropped without it still takes its child down (killed by the
    // ChildProcess destructor) and frees the relay's ports.
    lifetime_.close();
}

bool OnAirDvbReceiver::isRunning() const { return process_ && process_->isRunning(); }

QUrl OnAirDvbReceiver::streamUri() const {
    if (!relay_) throw StateError(std::string(kNotStarted));
    return relay_->streamUri();
}

QCoro::Task<> OnAirDvbReceiver::start() {
    if (lifetime_.isClosed()) co_return;
    const auto live = lifetime_.watch();
    if (!relay_) {
        // The binder is called from a copy: a destroyed receiver must not take the closure of a binder
        // coroutine that is still running away from under it.
        const auto binder = options_.bindRelay;
        auto binding = binder();
        auto relay = co_await std::move(binding);
        if (!live.exists()) co_return;
        if (lifetime_.isClosed()) {
            co_await relay->close();
            co_return;
        }
        if (!relay_)
            relay_ = std::move(relay);
        else
            spawn(relay->close(), "surplus relay");  // two starts raced; keep the first relay
    }
    co_await spawnProcess();
}

QCoro::Task<> OnAirDvbReceiver::spawnProcess() {
    // Single flight: while a start runs, every caller waits for that one.
    if (!spawnInFlight_ || spawnInFlight_->isDone()) spawnInFlight_ = share(spawnOnce());
    const SharedResult<> flight = *spawnInFlight_;
    co_await flight;
}

QCoro::Task<> OnAirDvbReceiver::awaitSpawnInFlight() {
    if (!spawnInFlight_ || spawnInFlight_->isDone()) co_return;
    const SharedResult<> flight = *spawnInFlight_;
    try {
        co_await flight;
    } catch (...) {
        // The start's own caller sees its failure.
    }
}

void OnAirDvbReceiver::recordFailure(std::string message) {
    error_ = std::move(message);
    nextSpawnAt_ = options_.clock->now() + RetryPolicy::delay(failures_);
    ++failures_;
}

QCoro::Task<> OnAirDvbReceiver::spawnOnce() {
    if (lifetime_.isClosed() || suspended_ || process_ || !relay_) co_return;
    const auto live = lifetime_.watch();
    // A resume right after a suspend: the old child may still be ending and holding the radio.
    co_await awaitStopInFlight();
    if (!live || suspended_ || process_ || !relay_) co_return;
    const QStringList arguments = onAirArguments(radio_, settings_, relay_->udpPort());
    // Started from a copy of the starter, for the same reason as the binder in start().
    const ProcessStarter starter = options_.startProcess;
    ChildProcessPtr child;
    try {
        auto starting = starter(cliPath_, arguments);
        child = co_await std::move(starting);
    } catch (const ProcessStartError& failure) {
        if (!live.exists()) co_return;
        qCWarning(lcDvbt).noquote() << "Could not start onair-cli." << failure.what();
        recordFailure(std::string(kCouldNotStart));
        co_return;
    }
    if (!live.exists()) co_return;  // the child dies with its pointer
    if (lifetime_.isClosed() || suspended_) {
        // Closed or suspended while it was starting: end it at once, without an error.
        stopInBackground(std::move(child));
        co_return;
    }
    attach(std::move(child));
}

void OnAirDvbReceiver::attach(ChildProcessPtr child) {
    process_ = std::move(child);
    if (relay_) relay_->feederStarted(process_->processId());
    spawnedAt_ = options_.clock->now();
    lastStderrLine_.reset();
    ChildProcess* which = process_.get();
    connect(which, &ChildProcess::stdoutLine, this, [this](const QByteArray& line) {
        const std::string text = decodeUtf8Lenient(std::string_view(line.constData(), size_t(line.size())));
        if (auto telemetry = OnAirTelemetry::parse(text)) {
            telemetry_ = *telemetry;
            telemetryAt_ = options_.clock->now();
        }
    });
    connect(which, &ChildProcess::stderrLine, this, [this](const QByteArray& line) {
        const QString text =
            QString::fromStdString(decodeUtf8Lenient(std::string_view(line.constData(), size_t(line.size()))))
                .trimmed();
        if (text.isEmpty() || text.startsWith(QStringLiteral("radio library")) ||
            text.contains(QStringLiteral("GpuLdpc"))) {
            return;
        }
        lastStderrLine_ = text.toStdString();
    });
    connect(which, &ChildProcess::finished, this, [this, which](ProcessExit exit) { exited(which, exit); });
    // A starter that awaited something after the start may hand over a child that has ended already.
    if (which->hasExited()) exited(which, *which->exitStatus());
}

void OnAirDvbReceiver::exited(ChildProcess* which, ProcessExit exit) {
    if (process_.get() != which) return;
    if (relay_) relay_->feederEnded();
    // Called from the child's own signal: free it from the event loop.
    process_->disconnect(this);
    process_.release()->deleteLater();
    spawnedAt_.reset();
    if (lifetime_.isClosed() || suspended_) return;
    const std::string message =
        lastStderrLine_ ? "DVB-T IQ receiver: " + *lastStderrLine_
                        : "The DVB-T IQ receiver stopped (exit code " + std::to_string(exit.exitCode) + ").";
    recordFailure(message);
    qCWarning(lcDvbt).noquote() << QString::fromStdString(message);
}

void OnAirDvbReceiver::stopInBackground(ChildProcessPtr child) {
    child->disconnect(this);
    // Terminate, wait, then kill: a process ended by the station produces no error.
    stopInFlight_ = share([](ChildProcessPtr ending, std::chrono::milliseconds grace) -> QCoro::Task<> {
        co_await ending->stop(grace);
    }(std::move(child), options_.terminateGrace));
}

QCoro::Task<> OnAirDvbReceiver::awaitStopInFlight() {
    if (!stopInFlight_ || stopInFlight_->isDone()) co_return;
    const SharedResult<> stopping = *stopInFlight_;
    try {
        co_await stopping;
    } catch (...) {
        // A failed stop still leaves the child killed by its destructor.
    }
}

QCoro::Task<> OnAirDvbReceiver::killProcess() {
    ChildProcessPtr child = std::move(process_);
    spawnedAt_.reset();
    if (child && relay_) relay_->feederEnded();
    if (child) stopInBackground(std::move(child));
    co_await awaitStopInFlight();
}

QCoro::Task<DvbRxStatus> OnAirDvbReceiver::readStatus() {
    if (lifetime_.isClosed() || suspended_ || !relay_) co_return idleStatus();
    const auto live = lifetime_.watch();
    if (!process_ && options_.clock->now() >= nextSpawnAt_) {
        co_await spawnProcess();
        if (!live || suspended_ || !relay_) co_return idleStatus();
    }
    const Micros now = options_.clock->now();
    const bool data = relay_->receivedWithin();
    // Only a process that runs now may clear the message: an exit is never wiped by the data or the
    // uptime of a process that has already died.
    const bool running = isRunning();
    if (running && (data || (spawnedAt_ && now - *spawnedAt_ > kErrorClearAfter))) {
        error_.reset();
        if (data) failures_ = 0;
    }
    if (error_) throw DvbStatusException(*error_);
    const bool fresh = telemetry_ && telemetry_->state == 2 && telemetry_->tpsLocked && telemetryAt_ &&
                       now - *telemetryAt_ <= kTelemetryFresh;
    DvbRxStatus::Fields fields;
    fields.locked = data;
    if (data && fresh) fields.snrEstDb = telemetry_->snrDb;
    co_return DvbRxStatus(fields);
}

QCoro::Task<> OnAirDvbReceiver::suspend() {
    suspended_ = true;
    const auto live = lifetime_.watch();
    co_await awaitSpawnInFlight();
    if (!live.exists()) co_return;
    co_await killProcess();
}

void OnAirDvbReceiver::resume() {
    if (!suspended_) return;
    suspended_ = false;
    error_.reset();
    failures_ = 0;
    nextSpawnAt_ = Micros{0};
    telemetry_.reset();
    telemetryAt_.reset();
}

QCoro::Task<> OnAirDvbReceiver::close() {
    lifetime_.close();
    const auto live = lifetime_.watch();
    co_await awaitSpawnInFlight();
    if (!live.exists()) co_return;
    co_await killProcess();
    if (!live.exists()) co_return;
    if (relay_) co_await relay_->close();
}

}  // namespace telvor
