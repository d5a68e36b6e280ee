// Publishing a photo in the public gallery under the operator's callsign: the photo's type from its first
// bytes, shrinking on a worker, the multipart form authenticated with the stream key and streamed in 64 KiB
// pieces with progress and cancellation, and every outcome as one of ten kinds with a fixed message.
#pragma once

#include "core/async.h"
#include "core/enumeration.h"
#include "core/errors.h"
#include "services/online_client.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

QUrl photoUploadEndpoint();  // https://<service host>/upload/
QUrl photoGalleryUrl();      // https://<service host>/photos/

constexpr std::int64_t maxPhotoBytes = 12582912;

struct PhotoUploadImage {
    QByteArray bytes;
    std::string mimeType;
    bool resized = false;

    // "photo.png", "photo.webp", "photo.heic", "photo.heif", else "photo.jpg".
    std::string fileName() const;
};

struct PhotoUploadForm {
    std::string callsign;
    std::string caption;
    bool consent = false;
    PhotoUploadImage image;
};

struct PhotoMultipartBody {
    std::string boundary;
    std::vector<QByteArray> parts;

    std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
    std::int64_t length() const;
    // Every part in slices of at most 65,536 bytes that share the parts' memory.
    std::vector<QByteArray> chunks() const;
};

enum class PhotoUploadErrorValue {
    missingKey,
    invalidRequest,
    unauthorized,
    tooLarge,
    unsupported,
    throttled,
    storageFull,
    unavailable,
    timeout,
    cancelled
};

class PhotoUploadError : public Enumeration<PhotoUploadError, PhotoUploadErrorValue, 10> {
public:
    using enum PhotoUploadErrorValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "PhotoUploadError";
    static constexpr std::array<std::string_view, 10> names = {
        "missingKey", "invalidRequest", "unauthorized", "tooLarge", "unsupported",
        "throttled",  "storageFull",    "unavailable",  "timeout",  "cancelled"};
    std::string message() const;
};

class PhotoUploadException : public TelvorError {
public:
    PhotoUploadException(PhotoUploadErrorValue error, std::optional<int> statusCode = std::nullopt)
        : TelvorError(PhotoUploadError(error).message()), error_(error), statusCode_(statusCode) {}
    PhotoUploadErrorValue error() const { return error_; }
    const std::optional<int>& statusCode() const { return statusCode_; }
    std::string_view typeName() const noexcept override { return "PhotoUploadException"; }

    static PhotoUploadException fromStatus(int status);

private:
    PhotoUploadErrorValue error_;
    std::optional<int> statusCode_;
};

// A one-shot cancel signal and the client of the running upload; cancel() closes that client from the next
// turn of the loop, so it may be called from inside the upload's own progress report.
class PhotoUploadCancellation {
public:
    void cancel();
    bool isCancelled() const { return token_.isCancelled(); }
    const CancelToken& token() const { return token_; }
    // Raises `cancelled` once cancelled.
    void check() const;
    void registerClient(HttpClient* client);

private:
    CancelToken token_;
    QPointer<HttpClient> client_;
};

std::optional<std::string> sniffPhotoType(const QByteArray& bytes);
std::string normalizePhotoCallsign(const std::string& text);
std::optional<std::string> photoCallsignError(const std::string& text);

// "telvor-" and 32 lowercase hexadecimal digits from the secure random source.
std::string randomPhotoBoundary();
PhotoMultipartBody buildPhotoMultipart(const PhotoUploadForm& form, const std::string& streamKey,
                                       const std::string& boundary = randomPhotoBoundary());

// New JPEG bytes (EXIF kept, orientation applied) for a photo above 2,560 pixels or 4 MiB, else nullopt.
std::optional<QByteArray> shrinkPhoto(const QByteArray& bytes);
QCoro::Task<PhotoUploadImage> preparePhotoForUpload(QByteArray bytes);

using PhotoStreamKeyReader = std::function<QCoro::Task<std::string>()>;

struct PhotoUploadOptions {
    HttpClientFactory clientFactory;     // empty: a plain client
    PhotoStreamKeyReader readStreamKey;  // empty: StationSettings::readStreamKey
    std::chrono::milliseconds stepLimit{30000};
};

// Returns the published photo's page address; raises PhotoUploadException.
QCoro::Task<QUrl> uploadPhoto(std::shared_ptr<PhotoUploadCancellation> cancellation, PhotoUploadForm form,
                              std::function<void(double)> onProgress, PhotoUploadOptions options);

}  // namespace telvor
