// Is a newer release published? One conditional fetch of the release manifest, the last good manifest and
// its ETag kept in the preferences so an unchanged manifest costs a 304, and a result that never raises.
#pragma once

#include "core/clock.h"
#include "services/app_version.h"
#include "services/online_client.h"

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace telvor {

// One answer of the update server.
struct UpdateHttpResponse {
    int statusCode = 0;
    std::string body;
    std::optional<std::string> etag;
};

enum class UpdateStatus { upToDate, available, failed };
// "upToDate", "available", "failed": what the station's log line shows.
std::string updateStatusName(UpdateStatus status);

struct UpdateCheckResult {
    UpdateStatus status = UpdateStatus::failed;
    std::optional<AppVersion> installed;
    std::optional<UpdateManifest> manifest;  // always absent for failed
    std::optional<std::string> error;        // present only for failed
};

using UpdateManifestFetch = std::function<QCoro::Task<UpdateHttpResponse>(QUrl address, std::optional<std::string> etag,
                                                                          std::chrono::milliseconds timeout)>;
using InstalledVersionReader = std::function<QCoro::Task<AppVersion>()>;

// GET of the manifest, no redirects, at most 65,536 body bytes (checked while they arrive), strict UTF-8,
// all within `timeout`. Refuses an address that is not https with ArgumentError("uri").
QCoro::Task<UpdateHttpResponse> fetchUpdateManifest(QUrl address, std::optional<std::string> etag,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                    HttpClientFactory clientFactory = {});

// The running program's version and build number.
QCoro::Task<AppVersion> installedAppVersion();

struct UpdateCheckerOptions {
    // Fetches the manifest; fetchUpdateManifest when empty.
    UpdateManifestFetch fetch{};
    // The installed version; installedAppVersion when empty.
    InstalledVersionReader installedVersion{};
    // Stamps the last attempt; the system's when empty.
    WallClock clock{};
    QUrl manifestUrl = updateManifestUrl();
    std::chrono::milliseconds timeout{5000};
};

class UpdateChecker {
public:
    using Options = UpdateCheckerOptions;

    explicit UpdateChecker(Options options = {});

    // Never raises: every failure is a `failed` result with a short text. Safe to destroy the checker
    // while a check runs.
    QCoro::Task<UpdateCheckResult> check() const;
    // Remembers that the operator declined this release.
    QCoro::Task<> dismiss(const UpdateManifest& manifest) const;

private:
    Options options_;
};

// The failed result's text for an error: "timed out", "TLS error", "network unavailable", the message of
// an HTTP status or format error, else the error's type name.
std::string describeUpdateError(const std::exception_ptr& error);

}  // namespace telvor
