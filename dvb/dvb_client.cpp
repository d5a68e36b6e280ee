#include "dvb/dvb_client.h"
#include "core/app_log.h"
#include "core/logging.h"

#include "core/async.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPointer>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

namespace telvor {
namespace {

constexpr std::string_view kClosed = "The DVB board client was closed.";

constexpr quint16 kSsdpPort = 1900;
const char* const kSsdpGroup = "239.255.255.250";
const char* const kSearchTarget = "urn:schemas-rizeze-dvbt:device:DvbtTransceiver:1";

std::string lowerTrimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

const std::string* textMember(const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// The board's "error" when it is a non-empty text, else the fallback.
std::string refusalText(const Json& reply, const std::string& fallback) {
    const std::string* error = textMember(reply, "error");
    return error && !error->empty() ? *error : fallback;
}

QByteArray searchDatagram() {
    return QByteArray(
               "M-SEARCH * HTTP/1.1\r\n"
               "HOST: 239.255.255.250:1900\r\n"
               "MAN: \"ssdp:discover\"\r\n"
               "MX: 2\r\n"
               "ST: ") +
           kSearchTarget +
           "\r\n"
           "USER-AGENT: TELVOR/1.0 UPnP/1.1\r\n"
           "\r\n";
}

struct SsdpReply {
    std::string statusLine;
    std::map<std::string, std::string> headers;  // names upper-cased
};

SsdpReply parseSsdpHeaders(const QByteArray& datagram) {
    SsdpReply reply;
    const QString text =
        QString::fromStdString(decodeUtf8Lenient(std::string_view(datagram.constData(), datagram.size())));
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    if (lines.isEmpty()) return reply;
    reply.statusLine = lines.first().toStdString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        reply.headers[line.left(colon).trimmed().toUpper().toStdString()] = line.mid(colon + 1).trimmed().toStdString();
    }
    return reply;
}

// The description URL a reply names, when it is the sender's own port 8087 "/device.json".
}  // namespace

std::optional<QUrl> ssdpDescriptionUrl(const QByteArray& datagram, const QHostAddress& sender) {
    const SsdpReply reply = parseSsdpHeaders(datagram);
    if (!QString::fromStdString(reply.statusLine).startsWith(QLatin1String("HTTP/1.1 200"))) return std::nullopt;
    QString text;
    if (auto it = reply.headers.find("X-DVBT-DEVICE-JSON"); it != reply.headers.end()) {
        text = QString::fromStdString(it->second);
    } else if (auto loc = reply.headers.find("LOCATION"); loc != reply.headers.end()) {
        text = QString::fromStdString(loc->second);
        const qsizetype at = text.indexOf(QLatin1String("/description.xml"));
        if (at >= 0) text.replace(at, int(std::strlen("/description.xml")), QStringLiteral("/device.json"));
    } else {
        return std::nullopt;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http")) return std::nullopt;
    if (url.host() != sender.toString() || url.port() != 8087 || url.path() != QLatin1String("/device.json"))
        return std::nullopt;
    return url;
}

namespace {

std::vector<QHostAddress> systemIpv4Addresses() {
    std::vector<QHostAddress> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) continue;
            out.push_back(ip);
        }
    }
    return out;
}

std::unique_ptr<QUdpSocket> anyAddressSocket() {
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress::AnyIPv4, 0)) {
        throw SocketError("Could not open the DVB discovery socket: " + socket->errorString().toStdString());
    }
    return socket;
}

struct Search {
    std::set<QString> seenUrls;
    std::vector<DvbDevice> boards;  // in first-stored order, one per uuid and host
    int pendingReads = 0;
    bool windowOver = false;
    std::exception_ptr socketError;
    SharedPromise<> window;
    SharedPromise<> drained;

    // Any device on the network can answer with a board's uuid, so a second host with the same uuid never
    // replaces the first: both are kept, side by side, for the caller to show as a conflict.
    void store(const DvbDevice& device) {
        auto after = boards.end();
        for (auto it = boards.begin(); it != boards.end(); ++it) {
            if (it->uuid() != device.uuid()) continue;
            if (QString::fromStdString(it->host())
                    .compare(QString::fromStdString(device.host()), Qt::CaseInsensitive) == 0) {
                *it = device;
                return;
            }
            after = it + 1;
        }
        boards.insert(after, device);
    }
    void readFinished() {
        if (--pendingReads == 0 && windowOver) drained.resolve();
    }
};

QCoro::Task<> readDiscovered(QPointer<DvbClient> client, QUrl url, std::shared_ptr<Search> search) {
    try {
        if (!client) throw ClosedError(std::string(kClosed));
        DvbDevice device = co_await client->connect(url);
        search->store(device);
    } catch (const std::exception& e) {
        qCInfo(lcDvbt).noquote() << "Could not fetch a discovered DVB board."
                                 << QString::fromStdString(describeError(e));
    }
    search->readFinished();
}

}  // namespace

std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "[redacted]");
            at += std::strlen("[redacted]");
        }
    }
    return text;
}

DvbClient::DvbClient(DvbClientOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), http_(new HttpClient(HttpLimits{}, this)) {
    if (!options_.addressLister) options_.addressLister = systemIpv4Addresses;
    if (!options_.socketBinder) options_.socketBinder = anyAddressSocket;
    if (!options_.resolver) options_.resolver = lookupHostAddresses;
    if (!options_.clock) options_.clock = steadyClock();
}

DvbClient::~DvbClient() {
    lifetime_.close();
    http_->close();
    // Ends a discovery in flight as a close does, freeing its socket at once.
    closing_.cancel();
}

void DvbClient::setToken(const std::string& host, const std::string& token) {
    const std::string key = lowerTrimmed(host);
    if (key.empty()) return;
    if (token.empty()) {
        tokens_.erase(key);
    } else {
        HeldSecrets::hold(token);
        tokens_[key] = token;
    }
}

std::map<std::string, std::string> DvbClient::authHeaders(const QUrl& url) const {
    const auto it = tokens_.find(url.host().toLower().toStdString());
    if (it == tokens_.end()) return {};
    return {{"authorization", "Bearer " + it->second}};
}

QList<HttpHeader> DvbClient::authorization(const QUrl& url) const {
    QList<HttpHeader> headers;
    for (const auto& [name, value] : authHeaders(url)) {
        headers.append(HttpHeader{QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
    }
    return headers;
}

HttpLimits DvbClient::limits(std::optional<std::chrono::milliseconds> total) const {
    HttpLimits limits;
    limits.connect = options_.connectLimit;
    limits.head = options_.headLimit;
    limits.body = options_.bodyLimit;
    limits.total = total;
    limits.maxBodyBytes = options_.maxReplyBytes;
    return limits;
}

QCoro::Task<Json> DvbClient::get(QUrl url, std::optional<std::chrono::milliseconds> total) {
    HttpClientRequest request;
    request.url = url;
    request.headers = authorization(url);
    request.limits = limits(total);
    return exchange(std::move(request));
}

QCoro::Task<Json> DvbClient::post(QUrl url, Json body, std::optional<std::chrono::milliseconds> total) {
    HttpClientRequest request;
    request.method = "POST";
    request.url = url;
    request.body = QByteArray::fromStdString(dumpJson(body));
    request.headers = authorization(url);
    request.headers.append(HttpHeader{"Content-Type", "application/json; charset=utf-8"});
    request.limits = limits(total);
    return exchange(std::move(request));
}

QCoro::Task<Json> DvbClient::exchange(HttpClientRequest request) {
    const auto live = lifetime_.watch();
    HttpClient* http = http_;
    const QUrl url = request.url;
    const bool isPost = request.method == "POST";
    std::optional<HttpClientResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await http->send(std::move(request));
    } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::invalidReply && e.tooLarge()) {
            failure = std::make_exception_ptr(FormatError("The DVB board reply is too large."));
        } else if (e.kind() == HttpFailure::invalidReply) {
            failure = std::make_exception_ptr(FormatError("The DVB board returned an invalid reply."));
        } else {
            if (isPost && e.kind() == HttpFailure::io) {
                qCWarning(lcDvbt).noquote()
                    << "DVB board control POST" << url.path() << "failed." << QString::fromStdString(describeError(e));
            }
            failure = std::current_exception();
        }
    } catch (const ClosedError&) {
        failure = std::current_exception();  // the client's own message below
    }
    // A request ended by a close fails as closed, whatever the transport made of it.
    live.check(kClosed);
    if (failure) std::rethrow_exception(failure);
    co_return decodeResponse(*response, url);
}

DvbBoardReply readDvbBoardReply(int status, std::string_view body) {
    if (!isStrictUtf8(body)) throw FormatError("The DVB board returned text that is not UTF-8.");
    DvbBoardReply reply;
    reply.value = Json::object();
    if (!body.empty()) {
        auto parsed = parseJson(body);
        if (!parsed) throw FormatError("The DVB board returned invalid JSON.");
        reply.value = std::move(*parsed);
    }
    if (!reply.value.is_object()) throw FormatError("The DVB board returned invalid JSON.");
    if (status >= 200 && status <= 299) return reply;
    reply.authRequired = status == 401 && jsonBool(reply.value, "auth_required", false);
    if (status == 403) {
        reply.refusal = "Not allowed by the DVB board.";
    } else if (const std::string* error = textMember(reply.value, "error")) {
        reply.refusal = *error;
    } else {
        reply.refusal =
            reply.authRequired ? "Pair this app with the DVB board in Settings." : "DVB board request failed.";
    }
    return reply;
}

Json DvbClient::decodeResponse(const HttpClientResponse& response, const QUrl& url) {
    DvbBoardReply reply = readDvbBoardReply(
        response.status, std::string_view(response.body.constData(), static_cast<std::size_t>(response.body.size())));
    if (response.isSuccess()) return std::move(reply.value);
    const std::string host = url.host().toLower().toStdString();
    if (reply.authRequired && onAuthLost_) postToLoop(this, [hook = onAuthLost_, host] { hook(host); });
    refuse(response.status, std::move(reply.refusal), reply.authRequired);
}

void DvbClient::refuse(int status, std::string message, bool authRequired) const {
    // A board that echoes a token would otherwise put it on the screen and in every log line that shows the
    // refusal; the tokens of every board this client talks to are taken out.
    for (const auto& [host, token] : tokens_) message = redactSecrets(std::move(message), {token});
    // And those it held before: a request in flight may come back after its board's token was dropped.
    for (const std::string& secret : HeldSecrets::values()) message = redactSecrets(std::move(message), {secret});
    throw DvbApiException(status, std::move(message), authRequired);
}

void DvbClient::checkAccepted(const Json& reply, const std::string& fallback) const {
    if (jsonOptBool(reply, "ok") == false) refuse(200, refusalText(reply, fallback), false);
}

// ---- description and discovery --------------------------------------------------------------------

QCoro::Task<DvbDevice> DvbClient::connect(QUrl url) {
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty() ||
        url.path() != QLatin1String("/device.json") || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment()) {
        throw FormatError("Enter a valid DVB board address.");
    }
    const auto live = lifetime_.watch();
    const Json doc = co_await get(url);
    live.check(kClosed);
    const std::string urlHost = url.host().toStdString();
    const std::string* ip = textMember(doc, "ip");
    const std::string reported = ip ? *ip : urlHost;
    if (QString::fromStdString(reported).toLower() != url.host().toLower()) {
        const auto limit = options_.lookupLimit;
        std::optional<std::vector<QHostAddress>> found;
        try {
            auto lookup = withTimeout(options_.resolver(url.host()), limit);
            found = co_await lookup;
        } catch (...) {
            // a failed lookup leaves `found` empty: no match
        }
        live.check(kClosed);
        const bool matches = found && std::any_of(found->begin(), found->end(), [&](const QHostAddress& a) {
                                 return a.toString().toStdString() == reported;
                             });
        if (!matches) throw FormatError("The DVB board address does not match the connected device.");
    }
    co_return DvbDevice::fromJson(doc, reported);
}

QCoro::Task<std::vector<DvbDevice>> DvbClient::discover() {
    const auto live = lifetime_.watch();
    live.check(kClosed);
    QPointer<DvbClient> self(this);
    const std::vector<QHostAddress> addresses = options_.addressLister();
    if (addresses.empty()) throw SocketError("No IPv4 network interfaces are available.");
    std::unique_ptr<QUdpSocket> socket = options_.socketBinder();
    socket->setSocketOption(QAbstractSocket::MulticastTtlOption, 2);

    auto search = std::make_shared<Search>();
    QUdpSocket* raw = socket.get();
    QObject::connect(raw, &QUdpSocket::readyRead, raw, [raw, search, self] {
        while (raw->hasPendingDatagrams()) {
            const qint64 size = std::clamp<qint64>(raw->pendingDatagramSize(), 0, 65536);
            QByteArray datagram(static_cast<qsizetype>(size), '\0');
            QHostAddress sender;
            const qint64 n = raw->readDatagram(datagram.data(), datagram.size(), &sender);
            if (n <= 0 || search->windowOver) continue;
            datagram.resize(n);
            const auto url = ssdpDescriptionUrl(datagram, sender);
            if (!url || !search->seenUrls.insert(url->toString()).second) continue;
            ++search->pendingReads;
            spawn(readDiscovered(self, *url, search), "dvb discovery read");
        }
    });

    auto* timer = new QTimer(raw);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, raw, [search] { search->window.resolve(); });
    timer->start(options_.discoveryWindow);

    const QByteArray datagram = searchDatagram();
    const QHostAddress group(QString::fromLatin1(kSsdpGroup));
    std::set<QString> handled;
    int sent = 0;
    for (const QHostAddress& address : addresses) {
        if (!handled.insert(address.toString()).second) continue;
        try {
            in_addr interfaceAddress{};
            interfaceAddress.s_addr = htonl(address.toIPv4Address());
            if (::setsockopt(static_cast<int>(raw->socketDescriptor()), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress,
                             sizeof interfaceAddress) != 0) {
                throw SocketError(std::string("Could not select the interface: ") + std::strerror(errno));
            }
            for (int copy = 0; copy < 2; ++copy) {
                const qint64 written = raw->writeDatagram(datagram, group, kSsdpPort);
                if (written != datagram.size()) {
                    throw SocketError(written < 0 ? "Could not send DVB discovery: " + raw->errorString().toStdString()
                                                  : std::string("Could not send DVB discovery."));
                }
                ++sent;
            }
        } catch (const SocketError& e) {
            qCWarning(lcDvbt).noquote() << "Could not search IPv4 interface " + address.toString() + "."
                                        << QString::fromStdString(e.message());
        }
    }
    if (sent == 0) {
        timer->stop();
        throw SocketError("Could not send DVB discovery on any IPv4 network interface.");
    }
    // Errors from here on end the window (send failures above were the interfaces' own).
    QObject::connect(raw, &QUdpSocket::errorOccurred, raw, [raw, search] {
        if (search->socketError || search->windowOver) return;
        search->socketError =
            std::make_exception_ptr(SocketError("DVB discovery failed: " + raw->errorString().toStdString()));
        search->window.resolve();
    });

    // A close of the client frees the socket at once and ends the window early.
    CancelToken closing = closing_;
    const int closingId = closing.onCancel([search, guard = QPointer<QUdpSocket>(raw)] {
        search->windowOver = true;
        if (guard) guard->close();
        search->window.resolve();
    });
    auto window = search->window.result();
    co_await window;
    closing.removeCallback(closingId);
    search->windowOver = true;
    raw->close();
    socket.reset();  // takes the window timer, its child, with it
    live.check(kClosed);
    if (search->socketError) std::rethrow_exception(search->socketError);
    if (search->pendingReads > 0) {
        auto drained = search->drained.result();
        co_await drained;
    }
    live.check(kClosed);
    co_return search->boards;
}

// ---- transmitter ------------------------------------------------------------------------------------

QCoro::Task<DvbTxStatus> DvbClient::txStatus(DvbDevice device) {
    const Json reply = co_await get(device.txStatusUri());
    co_return DvbTxStatus::fromJson(reply);
}

QCoro::Task<std::optional<DvbTxSession>> DvbClient::lastSession(DvbDevice device, std::function<bool()> stale) {
    const auto live = lifetime_.watch();
    const auto poll = options_.lastSessionPoll;
    const auto limit = options_.lastSessionLimit;
    const ClockPtr clock = options_.clock;
    const Micros began = clock->now();
    while (live && !(stale && stale())) {
        std::optional<DvbTxStatus> status;
        try {
            status = co_await txStatus(device);
        } catch (...) {
            // a failed read leaves `status` empty: try again
        }
        if (!live) break;
        if (status) {
            if (!status->session) co_return std::nullopt;
            if (status->session->valid && !status->session->active) co_return status->session;
        }
        if (std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - began) + poll > limit) break;
        co_await sleepFor(poll, closing_);
    }
    co_return std::nullopt;
}

Json DvbClient::startBody(const std::string& callsign, const DvbTxConfig& config, bool udp, double attenuationDb,
                          double iqGainDb) {
    // A value that is not a number goes out as the weakest setting rather than as null.
    const double atten = std::isnan(attenuationDb) ? -89.0 : std::clamp(attenuationDb, -89.0, 0.0);
    const double gain = std::isnan(iqGainDb) ? -12.0 : std::clamp(iqGainDb, -12.0, 20.0);
    Json body = config.toJson();
    body["atten_db"] = atten;
    body["iq_gain_db"] = gain;
    body["source"] = udp ? "udp" : "rtmp";
    body["auto_key"] = true;
    body["callsign"] = callsign;
    return body;
}

QCoro::Task<> DvbClient::startTx(DvbDevice device, std::string callsign, DvbTxConfig config, bool udp,
                                 double attenuationDb, double iqGainDb) {
    const Json reply = co_await post(device.txApiBase().resolved(QUrl("start")),
                                     startBody(callsign, config, udp, attenuationDb, iqGainDb));
    // A board that answers the start with "ok": false has not keyed up, whatever its status line says.
    checkAccepted(reply, "The DVB board refused to start transmitting.");
}

QCoro::Task<> DvbClient::stopTx(DvbDevice device) {
    co_await post(device.txApiBase().resolved(QUrl("stop")), Json::object());
}

QCoro::Task<> DvbClient::txHeartbeat(DvbDevice device) {
    const Json reply =
        co_await post(device.txApiBase().resolved(QUrl("heartbeat")), Json::object(), options_.heartbeatLimit);
    checkAccepted(reply, "The DVB board rejected the heartbeat.");
}

QCoro::Task<> DvbClient::setInhibit(DvbDevice device, bool inhibit) {
    Json body;  // built apart: GCC 12 refuses initializer lists inside a coroutine's co_await operand
    body["inhibit"] = inhibit;
    co_await post(device.txApiBase().resolved(QUrl("inhibit")), std::move(body));
}

int DvbClient::maxTxSec(const Json& reply) const {
    const std::string fallback = "The DVB board did not report its time-out timer.";
    checkAccepted(reply, fallback);
    const Json* value = jsonMember(reply, "max_tx_sec");
    const auto seconds = value ? jsonToInt(*value) : std::nullopt;
    if (!seconds) refuse(200, refusalText(reply, fallback), false);
    return *seconds;
}

QCoro::Task<int> DvbClient::txTimeout(DvbDevice device) {
    const Json reply = co_await get(device.txApiBase().resolved(QUrl("/api/admin/tx_rf")));
    co_return maxTxSec(reply);
}

QCoro::Task<int> DvbClient::setTxTimeout(DvbDevice device, int seconds) {
    Json body;
    body["max_tx_sec"] = seconds;
    const Json reply = co_await post(device.txApiBase().resolved(QUrl("/api/admin/tx_rf")), std::move(body));
    co_return maxTxSec(reply);
}

// ---- receiver -----------------------------------------------------------------------------------------

QCoro::Task<DvbRxStatus> DvbClient::rxStatus(DvbDevice device) {
    const Json reply = co_await get(device.rxStatusUri(), options_.rxStatusLimit);
    co_return DvbRxStatus::fromJson(reply);
}

QCoro::Task<> DvbClient::postRxConfig(QUrl statusUri, Json body, const char* action) {
    const Json reply = co_await post(statusUri.resolved(QUrl("config")), std::move(body));
    checkAccepted(reply, std::string("The DVB board did not ") + action + ".");
}

QCoro::Task<bool> DvbClient::tuneRx(DvbDevice device, std::optional<int> rfPort, double bandwidthMhz,
                                    double frequencyMhz) {
    const auto live = lifetime_.watch();
    const Json status = co_await get(device.rxStatusUri());
    live.check(kClosed);
    bool needed = !dvbRxTunedTo(status, bandwidthMhz, frequencyMhz);
    if (rfPort) {
        const auto current = jsonOptDouble(status, "rf_port");
        needed = needed || !current || *current != static_cast<double>(*rfPort);
    }
    if (!needed) co_return false;
    co_await postRxConfig(device.rxStatusUri(), dvbRxConfig(status, rfPort, bandwidthMhz, frequencyMhz),
                          "tune the receiver");
    co_return true;
}

QCoro::Task<> DvbClient::setRxPort(DvbDevice device, int port) {
    const auto live = lifetime_.watch();
    const Json status = co_await get(device.rxStatusUri());
    live.check(kClosed);
    co_await postRxConfig(device.rxStatusUri(), dvbRxConfig(status, port), "change the receive port");
}

QCoro::Task<> DvbClient::close() {
    lifetime_.close();
    http_->close();
    closing_.cancel();
    co_return;
}

bool dvbRxTunedTo(const Json& status, double bandwidthMhz, double frequencyMhz) {
    const auto freqHz = jsonOptDouble(status, "freq_hz");
    const auto fsHz = jsonOptDouble(status, "fs_hz");
    if (!freqHz || !fsHz) return false;
    if (!(std::abs(*freqHz / 1'000'000.0 - frequencyMhz) < 0.0005)) return false;
    return std::abs(*fsHz * 7.0 / 8.0 / 1'000'000.0 - bandwidthMhz) < 0.05;
}

Json dvbRxConfig(const Json& status, std::optional<int> port, std::optional<double> bandwidthMhz,
                 std::optional<double> frequencyMhz) {
    if (port && *port != 1 && *port != 2) throw ArgumentError("port", "must be 1 or 2");
    auto number = [&](std::string_view key) { return jsonOptDouble(status, key); };
    const auto freqHz = number("freq_hz");
    const auto fsHz = number("fs_hz");
    const std::string* fecRate = textMember(status, "fec_rate");
    const auto giSel = number("gi_sel");
    const std::string* gainMode = textMember(status, "gain_mode");
    const auto gainDb = number("gain_db");
    if (!freqHz || !(*freqHz > 0) || !fsHz || !(*fsHz > 0) || !fecRate || !giSel || !gainMode || !gainDb) {
        throw FormatError("The DVB board did not report its receive settings.");
    }
    std::optional<int> rfPort = port;
    if (!rfPort) {
        const auto reported = number("rf_port");
        if (reported && (*reported == 1.0 || *reported == 2.0)) rfPort = static_cast<int>(*reported);
    }
    Json body;
    body["freq_mhz"] = frequencyMhz.value_or(*freqHz / 1'000'000.0);
    if (bandwidthMhz) {
        if (std::isfinite(*bandwidthMhz) && std::floor(*bandwidthMhz) == *bandwidthMhz) {
            body["bw_mhz"] = saturateToInt64(*bandwidthMhz).value_or(0);
        } else {
            body["bw_mhz"] = *bandwidthMhz;
        }
    } else {
        body["bw_mhz"] = saturateToInt64(std::round(*fsHz * 7.0 / 8.0 / 1'000'000.0)).value_or(0);
    }
    body["fec_rate"] = *fecRate;
    body["gi_sel"] = saturateToInt64(*giSel).value_or(0);
    if (rfPort) body["rf_port"] = *rfPort;
    body["gain_mode"] = *gainMode;
    body["gain_db"] = saturateToInt64(std::round(*gainDb)).value_or(0);
    return body;
}

}  // namespace telvor
