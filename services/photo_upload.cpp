#include "services/photo_upload.h"

#include "core/app_log.h"
#include "core/operator_texts.h"
#include "core/station_settings.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <regex>

namespace telvor {

namespace {

const std::int64_t shrinkBytes = 4194304;
const int shrinkSide = 2560;
const qsizetype sliceBytes = 65536;

QUrl serviceUrl(const char* path) {
    return QUrl(QStringLiteral("https://") + QStringLiteral(TELVOR_SERVICE_HOST) + QLatin1String(path));
}

bool at(const QByteArray& bytes, qsizetype offset, QByteArrayView pattern) {
    return bytes.size() >= offset + pattern.size() && QByteArrayView(bytes).sliced(offset, pattern.size()) == pattern;
}

QByteArray fieldPart(const std::string& boundary, const char* name, const std::string& value) {
    return QByteArray::fromStdString("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                                     "\"\r\n\r\n" + value + "\r\n");
}

std::uint16_t read16(const QByteArray& b, qsizetype i, bool little) {
    const auto u = [&](qsizetype k) { return static_cast<std::uint8_t>(b[k]); };
    return little ? static_cast<std::uint16_t>(u(i) | (u(i + 1) << 8))
                  : static_cast<std::uint16_t>((u(i) << 8) | u(i + 1));
}

std::uint32_t read32(const QByteArray& b, qsizetype i, bool little) {
    return little ? (read16(b, i, true) | (static_cast<std::uint32_t>(read16(b, i + 2, true)) << 16))
                  : ((static_cast<std::uint32_t>(read16(b, i, false)) << 16) | read16(b, i + 2, false));
}

// The EXIF block (APP1, "Exif\0\0") of a JPEG with its orientation set to upright, since the pixels it goes
// with have been turned already. Empty when the photo has none or it cannot be read.
QByteArray uprightExifSegment(const QByteArray& jpeg) {
    qsizetype i = 2;
    while (i + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[i]) == 0xFF) {
        const std::uint8_t marker = static_cast<std::uint8_t>(jpeg[i + 1]);
        if (marker == 0xDA || marker == 0xD9) break;
        const qsizetype length = read16(jpeg, i + 2, false);
        if (length < 2 || i + 2 + length > jpeg.size()) break;
        if (marker == 0xE1 && at(jpeg, i + 4, QByteArrayView("Exif\0\0", 6))) {
            QByteArray segment = jpeg.mid(i, 2 + length);
            const qsizetype tiff = 10;
            if (segment.size() < tiff + 8) return segment;
            const bool little = at(segment, tiff, "II");
            const qsizetype ifd = tiff + read32(segment, tiff + 4, little);
            if (ifd + 2 > segment.size()) return segment;
            const int entries = read16(segment, ifd, little);
            for (int e = 0; e < entries; ++e) {
                const qsizetype entry = ifd + 2 + 12 * e;
                if (entry + 12 > segment.size()) break;
                if (read16(segment, entry, little) == 0x0112) {
                    segment[entry + 8] = static_cast<char>(little ? 1 : 0);
                    segment[entry + 9] = static_cast<char>(little ? 0 : 1);
                }
            }
            return segment;
        }
        i += 2 + length;
    }
    return {};
}

// Qt's JPEG writer drops EXIF: put the original block back after the JFIF header.
QByteArray withExif(QByteArray encoded, const QByteArray& exif) {
    if (exif.isEmpty() || !at(encoded, 0, "\xFF\xD8")) return encoded;
    qsizetype insert = 2;
    if (at(encoded, 2, "\xFF\xE0") && encoded.size() >= 6) insert = 4 + read16(encoded, 4, false);
    encoded.insert(insert, exif);
    return encoded;
}

void logFailure(PhotoUploadErrorValue error, std::optional<int> status, const std::string& type = {}) {
    std::string line = "upload failed: " + std::string(PhotoUploadError(error).name());
    if (status) line += " (HTTP " + std::to_string(*status) + ")";
    if (!type.empty()) line += " (" + type + ")";
    AppLog::log("photo", line);
}

}  // namespace

QUrl photoUploadEndpoint() { return serviceUrl("/upload/"); }
QUrl photoGalleryUrl() { return serviceUrl("/photos/"); }

std::string PhotoUploadImage::fileName() const {
    if (mimeType == "image/png") return "photo.png";
    if (mimeType == "image/webp") return "photo.webp";
    if (mimeType == "image/heic") return "photo.heic";
    if (mimeType == "image/heif") return "photo.heif";
    return "photo.jpg";
}

std::int64_t PhotoMultipartBody::length() const {
    std::int64_t total = 0;
    for (const QByteArray& part : parts) total += part.size();
    return total;
}

std::vector<QByteArray> PhotoMultipartBody::chunks() const {
    std::vector<QByteArray> out;
    for (const QByteArray& part : parts) {
        for (qsizetype i = 0; i < part.size(); i += sliceBytes) {
            out.push_back(QByteArray::fromRawData(part.constData() + i, std::min(sliceBytes, part.size() - i)));
        }
    }
    return out;
}

std::string PhotoUploadError::message() const {
    switch (value()) {
        case missingKey: return "Add your stream key in Settings to upload photos.";
        case invalidRequest: return "The server rejected the callsign, caption or consent. Check them and try again.";
        case unauthorized: return "The server rejected your stream key. Check it in Settings.";
        case tooLarge: return "The photo is too large to upload (12 MB maximum).";
        case unsupported: return "This image could not be read. Choose a JPEG, PNG, WebP or HEIC photo.";
        case throttled: return "Too many upload attempts. Wait a few minutes, then try again.";
        case storageFull: return "The photo gallery is full right now. Try again later.";
        case unavailable: return operator_text::photoServiceUnavailable;
        case timeout: return "The photo service did not respond. Check your connection and try again.";
        case cancelled: return "Upload cancelled.";
    }
    return {};
}

PhotoUploadException PhotoUploadException::fromStatus(int status) {
    using E = PhotoUploadErrorValue;
    E kind = E::unavailable;
    if (status == 401 || status == 403)
        kind = E::unauthorized;
    else if (status == 413)
        kind = E::tooLarge;
    else if (status == 415)
        kind = E::unsupported;
    else if (status == 429)
        kind = E::throttled;
    else if (status == 507)
        kind = E::storageFull;
    else if (status >= 400 && status <= 499)
        kind = E::invalidRequest;
    return PhotoUploadException(kind, status);
}

void PhotoUploadCancellation::cancel() {
    if (token_.isCancelled()) return;
    token_.cancel();
    postToLoop([client = client_] {
        if (client) client->close();
    });
}

void PhotoUploadCancellation::check() const {
    if (isCancelled()) throw PhotoUploadException(PhotoUploadErrorValue::cancelled);
}

void PhotoUploadCancellation::registerClient(HttpClient* client) {
    client_ = client;
    if (client_ && isCancelled()) client_->close();
}

std::optional<std::string> sniffPhotoType(const QByteArray& bytes) {
    if (at(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (at(bytes, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP")) return "image/webp";
    if (at(bytes, 4, "ftyp") && bytes.size() >= 12) {
        const QByteArray brand = bytes.mid(8, 4);
        for (const char* b : {"heic", "heix", "hevc", "hevx", "heim", "heis"}) {
            if (brand == b) return "image/heic";
        }
        for (const char* b : {"mif1", "msf1", "heif"}) {
            if (brand == b) return "image/heif";
        }
    }
    return std::nullopt;
}

std::string normalizePhotoCallsign(const std::string& text) {
    return QString::fromStdString(text).trimmed().toUpper().toStdString();
}

std::optional<std::string> photoCallsignError(const std::string& text) {
    const QString callsign = QString::fromStdString(normalizePhotoCallsign(text));
    if (callsign.isEmpty()) return "Enter your licensed callsign.";
    if (callsign.size() > 16) return "Use at most 16 characters.";
    for (QChar c : callsign) {
        const bool ok = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('/');
        if (!ok) return "Use only letters, digits and /.";
    }
    return std::nullopt;
}

std::string randomPhotoBoundary() {
    QByteArray random(16, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), 4);
    return "telvor-" + random.toHex().toStdString();
}

PhotoMultipartBody buildPhotoMultipart(const PhotoUploadForm& form, const std::string& streamKey,
                                       const std::string& boundary) {
    PhotoMultipartBody body{boundary, {}};
    body.parts.push_back(fieldPart(boundary, "callsign", normalizePhotoCallsign(form.callsign)));
    body.parts.push_back(fieldPart(boundary, "token", QString::fromStdString(streamKey).trimmed().toStdString()));
    const std::string caption = QString::fromStdString(form.caption).trimmed().toStdString();
    if (!caption.empty()) body.parts.push_back(fieldPart(boundary, "caption", caption));
    body.parts.push_back(fieldPart(boundary, "consent", form.consent ? "yes" : "no"));
    body.parts.push_back(
        QByteArray::fromStdString("--" + boundary + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"" +
                                  form.image.fileName() + "\"\r\nContent-Type: " + form.image.mimeType + "\r\n\r\n"));
    body.parts.push_back(form.image.bytes);
    body.parts.push_back(QByteArray::fromStdString("\r\n--" + boundary + "--\r\n"));
    return body;
}

std::optional<QByteArray> shrinkPhoto(const QByteArray& bytes) {
    QBuffer raw;
    raw.setData(bytes);
    QImageReader probe(&raw);
    probe.setAutoTransform(false);
    const QSize stored = probe.size();
    if (!stored.isValid()) return std::nullopt;
    const int longest = std::max(stored.width(), stored.height());
    if (longest <= shrinkSide && bytes.size() <= shrinkBytes) return std::nullopt;

    QBuffer again;
    again.setData(bytes);
    QImageReader reader(&again);
    reader.setAutoTransform(true);  // the EXIF orientation goes into the pixels
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    const bool resize = longest > shrinkSide;
    if (resize) {
        image = image.height() > image.width() ? image.scaledToHeight(shrinkSide, Qt::SmoothTransformation)
                                               : image.scaledToWidth(shrinkSide, Qt::SmoothTransformation);
    }
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jpeg");
    writer.setQuality(90);
    if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) return std::nullopt;
    QByteArray encoded = out.data();
    if (at(bytes, 0, "\xFF\xD8\xFF")) encoded = withExif(std::move(encoded), uprightExifSegment(bytes));
    if (resize || encoded.size() < bytes.size()) return encoded;
    return std::nullopt;
}

QCoro::Task<PhotoUploadImage> preparePhotoForUpload(QByteArray bytes) {
    const std::optional<std::string> type = sniffPhotoType(bytes);
    if (!type) throw PhotoUploadException(PhotoUploadErrorValue::unsupported);
    PhotoUploadImage image{bytes, *type, false};
    if (*type != "image/heic" && *type != "image/heif") {
        std::optional<QByteArray> shrunk;
        try {
            QFuture<std::optional<QByteArray>> work = QtConcurrent::run([bytes] { return shrinkPhoto(bytes); });
            shrunk = co_await work;
        } catch (...) {
            // A failing worker leaves the photo as it was read.
        }
        if (shrunk) image = PhotoUploadImage{*shrunk, "image/jpeg", true};
    }
    if (image.bytes.size() > maxPhotoBytes) throw PhotoUploadException(PhotoUploadErrorValue::tooLarge);
    co_return image;
}

QCoro::Task<QUrl> uploadPhoto(std::shared_ptr<PhotoUploadCancellation> cancellation, PhotoUploadForm form,
                              std::function<void(double)> onProgress, PhotoUploadOptions options) {
    using E = PhotoUploadErrorValue;
    if (photoCallsignError(form.callsign) || QString::fromStdString(form.caption).trimmed().size() > 240 ||
        !form.consent) {
        throw PhotoUploadException(E::invalidRequest);
    }
    cancellation->check();
    if (!options.readStreamKey) options.readStreamKey = [] { return StationSettings::readStreamKey(); };
    const std::string key = QString::fromStdString(co_await options.readStreamKey()).trimmed().toStdString();
    if (key.empty()) throw PhotoUploadException(E::missingKey);
    const PhotoMultipartBody body = buildPhotoMultipart(form, key);
    if (body.length() > maxPhotoBytes) throw PhotoUploadException(E::tooLarge);
    cancellation->check();

    HttpLimits limits;
    limits.connect = std::nullopt;  // the step watchdog below covers connecting and every piece
    limits.head = options.stepLimit;
    limits.body = options.stepLimit;
    if (!options.clientFactory) options.clientFactory = defaultHttpClientFactory();
    const std::unique_ptr<HttpClient> client = options.clientFactory(limits);
    cancellation->registerClient(client.get());

    // Each guarded step (connecting, then every piece taken by the socket) must finish within the limit.
    auto timedOut = std::make_shared<bool>(false);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [timedOut, raw = client.get()] {
        *timedOut = true;
        raw->close();
    });
    watchdog.start(options.stepLimit);

    std::exception_ptr failure;
    QUrl page;
    try {
        HttpClientRequest request;
        request.method = "POST";
        request.url = photoUploadEndpoint();
        request.headers = {HttpHeader{"content-type", QByteArray::fromStdString(body.contentType())}};
        request.bodyPieces = body.chunks();
        request.freshConnection = true;
        const std::int64_t total = body.length();
        if (onProgress) onProgress(0.0);
        request.onBodySent = [&, total](std::int64_t sent, std::int64_t) {
            if (sent >= total)
                watchdog.stop();
            else
                watchdog.start(options.stepLimit);
            if (onProgress && !cancellation->isCancelled())
                onProgress(static_cast<double>(sent) / static_cast<double>(total));
        };
        const HttpClientResponse response = co_await client->send(std::move(request));
        watchdog.stop();
        const int status = response.status;
        if ((status >= 200 && status <= 299) || status == 303) {
            const std::optional<QByteArray> location = response.header("location");
            page = location ? photoUploadEndpoint().resolved(QUrl(QString::fromUtf8(*location))) : photoGalleryUrl();
            std::string line = "upload accepted (HTTP " + std::to_string(status);
            const QString id = QUrlQuery(page).queryItemValue(QStringLiteral("id"));
            if (!id.isEmpty()) line += ", id " + id.toStdString();
            line += ", " + std::to_string(form.image.bytes.size()) + " bytes)";
            AppLog::log("photo", line);
        } else {
            throw PhotoUploadException::fromStatus(status);
        }
    } catch (const PhotoUploadException& e) {
        logFailure(e.error(), e.statusCode());
        failure = std::current_exception();
    } catch (const std::exception& e) {
        const bool isTimeout = *timedOut || isTimeoutFailure(e);
        const E kind = isTimeout ? E::timeout : cancellation->isCancelled() ? E::cancelled : E::unavailable;
        logFailure(kind, std::nullopt, isTimeout ? std::string() : std::string(errorTypeName(e)));
        failure = std::make_exception_ptr(PhotoUploadException(kind));
    }
    watchdog.stop();
    cancellation->registerClient(nullptr);
    client->close();
    if (failure) std::rethrow_exception(failure);
    co_return page;
}

}  // namespace telvor
