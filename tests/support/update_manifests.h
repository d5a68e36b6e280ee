// Release manifests for the update tests: valid ones on the compiled-in update server, to be broken field
// by field.
#pragma once

#include "core/json.h"
#include "services/app_version.h"

#include <cstdint>
#include <string>

namespace telvor::testing {

inline std::string installerUrlFor(const std::string& tag, const std::string& architecture) {
    return "https://" + updateServerHost() + "/telvor/releases/" + tag + "/telvor-dravel-windows-" + architecture +
           "-setup.exe";
}

// A manifest that passes every check, with one x64 installer of `size` bytes and digest `sha256`.
inline Json updateManifestJson(const std::string& version = "1.4.0", std::int64_t build = 27,
                               const std::string& sha256 = std::string(64, 'b'), std::int64_t size = 1000) {
    const std::string host = updateServerHost();
    const std::string tag = "v" + version;
    return Json{{"schema_version", 1},
                {"product", "TELVOR"},
                {"channel", "stable"},
                {"version", version},
                {"build", build},
                {"tag", tag},
                {"published_at", "2025-01-01T00:00:00Z"},
                {"source_commit", std::string(40, 'a')},
                {"windows_installers",
                 Json{{"x64", Json{{"url", installerUrlFor(tag, "x64")}, {"sha256", sha256}, {"size", size}}}}},
                {"download_page", "https://" + host + "/telvor/download"},
                {"release_notes", "https://" + host + "/telvor/notes"}};
}

inline std::string manifestText(const std::string& version = "1.4.0", std::int64_t build = 27) {
    return dumpJson(updateManifestJson(version, build));
}

}  // namespace telvor::testing
