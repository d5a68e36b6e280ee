/*
 * Turns a board's description JSON into a DvbDevice, writes one back, and derives the board's UDP
 * and RTMP stream addresses. fromJson gathers pointers into the document through helpers that
 * tolerate null, so one test covers every required member; it then checks the uuid, the address
 * and each service URL before constructing anything. The constructor stores its arguments as
 * given, so these checks hold only for boards that come through fromJson.
 */
#include "dvb/dvb_device.h"

#include "core/errors.h"
#include "core/repeater_endpoints.h"

#include <QRegularExpression>
#include <QString>

namespace telvor {
namespace {

const QRegularExpression& uuidPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return pattern;
}

// Gives null for a null parent, a missing member or a member that is no object, so lookups chain
// without tests in between: with no "services", rx, tx and ingest all come out null too.
const Json* objectMember(const Json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    const Json* member = jsonMember(*object, key);
    return member && member->is_object() ? member : nullptr;
}

// The result points into the JSON document itself, so it is usable only while that document lives
// unchanged.
const std::string* textMember(const Json* object, std::string_view key) {
    if (!object) return nullptr;
    const Json* member = jsonMember(*object, key);
    return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// A service URL on the board's own host without user information, query or fragment.
bool onBoardHost(const std::string& text, const char* scheme, const std::string& boardHost, QUrl& out) {
    // Strict mode makes a malformed URL invalid, where QUrl's default mode would try to repair it.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String(scheme), Qt::CaseInsensitive) != 0) return false;
    if (url.host().isEmpty() || url.host().compare(QString::fromStdString(boardHost), Qt::CaseInsensitive) != 0)
        return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
    out = url;
    return true;
}

}  // namespace

std::string dvbValidatedHost(const std::string& host) {
    const QString trimmed = QString::fromStdString(host).trimmed();
    bool bad = trimmed.isEmpty() || trimmed.contains('/') || trimmed.contains(':');
    for (const QChar c : trimmed) bad = bad || c.isSpace();
    if (bad) throw FormatError("Enter a board IP address or hostname.");
    return trimmed.toStdString();
}

DvbDevice::DvbDevice(std::string uuid, std::string friendlyName, std::string host, std::string model, bool rxPresent,
                     bool txPresent, QUrl rxStatusUri, QUrl rxStreamUri, QUrl txStatusUri, QUrl txApiBase,
                     QUrl rtmpIngestUri)
    : uuid_(std::move(uuid)),
      friendlyName_(std::move(friendlyName)),
      host_(std::move(host)),
      model_(std::move(model)),
      rxPresent_(rxPresent),
      txPresent_(txPresent),
      rxStatusUri_(std::move(rxStatusUri)),
      rxStreamUri_(std::move(rxStreamUri)),
      txStatusUri_(std::move(txStatusUri)),
      txApiBase_(std::move(txApiBase)),
      rtmpIngestUri_(std::move(rtmpIngestUri)) {}

DvbDevice DvbDevice::fromJson(const Json& description, const std::string& contactedHost) {
    // A description that is no object becomes null here and ends in the "supported DVB-T device"
    // error below.
    const Json* doc = description.is_object() ? &description : nullptr;
    const Json* services = objectMember(doc, "services");
    const Json* rx = objectMember(services, "rx");
    const Json* tx = objectMember(services, "tx");
    const Json* ingest = objectMember(services, "ingest");

    const std::string* uuid = textMember(doc, "uuid");
    const std::string* name = textMember(doc, "friendly_name");
    const std::string* rxStatus = textMember(rx, "status");
    const std::string* rxStream = textMember(rx, "stream");
    const std::string* txStatus = textMember(tx, "status");
    const std::string* txApi = textMember(tx, "api_base");
    const std::string* rtmp = textMember(ingest, "rtmp");
    if (!uuid || !name || !rx || !tx || !ingest || !rxStatus || !rxStream || !txStatus || !txApi || !rtmp) {
        throw FormatError("The address did not return a supported DVB-T device.");
    }
    if (!uuidPattern().match(QString::fromStdString(*uuid)).hasMatch()) {
        throw FormatError("The DVB board returned an invalid UUID.");
    }
    // "ip" is optional: when absent or not text, the contacted host stands in and the comparison
    // below holds trivially.
    const std::string* ip = textMember(doc, "ip");
    const std::string boardHost = dvbValidatedHost(ip ? *ip : contactedHost);
    if (boardHost != dvbValidatedHost(contactedHost)) {
        throw FormatError("The DVB board address does not match the discovered device.");
    }

    QUrl rtmpUrl;
    if (!onBoardHost(*rtmp, "rtmp", boardHost, rtmpUrl)) {
        throw FormatError("The DVB board returned an invalid RTMP ingest URL.");
    }
    QUrl urls[4];
    // `texts`, `labels` and `urls` share one index order, which the constructor call below relies
    // on when it passes urls[0] to urls[3].
    const std::string* texts[4] = {rxStatus, rxStream, txStatus, txApi};
    const char* labels[4] = {"receiver status", "receiver stream", "transmitter status", "transmitter API"};
    for (int i = 0; i < 4; ++i) {
        if (!onBoardHost(*texts[i], "http", boardHost, urls[i])) {
            throw FormatError(std::string("The DVB board returned an invalid ") + labels[i] + " URL.");
        }
    }
    return DvbDevice(*uuid, *name, boardHost, jsonString(*doc, "model", std::string()), jsonBool(*rx, "present", false),
                     jsonBool(*tx, "present", false), urls[0], urls[1], urls[2], urls[3], rtmpUrl);
}

Json DvbDevice::toJson() const {
    auto text = [](const QUrl& url) { return url.toString().toStdString(); };
    Json d;
    d["uuid"] = uuid_;
    d["friendly_name"] = friendlyName_;
    // Reading this back through fromJson needs the same host as `contactedHost`.
    d["ip"] = host_;
    d["model"] = model_;
    d["services"] = {
        {"rx", {{"present", rxPresent_}, {"status", text(rxStatusUri_)}, {"stream", text(rxStreamUri_)}}},
        {"tx", {{"present", txPresent_}, {"status", text(txStatusUri_)}, {"api_base", text(txApiBase_)}}},
        {"ingest", {{"rtmp", text(rtmpIngestUri_)}}},
    };
    return d;
}

bool DvbDevice::isPluto() const { return QString::fromStdString(model_).toLower().startsWith(QLatin1String("pluto")); }

// Built from the host alone; the description carries no UDP address.
QUrl DvbDevice::udpEndpoint() const {
    QUrl url;
    url.setScheme("udp");
    url.setHost(QString::fromStdString(host_));
    url.setPort(5000);
    return url;
}

// The `telvor::` qualifier is required: inside the class the plain name finds this member, which
// takes no arguments, and hides the free function.
QUrl DvbDevice::rtmpEndpoint() const { return telvor::rtmpEndpoint(rtmpIngestUri_.toString().toStdString(), "obs"); }

}  // namespace telvor
