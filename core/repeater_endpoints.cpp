#include "core/repeater_endpoints.h"

#include "core/errors.h"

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

}  // namespace

QUrl rtmpEndpoint(const std::string& serverUrl, const std::string& streamKey) {
    const QString server = QString::fromStdString(serverUrl).trimmed();
    const QString key = QString::fromStdString(streamKey).trimmed();
    if (server.isEmpty()) throw FormatError("RTMP server URL is empty.");
    if (key.isEmpty()) throw FormatError("Stream key is empty. Configure it in Settings.");
    const QUrl serverUri = networkUri(server, {"rtmp", "rtmps"});
    if (serverUri.hasQuery() || serverUri.hasFragment() || hasUserInfo(serverUri)) {
        throw FormatError("RTMP server must not contain credentials, a query or fragment.");
    }
    QString joined = serverUri.toString(QUrl::FullyEncoded);
    if (!serverUri.path().endsWith(QLatin1Char('/'))) joined += QLatin1Char('/');
    joined += key;
    const QUrl result(joined, QUrl::TolerantMode);
    if (result.hasFragment()) throw FormatError("RTMP stream key must not contain a URL fragment.");
    return result;
}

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
