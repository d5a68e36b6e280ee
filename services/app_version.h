// The running program's version and the release manifest that the update server publishes. Everything
// here is pure: the manifest is accepted only when every check passes, and update addresses may name
// only the update server.
#pragma once

#include "core/json.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace telvor {

// The update server's host name (a build setting).
std::string updateServerHost();
// "https://<update server>/telvor/latest.json".
QUrl updateManifestUrl();

class AppVersion {
public:
    AppVersion(std::int64_t major, std::int64_t minor, std::int64_t patch, std::int64_t build)
        : major_(major), minor_(minor), patch_(patch), build_(build) {}

    // `version` must be three dot-separated numbers of 1 to 9 digits; `build` an integer, or a text of 1 to 9
    // digits, above 0. Raises FormatError with the operator's message otherwise.
    static AppVersion parse(std::string_view version, std::variant<std::int64_t, std::string> build);

    std::int64_t major() const { return major_; }
    std::int64_t minor() const { return minor_; }
    std::int64_t patch() const { return patch_; }
    std::int64_t build() const { return build_; }

    // Negative, zero or positive, comparing major, minor, patch, then build.
    int compareTo(const AppVersion& other) const;
    bool operator==(const AppVersion& other) const { return compareTo(other) == 0; }
    bool operator>(const AppVersion& other) const { return compareTo(other) > 0; }
    std::size_t hashCode() const;

    // "1.4.0"
    std::string version() const;
    // "1.4.0 (build 27)"
    std::string label() const;
    // "1.4.0+27": the form of the update log lines and the dismissed-release preference.
    std::string toString() const;

private:
    std::int64_t major_;
    std::int64_t minor_;
    std::int64_t patch_;
    std::int64_t build_;
};

// One installer of a release, as the manifest lists it under "windows_installers"; here the installer is
// a program the generated POSIX update script runs.
struct WindowsUpdateAsset {
    QUrl url;
    std::string sha256;     // 64 lowercase hexadecimal digits
    std::int64_t size = 0;  // 1 .. maxInstallerSize

    static constexpr std::int64_t maxInstallerSize = 536870912;

    // `value` is one "windows_installers" entry. Raises FormatError.
    static WindowsUpdateAsset parse(const Json& value, const std::string& tag, const std::string& architecture);
    // The only address an installer of `tag` for `architecture` may have.
    static QUrl expectedUrl(const std::string& tag, const std::string& architecture);

    bool operator==(const WindowsUpdateAsset&) const = default;
};

// A validated release manifest.
struct UpdateManifest {
    AppVersion version;
    QUrl downloadPage;
    // "x64" then "arm64", each only when listed.
    std::vector<std::pair<std::string, WindowsUpdateAsset>> windowsInstallers;

    // Raises FormatError with one of the manifest messages.
    static UpdateManifest parse(std::string_view text);

    const WindowsUpdateAsset* installer(std::string_view architecture) const;
};

// True only for https on the update server, without user information and without an explicit port.
bool isAllowedUpdateUrl(const QUrl& address);

}  // namespace telvor
