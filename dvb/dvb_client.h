// The board control client: the one HTTP client through which the station talks to the control API of
// DVB-T transceiver boards (transmitter status, start, stop, heartbeat, inhibit, time-out timer, last
// session, receiver status and tuning), with one bearer token per board host and a hook for a board that
// no longer accepts the app. It also reads board descriptions and finds boards by SSDP.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/host_resolver.h"
#include "core/http_client.h"
#include "core/json.h"
#include "dvb/dvb_tx_config.h"
#include "dvb/dvb_device.h"
#include "dvb/dvb_rx_status.h"
#include "dvb/dvb_tx_status.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

// A board refused a control request.
class DvbApiException : public TelvorError {
public:
    DvbApiException(int statusCode, std::string message, bool authRequired)
        : TelvorError(std::move(message)), statusCode_(statusCode), authRequired_(authRequired) {}
    // The reply's HTTP status; 200 when a 2xx reply carried "ok": false.
    int statusCode() const noexcept { return statusCode_; }
    // The board answered 401 with "auth_required": true: the app's pairing is missing or revoked.
    bool authRequired() const noexcept { return authRequired_; }
    std::string_view typeName() const noexcept override { return "DvbApiException"; }

private:
    int statusCode_;
    bool authRequired_;
};

// What a board's reply body says: its JSON object, and for a status outside 2xx the refusal's message
// (before secrets are taken out of it) and whether it asks for pairing. Raises FormatError for a body that
// is not a UTF-8 JSON object (an empty body is an empty object).
struct DvbBoardReply {
    Json value;
    bool authRequired = false;
    std::string refusal;
};
DvbBoardReply readDvbBoardReply(int status, std::string_view body);

// The description address an SSDP reply names, when it is "HTTP/1.1 200" and the address is the
// sender's own port 8087 "/device.json" ("X-DVBT-DEVICE-JSON", else "LOCATION" with "/description.xml"
// read as "/device.json").
std::optional<QUrl> ssdpDescriptionUrl(const QByteArray& datagram, const QHostAddress& sender);

struct DvbClientOptions {
    std::chrono::milliseconds connectLimit = std::chrono::seconds(2);
    std::chrono::milliseconds headLimit = std::chrono::seconds(5);
    std::chrono::milliseconds bodyLimit = std::chrono::seconds(5);
    std::chrono::milliseconds heartbeatLimit = std::chrono::seconds(4);
    std::chrono::milliseconds rxStatusLimit = std::chrono::seconds(3);
    // Name lookup of a board named by host name whose description reports another address.
    std::chrono::milliseconds lookupLimit = std::chrono::seconds(2);
    std::chrono::milliseconds discoveryWindow = std::chrono::seconds(3);
    std::chrono::milliseconds lastSessionPoll = std::chrono::milliseconds(300);
    std::chrono::milliseconds lastSessionLimit = std::chrono::seconds(3);
    // A longer reply is invalid.
    std::int64_t maxReplyBytes = 1 << 20;

    // IPv4 addresses to search on; default: every IPv4 address of every interface, loopback and
    // link-local left out, in the order the system lists them.
    std::function<std::vector<QHostAddress>()> addressLister;
    // The discovery socket; default: a datagram socket bound to the IPv4 any-address, system-chosen port.
    std::function<std::unique_ptr<QUdpSocket>()> socketBinder;
    // Name lookup for the board's address check; default: the system's resolver.
    HostResolver resolver;
    // Times the last-session wait; default: the steady clock.
    ClockPtr clock;
};

class DvbClient : public QObject {
    Q_OBJECT

public:
    explicit DvbClient(DvbClientOptions options = {}, QObject* parent = nullptr);
    ~DvbClient() override;

    // Host trimmed and lower-cased; an empty host is ignored, an empty token removes the host's entry.
    void setToken(const std::string& host, const std::string& token);
    // {"authorization": "Bearer " + token} for the URL's host when a token is stored, else empty.
    std::map<std::string, std::string> authHeaders(const QUrl& url) const;
    // Called with the lower-cased host when a board answers 401 with "auth_required": true, before the
    // request fails. Assignable at any time; empty for none.
    void setOnAuthLost(std::function<void(const std::string& host)> hook) { onAuthLost_ = std::move(hook); }

    // Reads the description at an http URL whose path is "/device.json".
    QCoro::Task<DvbDevice> connect(QUrl url);
    // Boards that answered an SSDP search within the window, one per uuid and host, in first-stored order;
    // a uuid that answered from a second host is kept right after the first (a conflict the caller shows).
    QCoro::Task<std::vector<DvbDevice>> discover();

    QCoro::Task<DvbTxStatus> txStatus(DvbDevice device);
    QCoro::Task<> startTx(DvbDevice device, std::string callsign, DvbTxConfig config, bool udp, double attenuationDb,
                          double iqGainDb);
    QCoro::Task<> stopTx(DvbDevice device);
    QCoro::Task<> txHeartbeat(DvbDevice device);
    QCoro::Task<> setInhibit(DvbDevice device, bool inhibit);
    // The board's time-out timer in seconds (0: off).
    QCoro::Task<int> txTimeout(DvbDevice device);
    // Sets the timer; gives the length the board reports back.
    QCoro::Task<int> setTxTimeout(DvbDevice device, int seconds);
    // The last completed session after a release: polls the status every 300 ms for at most 3 s (tested
    // between attempts) while `stale` says the answer is still wanted. Never fails.
    QCoro::Task<std::optional<DvbTxSession>> lastSession(DvbDevice device, std::function<bool()> stale);
    QCoro::Task<DvbRxStatus> rxStatus(DvbDevice device);
    // Reconfigures the receiver when frequency, bandwidth or port differ; true when it posted.
    QCoro::Task<bool> tuneRx(DvbDevice device, std::optional<int> rfPort, double bandwidthMhz, double frequencyMhz);
    QCoro::Task<> setRxPort(DvbDevice device, int port);

    // Ends every request in flight with ClosedError; no request can be made afterwards.
    QCoro::Task<> close();
    bool isClosed() const { return lifetime_.isClosed(); }

    // The start body: the configuration's six keys, then attenuation (clamped to -89..0), IQ gain (clamped
    // to -12..20), source, auto_key and callsign.
    static Json startBody(const std::string& callsign, const DvbTxConfig& config, bool udp, double attenuationDb,
                          double iqGainDb);

private:
    QCoro::Task<Json> get(QUrl url, std::optional<std::chrono::milliseconds> total = std::nullopt);
    QCoro::Task<Json> post(QUrl url, Json body, std::optional<std::chrono::milliseconds> total = std::nullopt);
    QCoro::Task<Json> exchange(HttpClientRequest request);
    Json decodeResponse(const HttpClientResponse& response, const QUrl& url);
    QList<HttpHeader> authorization(const QUrl& url) const;
    HttpLimits limits(std::optional<std::chrono::milliseconds> total) const;
    QCoro::Task<> postRxConfig(QUrl statusUri, Json body, const char* action);
    // The one way a board's refusal leaves the client, whatever its status (a 2xx reply's "ok": false as 200):
    // a DvbApiException with the board's text, every token the client holds taken out of it.
    [[noreturn]] void refuse(int status, std::string message, bool authRequired) const;
    // A 2xx reply whose "ok" is false is refused with its "error" when that is a non-empty text, else `fallback`.
    void checkAccepted(const Json& reply, const std::string& fallback) const;
    // The time-out timer's "max_tx_sec", truncated; refused when "ok" is false or it is no number.
    int maxTxSec(const Json& reply) const;

    Lifetime lifetime_;
    DvbClientOptions options_;
    HttpClient* http_;
    std::map<std::string, std::string> tokens_;
    std::function<void(const std::string&)> onAuthLost_;
    // Cancelled by close(): ends the window of a discovery in flight.
    CancelToken closing_;
};

// Whether a receiver status reply shows the receiver tuned to the channel.
bool dvbRxTunedTo(const Json& status, double bandwidthMhz, double frequencyMhz);
// The receiver configuration body built from a status reply. `port` absent, 1 or 2 (else ArgumentError
// "port"); a status without the receive settings raises FormatError.
Json dvbRxConfig(const Json& status, std::optional<int> port, std::optional<double> bandwidthMhz = std::nullopt,
                 std::optional<double> frequencyMhz = std::nullopt);

// Replaces every occurrence of each secret in `text` with "[redacted]".
std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace telvor
