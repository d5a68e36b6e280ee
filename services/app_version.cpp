#include "services/app_version.h"

#include "core/errors.h"

#include <QDate>
#include <QString>

#include <functional>
#include <regex>

namespace telvor {

namespace {

const std::regex& versionPattern() {
    static const std::regex pattern(R"(^(\d{1,9})\.(\d{1,9})\.(\d{1,9})$)");
    return pattern;
}

bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An ISO 8601 date-time that names its zone ("Z" or a numeric offset). A local time without one cannot be
// placed on the timeline, so the manifest refuses it.
bool isZonedDateTime(const std::string& text) {
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d{1,9})?)?(?:[Zz]|[+-](\d{2})(?::?(\d{2}))?)$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) return false;
    const auto number = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    if (!QDate(number(1), number(2), number(3)).isValid()) return false;
    if (number(4) > 23 || number(5) > 59 || number(6) > 59) return false;
    if (number(7) > 23 || number(8) > 59) return false;
    return true;
}

const Json* member(const Json& object, const char* key) { return jsonMember(object, key); }

// "must pass _url": a text that parses as an address on the update server.
QUrl allowedLink(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value && value->is_string()) {
        const QUrl url(QString::fromStdString(value->get<std::string>()), QUrl::StrictMode);
        if (url.isValid() && isAllowedUpdateUrl(url)) return url;
    }
    throw FormatError("Manifest link is not an allowed HTTPS URL.");
}

}  // namespace

std::string updateServerHost() { return TELVOR_UPDATE_HOST; }

QUrl updateManifestUrl() {
    return QUrl(QString::fromStdString("https://" + updateServerHost() + "/telvor/latest.json"));
}

// ---- AppVersion ------------------------------------------------------------------------------------

AppVersion AppVersion::parse(std::string_view version, std::variant<std::int64_t, std::string> build) {
    const std::string text(version);
    std::smatch m;
    if (!std::regex_match(text, m, versionPattern())) throw FormatError("Malformed version \"" + text + "\".");
    std::optional<std::int64_t> buildNumber;
    if (const auto* number = std::get_if<std::int64_t>(&build)) {
        buildNumber = *number;
    } else {
        const std::string& buildText = std::get<std::string>(build);
        if (buildText.size() <= 9 && allDigits(buildText)) buildNumber = std::stoll(buildText);
    }
    if (!buildNumber || *buildNumber <= 0) throw FormatError("Build must be a positive integer.");
    return AppVersion(std::stoll(m[1].str()), std::stoll(m[2].str()), std::stoll(m[3].str()), *buildNumber);
}

int AppVersion::compareTo(const AppVersion& other) const {
    const std::int64_t mine[] = {major_, minor_, patch_, build_};
    const std::int64_t theirs[] = {other.major_, other.minor_, other.patch_, other.build_};
    for (int i = 0; i < 4; ++i) {
        if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
    }
    return 0;
}

std::size_t AppVersion::hashCode() const {
    std::size_t seed = 0;
    for (std::int64_t part : {major_, minor_, patch_, build_}) {
        seed ^= std::hash<std::int64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

std::string AppVersion::version() const {
    return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
}

std::string AppVersion::label() const { return version() + " (build " + std::to_string(build_) + ")"; }

std::string AppVersion::toString() const { return version() + "+" + std::to_string(build_); }

// ---- WindowsUpdateAsset ----------------------------------------------------------------------------

QUrl WindowsUpdateAsset::expectedUrl(const std::string& tag, const std::string& architecture) {
    return QUrl(QString::fromStdString("https://" + updateServerHost() + "/telvor/releases/" + tag +
                                       "/telvor-dravel-windows-" + architecture + "-setup.exe"));
}

WindowsUpdateAsset WindowsUpdateAsset::parse(const Json& value, const std::string& tag,
                                             const std::string& architecture) {
    if (!value.is_object()) throw FormatError("Windows installer metadata is malformed.");
    const FormatError invalid("Windows installer metadata is invalid.");
    const Json* url = member(value, "url");
    const Json* sha256 = member(value, "sha256");
    const Json* size = member(value, "size");
    const QUrl expected = expectedUrl(tag, architecture);
    // Character for character: a trailing slash, a query or another spelling of the host is refused.
    if (!url || !url->is_string() || url->get<std::string>() != expected.toString().toStdString()) throw invalid;
    if (!sha256 || !sha256->is_string() || !isLowerHex(sha256->get<std::string>(), 64)) throw invalid;
    if (!size || !size->is_number_integer()) throw invalid;
    const std::optional<std::int64_t> bytes = jsonToInt64(*size);
    if (!bytes || *bytes < 1 || *bytes > maxInstallerSize) throw invalid;
    return WindowsUpdateAsset{expected, sha256->get<std::string>(), *bytes};
}

// ---- UpdateManifest --------------------------------------------------------------------------------

UpdateManifest UpdateManifest::parse(std::string_view text) {
    const std::optional<Json> decoded = parseJson(text);
    if (!decoded) throw FormatError("Manifest is not JSON.");
    const Json& json = *decoded;
    if (!json.is_object()) throw FormatError("Manifest is not a JSON object.");

    const Json* schema = member(json, "schema_version");
    if (!schema || !schema->is_number() || jsonToDouble(*schema) != 1.0) {
        throw FormatError("Unsupported manifest schema version.");
    }
    if (jsonOptString(json, "product") != "TELVOR") throw FormatError("Manifest is for another product.");
    if (jsonOptString(json, "channel") != "stable") throw FormatError("Manifest is not the stable channel.");

    const Json* versionValue = member(json, "version");
    const Json* buildValue = member(json, "build");
    if (!versionValue || !versionValue->is_string() || !buildValue || !buildValue->is_number_integer()) {
        throw FormatError("Manifest version or build is missing.");
    }
    const std::string versionText = versionValue->get<std::string>();
    // A build beyond the 64-bit range is saturated: it stays "greater than 0" and compares as newest.
    const AppVersion version = AppVersion::parse(versionText, jsonToInt64(*buildValue).value_or(0));

    const std::optional<std::string> tag = jsonOptString(json, "tag");
    if (tag != "v" + versionText) throw FormatError("Manifest tag does not match its version.");

    const std::optional<std::string> published = jsonOptString(json, "published_at");
    if (!published || !isZonedDateTime(*published)) throw FormatError("Manifest publication time is not UTC.");

    const std::optional<std::string> commit = jsonOptString(json, "source_commit");
    if (!commit || !isLowerHex(*commit, 40)) throw FormatError("Manifest source commit is malformed.");

    std::vector<std::pair<std::string, WindowsUpdateAsset>> installers;
    if (const Json* listed = member(json, "windows_installers"); listed && !listed->is_null()) {
        if (!listed->is_object()) throw FormatError("Windows installer metadata is malformed.");
        for (const char* architecture : {"x64", "arm64"}) {
            if (const Json* entry = member(*listed, architecture)) {
                installers.emplace_back(architecture, WindowsUpdateAsset::parse(*entry, *tag, architecture));
            }
        }
    }

    const QUrl downloadPage = allowedLink(json, "download_page");
    allowedLink(json, "release_notes");
    return UpdateManifest{version, downloadPage, std::move(installers)};
}

const WindowsUpdateAsset* UpdateManifest::installer(std::string_view architecture) const {
    for (const auto& [name, asset] : windowsInstallers) {
        if (name == architecture) return &asset;
    }
    return nullptr;
}

// ---- addresses -------------------------------------------------------------------------------------

bool isAllowedUpdateUrl(const QUrl& address) {
    if (!address.isValid()) return false;
    if (address.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) return false;
    if (address.host().toLower() != QString::fromStdString(updateServerHost()).toLower()) return false;
    if (!address.userInfo().isEmpty()) return false;
    return address.port() == -1;
}

}  // namespace telvor
