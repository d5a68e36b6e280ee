/*
 * Checks how version numbers, update manifests and update links are accepted, refused, ordered and
 * written. The manifest tests start from one valid JSON manifest, mostly edit it, dump it to text
 * and parse that text, so the parser sees what it would see in a download. Refusals are compared
 * by their exact message, and kNoError is expected where parsing succeeds. The constants for host
 * and digest must agree with the manifest that the test helper builds, since the first manifest
 * test compares against both.
 */
#include "services/app_version.h"

#include "support/error_helpers.h"
#include "support/update_manifests.h"

#include <gtest/gtest.h>

#include <string>

namespace telvor {
namespace {

using testing::formatErrorOf;
using testing::installerUrlFor;
using testing::kNoError;
using testing::updateManifestJson;

// Initialised before main, so updateServerHost() must not depend on a namespace-scope object of
// another source file, whose initialisation may come later.
const std::string host = updateServerHost();
// Has to equal the digest in updateManifestJson(): 64 lower-case hex digits. The same length in
// upper case is refused below.
const std::string digest(64, 'b');

std::string installerUrl(const std::string& tag, const std::string& arch) { return installerUrlFor(tag, arch); }

Json validManifest() { return updateManifestJson(); }

// Goes through text rather than handing over the Json value, so number spelling matters. The case
// with build 27.0 works only because the dump keeps the decimal point; written as 27 it would be
// accepted.
std::string manifestError(const Json& manifest) {
    return formatErrorOf([&] { UpdateManifest::parse(dumpJson(manifest)); });
}

TEST(AppVersion, ParsesVersionAndBuild) {
    struct Case {
        std::string version;
        // A build may arrive as a number or as text, and both forms are held to the same rule of a
        // positive integer.
        std::variant<std::int64_t, std::string> build;
        std::string error;
    };
    // Text builds take digits only, so "+4" fails, and ten digits are refused although the value
    // would fit the 64-bit type. A version part of ten digits is refused too. Leading zeros pass,
    // a leading space does not, and the message quotes the version exactly as given, space
    // included.
    const Case cases[] = {
        {"1.2.3", std::int64_t{0}, "Build must be a positive integer."},
        {"1.2.3", std::int64_t{-1}, "Build must be a positive integer."},
        {"1.2.3", std::string("abc"), "Build must be a positive integer."},
        {"1.2.3", std::string("1234567890"), "Build must be a positive integer."},
        {"1.2.3", std::string("+4"), "Build must be a positive integer."},
        {"1.2.3", std::string("42"), kNoError},
        {"1.2", std::int64_t{1}, "Malformed version \"1.2\"."},
        {"1.2.3.4", std::int64_t{1}, "Malformed version \"1.2.3.4\"."},
        {"1.2.1234567890", std::int64_t{1}, "Malformed version \"1.2.1234567890\"."},
        {" 1.2.3", std::int64_t{1}, "Malformed version \" 1.2.3\"."},
        {"01.02.03", std::int64_t{1}, kNoError},
    };
    for (const Case& c : cases) {
        // Only the version is printed on failure. The build rows share 1.2.3, so the expected
        // message has to tell them apart.
        EXPECT_EQ(formatErrorOf([&] { AppVersion::parse(c.version, c.build); }), c.error) << c.version;
    }
    EXPECT_EQ(AppVersion::parse("1.2.3", std::string("42")).build(), 42);
    // Leading zeros are dropped in parsing: 01.02.03 with build 5 equals 1.2.3 with build 5, so
    // the spelling plays no part in equality.
    EXPECT_EQ(AppVersion::parse("01.02.03", std::int64_t{5}), AppVersion(1, 2, 3, 5));
}

TEST(AppVersion, OrdersAndWritesItself) {
    // Parts compare as numbers from left to right. As text "10" would sort before "9", and the 99
    // in the patch place must not outweigh the smaller minor number.
    EXPECT_TRUE(AppVersion(1, 10, 0, 1) > AppVersion(1, 9, 99, 1));
    EXPECT_TRUE(AppVersion(1, 2, 10, 1) > AppVersion(1, 2, 9, 1));
    // With equal version parts the build decides, 8 over 7. The next check keeps the order strict:
    // a version is not newer than itself.
    EXPECT_TRUE(AppVersion(1, 2, 3, 8) > AppVersion(1, 2, 3, 7));
    EXPECT_FALSE(AppVersion(1, 2, 3, 7) > AppVersion(1, 2, 3, 7));
    // The exact value -1 is required here, not just some negative number.
    EXPECT_EQ(AppVersion(1, 2, 3, 7).compareTo(AppVersion(1, 2, 3, 8)), -1);
    EXPECT_FALSE(AppVersion(1, 2, 3, 7) == AppVersion(1, 2, 3, 8));
    // Equal versions must hash alike, or hashed containers would fail to find them.
    EXPECT_EQ(AppVersion(1, 2, 3, 7).hashCode(), AppVersion(1, 2, 3, 7).hashCode());
    const AppVersion v(1, 4, 0, 27);
    EXPECT_EQ(v.version(), "1.4.0");
    EXPECT_EQ(v.label(), "1.4.0 (build 27)");
    EXPECT_EQ(v.toString(), "1.4.0+27");
}

TEST(UpdateManifest, AcceptsAValidManifest) {
    const UpdateManifest m = UpdateManifest::parse(dumpJson(validManifest()));
    EXPECT_EQ(m.version, AppVersion(1, 4, 0, 27));
    EXPECT_EQ(m.downloadPage.toString().toStdString(), "https://" + host + "/telvor/download");
    ASSERT_EQ(m.windowsInstallers.size(), 1u);
    // An assertion that stops the test, because the lines after it dereference the pointer.
    ASSERT_NE(m.installer("x64"), nullptr);
    EXPECT_EQ(m.installer("x64")->url.toString().toStdString(), installerUrl("v1.4.0", "x64"));
    EXPECT_EQ(m.installer("x64")->sha256, digest);
    EXPECT_EQ(m.installer("x64")->size, 1000);
    // An architecture without an entry gives a null pointer instead of an error, so callers have
    // to check before use.
    EXPECT_EQ(m.installer("arm64"), nullptr);
}

TEST(UpdateManifest, RefusesEachBrokenField) {
    struct Case {
        const char* what;
        // Edits the manifest in place. The label in `what` is printed when the row fails.
        std::function<void(Json&)> change;
        std::string error;
    };
    // Two messages split the installer errors: malformed is for the wrong JSON shape, such as a
    // list in place of the object or text in place of an entry, while invalid is for an entry
    // whose url, digest or size is refused. A size of 1000.0 counts as invalid.
    const std::string malformed = "Windows installer metadata is malformed.";
    const std::string invalid = "Windows installer metadata is invalid.";
    const std::string badLink = "Manifest link is not an allowed HTTPS URL.";
    // The return type must be spelled out. A deduced one would be a plain Json, and the rows would
    // then edit a copy and leave the manifest as it was.
    const auto x64 = [](Json& m) -> Json& { return m["windows_installers"]["x64"]; };
    // Near misses are paired with accepted neighbours. 30 February is refused although its shape
    // is right, while an explicit offset or a fraction of a second passes. Missing or null
    // installers are fine, but an empty list is not. Size 536870912 is the last one accepted, one
    // byte more is refused. In the "http" row, substr(5) drops "https" and keeps the rest from
    // "://" on, so only the scheme changes.
    const Case cases[] = {
        {"array", [](Json& m) { m = Json::array(); }, "Manifest is not a JSON object."},
        {"schema 2", [](Json& m) { m["schema_version"] = 2; }, "Unsupported manifest schema version."},
        {"schema text", [](Json& m) { m["schema_version"] = "1"; }, "Unsupported manifest schema version."},
        {"no schema", [](Json& m) { m.erase("schema_version"); }, "Unsupported manifest schema version."},
        {"product", [](Json& m) { m["product"] = "OTHER"; }, "Manifest is for another product."},
        {"channel", [](Json& m) { m["channel"] = "beta"; }, "Manifest is not the stable channel."},
        {"build text", [](Json& m) { m["build"] = "27"; }, "Manifest version or build is missing."},
        {"build real", [](Json& m) { m["build"] = 27.0; }, "Manifest version or build is missing."},
        {"no version", [](Json& m) { m.erase("version"); }, "Manifest version or build is missing."},
        {"version",
         [](Json& m) {
             // Version and tag change together, so a tag mismatch cannot be what gets the manifest
             // refused.
             m["version"] = "1.4";
             m["tag"] = "v1.4";
         },
         "Malformed version \"1.4\"."},
        {"build 0", [](Json& m) { m["build"] = 0; }, "Build must be a positive integer."},
        {"tag", [](Json& m) { m["tag"] = "1.4.0"; }, "Manifest tag does not match its version."},
        {"local time", [](Json& m) { m["published_at"] = "2025-01-01T00:00:00"; },
         "Manifest publication time is not UTC."},
        {"bad date", [](Json& m) { m["published_at"] = "2025-02-30T00:00:00Z"; },
         "Manifest publication time is not UTC."},
        {"offset", [](Json& m) { m["published_at"] = "2025-01-01T02:00:00+02:00"; }, kNoError},
        {"fraction", [](Json& m) { m["published_at"] = "2025-01-01T02:00:00.250Z"; }, kNoError},
        {"commit upper", [](Json& m) { m["source_commit"] = std::string(40, 'A'); },
         "Manifest source commit is malformed."},
        {"commit short", [](Json& m) { m["source_commit"] = std::string(39, 'a'); },
         "Manifest source commit is malformed."},
        {"no installers", [](Json& m) { m.erase("windows_installers"); }, kNoError},
        {"null installers", [](Json& m) { m["windows_installers"] = nullptr; }, kNoError},
        {"installers list", [](Json& m) { m["windows_installers"] = Json::array(); }, malformed},
        {"entry text", [&](Json& m) { x64(m) = "x"; }, malformed},
        {"other arch ignored", [](Json& m) { m["windows_installers"]["ia32"] = 5; }, kNoError},
        {"other tag", [&](Json& m) { x64(m)["url"] = installerUrl("v1.3.0", "x64"); }, invalid},
        {"other arch", [&](Json& m) { x64(m)["url"] = installerUrl("v1.4.0", "arm64"); }, invalid},
        {"http", [&](Json& m) { x64(m)["url"] = "http" + installerUrl("v1.4.0", "x64").substr(5); }, invalid},
        {"other host",
         [&](Json& m) {
             x64(m)["url"] = "https://example.org/telvor/releases/v1.4.0/telvor-dravel-windows-x64-setup.exe";
         },
         invalid},
        {"trailing slash", [&](Json& m) { x64(m)["url"] = installerUrl("v1.4.0", "x64") + "/"; }, invalid},
        {"query", [&](Json& m) { x64(m)["url"] = installerUrl("v1.4.0", "x64") + "?a=1"; }, invalid},
        {"digest upper", [&](Json& m) { x64(m)["sha256"] = std::string(64, 'B'); }, invalid},
        {"size max", [&](Json& m) { x64(m)["size"] = 536870912; }, kNoError},
        {"size over", [&](Json& m) { x64(m)["size"] = 536870913; }, invalid},
        {"size 0", [&](Json& m) { x64(m)["size"] = 0; }, invalid},
        {"size real", [&](Json& m) { x64(m)["size"] = 1000.0; }, invalid},
        {"page other host", [](Json& m) { m["download_page"] = "https://example.org/x"; }, badLink},
        {"page port", [](Json& m) { m["download_page"] = "https://" + host + ":443/x"; }, badLink},
        {"page user", [](Json& m) { m["download_page"] = "https://me@" + host + "/x"; }, badLink},
        {"page http", [](Json& m) { m["download_page"] = "http://" + host + "/x"; }, badLink},
        {"page number", [](Json& m) { m["download_page"] = 5; }, badLink},
        {"page upper host",
         [](Json& m) { m["download_page"] = "HTTPS://" + QString::fromStdString(host).toUpper().toStdString() + "/x"; },
         kNoError},
        {"notes", [](Json& m) { m["release_notes"] = "https://example.org/notes"; }, badLink},
        {"no notes", [](Json& m) { m.erase("release_notes"); }, badLink},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh manifest. With a shared one, the schema change near the top would
        // still be there and hide the errors of later rows.
        Json manifest = validManifest();
        c.change(manifest);
        EXPECT_EQ(manifestError(manifest), c.error) << c.what;
    }
    // Broken text cannot be produced by editing a Json value, so it is passed to the parser
    // directly.
    EXPECT_EQ(formatErrorOf([] { UpdateManifest::parse("{"); }), "Manifest is not JSON.");
}

TEST(UpdateManifest, KeepsInstallersInArchitectureOrder) {
    Json manifest = validManifest();
    // arm64 comes first both as written and in alphabetical order, so finding x64 at index 0 shows
    // that the parser sets the order itself.
    manifest["windows_installers"] =
        Json{{"arm64", Json{{"url", installerUrl("v1.4.0", "arm64")}, {"sha256", digest}, {"size", 7}}},
             {"x64", Json{{"url", installerUrl("v1.4.0", "x64")}, {"sha256", digest}, {"size", 9}}}};
    const UpdateManifest m = UpdateManifest::parse(dumpJson(manifest));
    ASSERT_EQ(m.windowsInstallers.size(), 2u);
    EXPECT_EQ(m.windowsInstallers[0].first, "x64");
    EXPECT_EQ(m.windowsInstallers[1].first, "arm64");
    // With x64 gone, the lookup gives null and does not fall back to the remaining arm64 entry.
    manifest["windows_installers"].erase("x64");
    EXPECT_EQ(UpdateManifest::parse(dumpJson(manifest)).installer("x64"), nullptr);
}

TEST(UpdateUrls, AllowOnlyTheUpdateServer) {
    const QString h = QString::fromStdString(host);
    struct Case {
        QString url;
        bool allowed;
    };
    // Scheme and host match in either letter case. An explicit port is refused even when it is
    // 443, the HTTPS default, and so is a user name. The host has to match as a whole: the row
    // that appends ".evil.example" would pass a mere prefix test.
    const Case cases[] = {
        {"https://" + h + "/telvor/x", true},
        {"HTTPS://" + h.toUpper() + "/telvor/x", true},
        {"http://" + h + "/telvor/x", false},
        {"https://" + h + ":443/telvor/x", false},
        {"https://" + h + ":8443/telvor/x", false},
        {"https://user:pw@" + h + "/telvor/x", false},
        {"https://evil.example/telvor/x", false},
        {"https://" + h + ".evil.example/x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAllowedUpdateUrl(QUrl(c.url)), c.allowed) << c.url.toStdString();
    // The address the program itself asks for must pass its own check.
    EXPECT_TRUE(isAllowedUpdateUrl(updateManifestUrl()));
    EXPECT_EQ(updateManifestUrl().path().toStdString(), "/telvor/latest.json");
}

}  // namespace
}  // namespace telvor
