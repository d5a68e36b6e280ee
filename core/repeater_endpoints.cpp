#include "core/repeater_endpoints.h"

#include "core/environment.h"
#include "core/errors.h"
#include "core/operator_texts.h"

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>
#include <QString>

#include <algorithm>
#include <initializer_list>

namespace telvor {

namespace {

bool containsWhiteSpace(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// The one check behind both repeater endpoints: a URI that parses, with an allowed scheme, a host and no
// white space anywhere in the text.
QUrl networkUri(const QString& text, std::initializer_list<const char*> schemes) {
    const FormatError invalid("Invalid server URL. Check its scheme and host.");
    if (containsWhiteSpace(text)) throw invalid;
    const QUrl uri(text, QUrl::StrictMode);
    if (!uri.isValid() || uri.isRelative()) throw invalid;
    const QString scheme = uri.scheme().toLower();
    const bool allowed =
        std::any_of(schemes.begin(), schemes.end(), [&](const char* s) { return scheme == QLatin1String(s); });
    if (!allowed || uri.host().isEmpty()) throw invalid;
    return uri;
}

bool hasUserInfo(const QUrl& uri) { return !uri.userName().isEmpty() || !uri.password().isEmpty(); }

bool onLoopback(const std::string& url) {
    const QHostAddress host(QUrl(QString::fromStdString(url)).host());
    return !host.isNull() && host.protocol() == QAbstractSocket::IPv4Protocol && host.isLoopback();
}

}  // namespace

std::optional<RepeaterEndpoints>& ScopedRepeaterEndpoints::slot() {
    static std::optional<RepeaterEndpoints> endpoints;
    return endpoints;
}

namespace {

RepeaterEndpoints checkedLoopback(std::string rtmpServer, std::string hlsUrl) {
    if (!onLoopback(rtmpServer)) throw ArgumentError("rtmpServer", "The test repeater must be on loopback.");
    if (!onLoopback(hlsUrl)) throw ArgumentError("hlsUrl", "The test repeater must be on loopback.");
    return RepeaterEndpoints{std::move(rtmpServer), std::move(hlsUrl)};
}

}  // namespace

ScopedRepeaterEndpoints::ScopedRepeaterEndpoints(std::string rtmpServer, std::string hlsUrl)
    : override_(slot(), std::optional<RepeaterEndpoints>(checkedLoopback(std::move(rtmpServer), std::move(hlsUrl)))) {}

std::optional<RepeaterEndpoints> repeaterEndpointsFromEnvironment() {
    const QString rtmp = environmentText("TELVOR_REPEATER_RTMP_SERVER");
    const QString hls = environmentText("TELVOR_REPEATER_HLS_URL");
    if (rtmp.isEmpty() && hls.isEmpty()) return std::nullopt;
    if (rtmp.isEmpty() || hls.isEmpty()) {
        throw ArgumentError(rtmp.isEmpty() ? "TELVOR_REPEATER_RTMP_SERVER" : "TELVOR_REPEATER_HLS_URL",
                            "A repeater of one's own needs both its RTMP server and its HLS playlist.");
    }
    return checkedLoopback(rtmp.toStdString(), hls.toStdString());
}

std::string repeaterRtmpServer() {
    const auto& endpoints = ScopedRepeaterEndpoints::slot();
    return endpoints ? endpoints->rtmpServer : std::string(TELVOR_REPEATER_RTMP_SERVER);
}

std::string repeaterHlsUrl() {
    const auto& endpoints = ScopedRepeaterEndpoints::slot();
    return endpoints ? endpoints->hlsUrl : std::string(TELVOR_REPEATER_HLS_URL);
}

QUrl rtmpEndpoint(const std::string& serverUrl, const std::string& streamKey) {
    const QString server = QString::fromStdString(serverUrl).trimmed();
    const QString key = QString::fromStdString(streamKey).trimmed();
    if (server.isEmpty()) throw FormatError(operator_text::rtmpServerEmpty);
    if (key.isEmpty()) throw FormatError(operator_text::streamKeyEmpty);
    const QUrl serverUri = networkUri(server, {"rtmp", "rtmps"});
    if (serverUri.hasQuery() || serverUri.hasFragment() || hasUserInfo(serverUri)) {
        throw FormatError(operator_text::rtmpServerNotPlain);
    }
    if (key.contains(QLatin1Char('#'))) throw FormatError(operator_text::streamKeyHasFragment);
    // The key is one path segment whatever it holds: "/", "?", "\", white space and control characters are
    // percent-encoded, so none of them reaches the address's path, query or host. rtmpDestination decodes it.
    QString joined = serverUri.toString(QUrl::FullyEncoded);
    if (!serverUri.path().endsWith(QLatin1Char('/'))) joined += QLatin1Char('/');
    joined += QString::fromLatin1(QUrl::toPercentEncoding(key));
    return QUrl(joined, QUrl::StrictMode);
}

RtmpDestination rtmpDestination(const QUrl& endpoint) {
    const QString path = endpoint.path(QUrl::FullyEncoded);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    RtmpDestination destination;
    destination.applicationPath = path.left(slash + 1);
    destination.streamKey = QUrl::fromPercentEncoding(path.mid(slash + 1).toLatin1()).toStdString();
    return destination;
}

QUrl hlsEndpoint() { return hlsEndpoint(repeaterHlsUrl()); }

QUrl hlsEndpoint(std::string_view url) {
    const QString text = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())).trimmed();
    QUrl uri = networkUri(text, {"http", "https"});
    if (hasUserInfo(uri) || uri.hasFragment()) {
        throw FormatError("HLS URL must not contain credentials or a fragment.");
    }
    QString path = uri.path();
    if (path.toLower().endsWith(QLatin1String(".m3u8"))) return uri;
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    uri.setPath(path + QLatin1String("/index.m3u8"));
    return uri;
}

}  // namespace telvor
