// A DVB-T transceiver board as its "/device.json" describes it: who it is, where it is and the URLs of its
// services. Every URL is checked to stay on the board's own host, so nothing a board reports can send the
// station (with its bearer token) anywhere else.
#pragma once

#include "core/json.h"

#include <QUrl>

#include <string>

namespace telvor {

class DvbDevice {
public:
    DvbDevice(std::string uuid, std::string friendlyName, std::string host, std::string model, bool rxPresent,
              bool txPresent, QUrl rxStatusUri, QUrl rxStreamUri, QUrl txStatusUri, QUrl txApiBase, QUrl rtmpIngestUri);

    // Reads a description read from `contactedHost`. Raises FormatError with the operator's message when
    // a required key is missing or of the wrong type, the uuid is malformed, the board's address differs
    // from the contacted host, or a service URL has the wrong scheme, another host, user information, a
    // query or a fragment.
    static DvbDevice fromJson(const Json& description, const std::string& contactedHost);
    // The description shape fromJson reads back (with "ip" set to the host).
    Json toJson() const;

    const std::string& uuid() const { return uuid_; }
    const std::string& friendlyName() const { return friendlyName_; }
    const std::string& host() const { return host_; }
    const std::string& model() const { return model_; }
    bool rxPresent() const { return rxPresent_; }
    bool txPresent() const { return txPresent_; }
    const QUrl& rxStatusUri() const { return rxStatusUri_; }
    const QUrl& rxStreamUri() const { return rxStreamUri_; }
    const QUrl& txStatusUri() const { return txStatusUri_; }
    const QUrl& txApiBase() const { return txApiBase_; }
    const QUrl& rtmpIngestUri() const { return rtmpIngestUri_; }

    // A Pluto-class board: the model, lower-cased, starts with "pluto".
    bool isPluto() const;
    // udp://host:5000, the board's transport-stream input.
    QUrl udpEndpoint() const;
    // The RTMP publish URL of the ingest with the stream name "obs".
    QUrl rtmpEndpoint() const;

    bool operator==(const DvbDevice&) const = default;

private:
    std::string uuid_;
    std::string friendlyName_;
    std::string host_;
    std::string model_;
    bool rxPresent_;
    bool txPresent_;
    QUrl rxStatusUri_;
    QUrl rxStreamUri_;
    QUrl txStatusUri_;
    QUrl txApiBase_;
    QUrl rtmpIngestUri_;
};

// The checked board host: trimmed; empty, or holding "/", ":" or white space raises FormatError
// "Enter a board IP address or hostname.".
std::string dvbValidatedHost(const std::string& host);

}  // namespace telvor
