/*
 * Holds the rules for repeater quality, encoder choice, retry delays, stream addresses and the
 * slide show. The functions keep no state: results depend on the arguments and constant tables
 * alone. Both endpoint builders trim their input and pass it through one shared URI check before
 * applying their own limits, and they report bad text by throwing FormatError. Numbers out of
 * range raise ArgumentError instead.
 */
#include "core/core.h"

#include "core/errors.h"

#include <QString>

#include <algorithm>
#include <initializer_list>

namespace telvor {

namespace {

struct QualityInfo {
    int width;
    int height;
    int videoBitrate;
};

// Indexed by Quality::index(), so the rows must stay in the order of its values. Bitrates are in
// bits per second.
constexpr std::array<QualityInfo, Quality::count> qualityInfo{{
    {854, 480, 800'000},
    {1280, 720, 1'500'000},
    {1920, 1080, 2'500'000},
}};

const QualityInfo& infoOf(Quality quality) { return qualityInfo[static_cast<std::size_t>(quality.index())]; }

std::string_view encoderDisplayName(DvbEncoder encoder) {
    switch (encoder) {
    case DvbEncoder::nvenc:
        return "NVIDIA NVENC";
    case DvbEncoder::amf:
        return "AMD AMF";
    default:
        return "Software (x264)";
    }
}

bool containsWhiteSpace(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// The one check behind both repeater endpoints: a URI that parses, with an allowed scheme, a host and no
// white space anywhere in the text.
QUrl networkUri(const QString& text, std::initializer_list<const char*> schemes) {
    // Every failed check throws this same error, so the message does not tell which one it was.
    const FormatError invalid("Invalid server URL. Check its scheme and host.");
    if (containsWhiteSpace(text)) throw invalid;
    const QUrl uri(text, QUrl::StrictMode);
    // Text without a scheme parses as a relative URL and is refused here.
    if (!uri.isValid() || uri.isRelative()) throw invalid;
    const QString scheme = uri.scheme().toLower();
    const bool allowed =
        std::any_of(schemes.begin(), schemes.end(), [&](const char* s) { return scheme == QLatin1String(s); });
    if (!allowed || uri.host().isEmpty()) throw invalid;
    return uri;
}

bool hasUserInfo(const QUrl& uri) { return !uri.userName().isEmpty() || !uri.password().isEmpty(); }

}  // namespace

int Quality::width() const noexcept { return infoOf(*this).width; }
int Quality::height() const noexcept { return infoOf(*this).height; }
int Quality::videoBitrate() const noexcept { return infoOf(*this).videoBitrate; }

std::string_view Connection::label() const noexcept {
    static constexpr std::array<std::string_view, count> labels{"IDLE", "CONNECTING", "ON AIR", "FAILED"};
    return labels[static_cast<std::size_t>(index())];
}

// The match is exact, case included, and covers only the encoders listed in repeaterEncoders. A
// missing or unknown name falls back to software.
DvbEncoder repeaterEncoderFromName(std::optional<std::string_view> name) noexcept {
    if (!name) return DvbEncoder::software;
    for (DvbEncoder encoder : repeaterEncoders) {
        if (encoder.name() == *name) return encoder;
    }
    return DvbEncoder::software;
}

bool repeaterEncoderAvailable(DvbEncoder encoder, bool amdDetected, bool nvidiaDetected) noexcept {
    switch (encoder) {
    case DvbEncoder::software:
        return true;
    case DvbEncoder::nvenc:
        return nvidiaDetected;
    case DvbEncoder::amf:
        return amdDetected;
    case DvbEncoder::vaapi:
    case DvbEncoder::qsv:
        return false;
    }
    return false;
}

// The second table row with nvenc ends in "1280 x 720 / 1500 Kbps", as 1'500'000 is divided by
// 1000. Only ASCII letters are raised, whatever the locale.
std::string repeaterQualityLabel(Quality quality, DvbEncoder encoder) {
    std::string upper(quality.name());
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    std::string label(encoderDisplayName(encoder));
    label += " - ";
    label += upper;
    label += "  ";
    label += std::to_string(quality.width());
    label += " x ";
    label += std::to_string(quality.height());
    label += " / ";
    label += std::to_string(quality.videoBitrate() / 1000);
    label += " Kbps";
    return label;
}

std::chrono::seconds RetryPolicy::delay(int attempt) {
    if (attempt < 0) throw ArgumentError("attempt", "attempt must not be negative.");
    // Doubles from 1 s: attempts 0 to 4 wait 1, 2, 4, 8 and 16 s, and later ones stay at 16. The
    // cap also keeps the shift within range.
    return std::chrono::seconds(1LL << std::min(attempt, 4));
}

QUrl rtmpEndpoint(const std::string& serverUrl, const std::string& streamKey) {
    const QString server = QString::fromStdString(serverUrl).trimmed();
    const QString key = QString::fromStdString(streamKey).trimmed();
    if (server.isEmpty()) throw FormatError("RTMP server URL is empty.");
    if (key.isEmpty()) throw FormatError("Stream key is empty. Configure it in Settings.");
    const QUrl serverUri = networkUri(server, {"rtmp", "rtmps"});
    // Checked before the key is joined on, so this limits the server part only; a key may still
    // bring a query of its own.
    if (serverUri.hasQuery() || serverUri.hasFragment() || hasUserInfo(serverUri)) {
        throw FormatError("RTMP server must not contain credentials, a query or fragment.");
    }
    QString joined = serverUri.toString(QUrl::FullyEncoded);
    // Exactly one slash is ensured between the two: the paths "/app" and "/app/" both give
    // "/app/k1" for the key "k1".
    if (!serverUri.path().endsWith(QLatin1Char('/'))) joined += QLatin1Char('/');
    joined += key;
    const QUrl result(joined, QUrl::TolerantMode);
    // A "#" in the key would start a fragment and cut the key short, so it is refused.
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
    // A playlist address is kept as given, whatever the case of its ending. Otherwise trailing
    // slashes go and the default name is added: "/live/" becomes "/live/index.m3u8", and an empty
    // path "/index.m3u8". A query survives, as only the path is replaced.
    if (path.toLower().endsWith(QLatin1String(".m3u8"))) return uri;
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    uri.setPath(path + QLatin1String("/index.m3u8"));
    return uri;
}

// Each image shows for 5 s and the sequence wraps. With 3 images, 12.9 s counts as 12, and 12 / 5
// gives index 2; at 15 s it is back at 0. The count check also rules out a division by zero.
int slideIndex(Micros elapsed, int count) {
    if (count < 1 || count > 20) throw ArgumentError("count", "Select between 1 and 20 images.");
    if (elapsed < Micros::zero()) throw ArgumentError("elapsed", "elapsed must not be negative.");
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return static_cast<int>((wholeSeconds / 5) % count);
}

}  // namespace telvor
