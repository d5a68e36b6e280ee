/*
 * Checks whether a newer release is published, and does it as one coroutine that turns errors into
 * a result value. UpdateChecker fills empty options with the real fetch, version reader and clock,
 * then hands copies to runCheck. That reads the installed version and the stored manifest, asks
 * the server with the stored ETag, and compares versions. The preferences are the state shared
 * between checks: a 304 answer is useful only while the manifest its ETag belongs to can still be
 * parsed.
 */
#include "services/update_checker.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/preferences.h"
#include "core/version.h"

#include <QVariant>

namespace telvor {

namespace {

const QString manifestKey = QStringLiteral("update.manifest");
const QString etagKey = QStringLiteral("update.etag");
const QString lastAttemptKey = QStringLiteral("update.lastAttemptMs");
const QString dismissedKey = QStringLiteral("update.dismissed");

// A preference write that did not reach the file fails the check like any other error.
void store(Preferences& preferences, const std::vector<PreferenceWrite>& writes) {
    if (!preferences.write(writes)) throw StateError("Could not store the update check in the preferences.");
}

// The parameters are taken by value so they live in the coroutine frame and outlast the
// UpdateChecker that started the check.
QCoro::Task<UpdateCheckResult> runCheck(UpdateManifestFetch fetch, InstalledVersionReader installedVersion,
                                        WallClock clock, QUrl manifestUrl, std::chrono::milliseconds timeout) {
    // Declared outside the try so a later failure, such as a timeout, can still report the
    // installed version.
    std::optional<AppVersion> installed;
    try {
        installed = co_await installedVersion();

        Preferences preferences;
        std::optional<UpdateManifest> cached;
        if (const std::optional<std::string> stored = preferences.text(manifestKey)) {
            try {
                cached = UpdateManifest::parse(*stored);
            } catch (const FormatError&) {
                // A manifest stored under older rules: fetch afresh, without a condition.
            }
        }

        const auto sinceEpoch = clock().time_since_epoch();
        const auto nowMs = std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count();
        // Stored before the fetch, so an attempt that fails at the network is stamped too.
        store(preferences, {{lastAttemptKey, QVariant(static_cast<qlonglong>(nowMs))}});

        std::optional<std::string> etag;
        // Without a usable cached manifest no ETag is sent; otherwise a 304 would leave nothing to
        // return.
        if (cached) etag = preferences.text(etagKey);

        // The limit is applied twice: the fetch gets it as its own, and withTimeout also bounds a
        // replaced fetch that ignores it.
        std::optional<UpdateHttpResponse> answer = co_await withTimeout(fetch(manifestUrl, etag, timeout), timeout);
        if (!answer) throw HttpError(HttpFailure::timeout, "The update server did not answer in time.");

        UpdateManifest manifest = [&] {
            if (answer->statusCode == 304 && cached) return *cached;
            // A 304 without a cached manifest ends here as well and fails with "HTTP 304".
            if (answer->statusCode != 200) {
                throw HttpError(HttpFailure::status, "HTTP " + std::to_string(answer->statusCode), answer->statusCode);
            }
            // Parsing comes before the write, so a malformed body throws and the last good
            // manifest stays stored.
            UpdateManifest parsed = UpdateManifest::parse(answer->body);
            std::optional<QVariant> newEtag;
            if (answer->etag && !answer->etag->empty()) newEtag = QString::fromStdString(*answer->etag);
            // Body and ETag go in one write because they must stay a pair; an empty ETag is passed
            // as no value.
            store(preferences, {{manifestKey, QString::fromStdString(answer->body)}, {etagKey, newEtag}});
            return parsed;
        }();

        // Strictly greater: an installed version equal to or newer than the published one counts
        // as up to date.
        const UpdateStatus status = manifest.version > *installed ? UpdateStatus::available : UpdateStatus::upToDate;
        co_return UpdateCheckResult{status, installed, std::move(manifest), std::nullopt};
    } catch (...) {
        co_return UpdateCheckResult{UpdateStatus::failed, installed, std::nullopt,
                                    describeUpdateError(std::current_exception())};
    }
}

}  // namespace

std::string updateStatusName(UpdateStatus status) {
    switch (status) {
        case UpdateStatus::upToDate: return "upToDate";
        case UpdateStatus::available: return "available";
        case UpdateStatus::failed: break;
    }
    return "failed";
}

std::string describeUpdateError(const std::exception_ptr& error) {
    // The order matters, since the first matching test decides the text. The pointer is null when
    // the error is not a std::exception, which gives "Exception".
    return classifyError(error, [](const std::exception* e) -> std::string {
        if (!e) return "Exception";
        if (isTimeoutFailure(*e)) return "timed out";
        if (isTlsFailure(*e)) return "TLS error";
        if (isSocketFailure(*e)) return "network unavailable";
        if (isHttpStatusFailure(*e)) return static_cast<const TelvorError*>(e)->message();
        if (const auto* format = dynamic_cast<const FormatError*>(e)) return format->message();
        return std::string(errorTypeName(*e));
    });
}

QCoro::Task<UpdateHttpResponse> fetchUpdateManifest(QUrl address, std::optional<std::string> etag,
                                                    std::chrono::milliseconds timeout,
                                                    HttpClientFactory clientFactory) {
    if (address.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        throw ArgumentError("uri", "must be HTTPS");
    }
    HttpLimits limits;
    limits.connect = timeout;
    // Head and body get no limits of their own; the total covers everything from connecting to the
    // last byte.
    limits.head = std::nullopt;
    limits.body = std::nullopt;
    limits.total = timeout;
    limits.maxBodyBytes = 65536;
    if (!clientFactory) clientFactory = defaultHttpClientFactory();
    const std::unique_ptr<HttpClient> client = clientFactory(limits);

    HttpClientRequest request;
    request.url = address;
    request.headers = {{"accept", "application/json"}, {"user-agent", "TELVOR update check"}};
    if (etag) request.headers.append({"if-none-match", QByteArray::fromStdString(*etag)});
    request.freshConnection = true;

    HttpClientResponse response;
    try {
        response = co_await client->send(std::move(request));
    } catch (const HttpError& error) {
        client->close();
        // Turned into a FormatError so describeUpdateError shows this sentence; other HTTP errors
        // pass on unchanged.
        if (error.tooLarge()) throw FormatError("Manifest is too large.");
        throw;
    }
    client->close();
    if (!isStrictUtf8(std::string_view(response.body.constData(), response.body.size()))) {
        throw FormatError("Manifest is not valid UTF-8.");
    }
    UpdateHttpResponse answer{response.status, response.body.toStdString(), std::nullopt};
    if (const std::optional<QByteArray> value = response.header("etag")) answer.etag = value->toStdString();
    co_return answer;
}

QCoro::Task<AppVersion> installedAppVersion() {
    co_return AppVersion::parse(TELVOR_VERSION, std::string(TELVOR_BUILD_NUMBER));
}

UpdateChecker::UpdateChecker(Options options) : options_(std::move(options)) {
    if (!options_.fetch) {
        // The lambda is needed because fetchUpdateManifest has a fourth parameter, and a
        // std::function cannot use its default.
        options_.fetch = [](QUrl address, std::optional<std::string> etag, std::chrono::milliseconds limit) {
            return fetchUpdateManifest(std::move(address), std::move(etag), limit);
        };
    }
    if (!options_.installedVersion) options_.installedVersion = installedAppVersion;
    if (!options_.clock) options_.clock = wallClockNow;
}

QCoro::Task<UpdateCheckResult> UpdateChecker::check() const {
    return runCheck(options_.fetch, options_.installedVersion, options_.clock, options_.manifestUrl, options_.timeout);
}

QCoro::Task<> UpdateChecker::dismiss(const UpdateManifest& manifest) const {
    // Only the version text is kept. runCheck does not read this key, so a dismissed release is
    // still reported as available.
    Preferences().write({{dismissedKey, QString::fromStdString(manifest.version.toString())}});
    co_return;
}

}  // namespace telvor
