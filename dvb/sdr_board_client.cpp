#include "dvb/sdr_board_client.h"

#include "core/app_log.h"
#include "dvb/dvb_client.h"

#include <QPointer>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace telvor {
namespace {

constexpr std::string_view kClosed = "The board client was closed.";

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// The board's "error" trimmed, when a non-empty text, with any secret of the request blanked out.
std::optional<std::string> boardError(const std::optional<Json>& body,
                                      std::initializer_list<std::string_view> secrets) {
    if (!body) return std::nullopt;
    const auto error = jsonOptString(*body, "error");
    if (!error) return std::nullopt;
    std::string text = trimmed(*error);
    if (text.empty()) return std::nullopt;
    return redactSecrets(std::move(text), secrets);
}

}  // namespace

SdrPairStatus SdrPairStatus::fromJson(const Json& value) {
    SdrPairStatus s;
    s.pairing = jsonBool(value, "pairing", true);
    s.paired = jsonBool(value, "paired", false);
    const Json* devices = jsonMember(value, "devices");
    if (devices && devices->is_number_integer()) s.devices = jsonToInt(*devices).value_or(0);
    s.codeRequired = jsonBool(value, "code_required", false);
    s.id = jsonString(value, "id", "");
    s.name = jsonString(value, "name", "");
    return s;
}

Json SdrPairStatus::toJson() const {
    return Json{{"pairing", pairing}, {"paired", paired}, {"devices", devices}, {"code_required", codeRequired},
                {"id", id},           {"name", name}};
}

QUrl sdrBoardOrigin(const QUrl& url) {
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin;
}

std::string sdrDeviceName(std::string_view name) {
    std::string printable;
    for (const char c : name) {
        if (c >= 0x20 && c <= 0x7E) printable += c;
    }
    std::string cleaned = trimmed(printable);
    if (cleaned.size() > 39) cleaned = trimmed(std::string_view(cleaned).substr(0, 39));
    return cleaned;
}

SdrBoardClient::SdrBoardClient(QUrl origin, SdrBoardClientOptions options, QObject* parent)
    : QObject(parent), origin_(sdrBoardOrigin(origin)), options_(options) {
    HttpLimits limits;
    limits.connect = options_.connectLimit;
    limits.head = options_.headLimit;
    limits.body.reset();
    limits.idle = options_.gapLimit;
    limits.maxBodyBytes = options_.maxReplyBytes;
    http_ = new HttpClient(limits, this);
}

SdrBoardClient::~SdrBoardClient() {
    lifetime_.close();
    http_->close();
}

QCoro::Task<SdrBoardClient::Reply> SdrBoardClient::request(QByteArray method, QString path, std::optional<Json> body,
                                                           std::string token) {
    HttpClientRequest req;
    req.method = method;
    req.url = origin_;
    req.url.setPath(path);
    req.freshConnection = true;
    req.headers.append(HttpHeader{"Accept", "application/json"});
    if (!token.empty()) req.headers.append(HttpHeader{"Authorization", QByteArray::fromStdString("Bearer " + token)});
    if (body) {
        req.body = QByteArray::fromStdString(dumpJson(*body));
        req.headers.append(HttpHeader{"Content-Type", "application/json; charset=utf-8"});
    }
    const auto live = lifetime_.watch();
    HttpClient* http = http_;
    std::optional<HttpClientResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await http->send(std::move(req));
    } catch (const HttpError& e) {
        switch (e.kind()) {
            case HttpFailure::timeout:
                failure =
                    std::make_exception_ptr(SdrBoardException(SdrBoardError::unreachable, "The board did not answer."));
                break;
            case HttpFailure::io:
                failure = std::make_exception_ptr(
                    SdrBoardException(SdrBoardError::unreachable, "Could not reach the board."));
                break;
            case HttpFailure::invalidReply:
                failure = std::make_exception_ptr(SdrBoardException(
                    SdrBoardError::invalidResponse,
                    e.tooLarge() ? "The board reply is too large." : "The board returned an invalid reply."));
                break;
            default: failure = std::current_exception(); break;
        }
    } catch (const ClosedError&) {
        failure = std::current_exception();  // the client's own message below
    }
    // A request ended by a close fails as closed, whatever the transport made of it.
    live.check(kClosed);
    if (failure) std::rethrow_exception(failure);
    Reply reply;
    reply.status = response->status;
    const std::string_view bytes(response->body.constData(), static_cast<std::size_t>(response->body.size()));
    if (!bytes.empty() && isStrictUtf8(bytes)) {
        auto parsed = parseJson(bytes);
        if (parsed && parsed->is_object()) reply.body = std::move(*parsed);
    }
    if (auto header = response->header("retry-after")) reply.retryAfter = header->toStdString();
    co_return reply;
}

std::optional<std::chrono::milliseconds> readRetryAfter(const std::optional<std::string>& header,
                                                        const std::optional<Json>& body,
                                                        std::chrono::milliseconds longestWait) {
    const double longest = static_cast<double>(longestWait.count());
    if (header) {
        const std::string text = trimmed(*header);
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Whole seconds; a number too long to hold is simply the longest wait.
            std::int64_t whole = 0;
            std::from_chars(text.data(), text.data() + text.size(), whole);
            const double seconds = text.size() > 12 ? longest : static_cast<double>(whole);
            return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds * 1000.0, longest)));
        }
    }
    if (body) {
        for (const char* key : {"retry_after", "retry_after_s", "wait_s"}) {
            const auto seconds = jsonOptDouble(*body, key);
            if (!seconds || !(*seconds >= 0)) continue;
            return std::chrono::milliseconds(
                static_cast<std::int64_t>(std::min(std::round(*seconds * 1000.0), longest)));
        }
    }
    return std::nullopt;
}

Json SdrBoardClient::ok(const Reply& reply, std::initializer_list<std::string_view> secrets) const {
    if (reply.status >= 200 && reply.status <= 299) {
        const bool refused = reply.body && jsonOptBool(*reply.body, "ok") == false;
        if (reply.body && !refused) return *reply.body;
        throw SdrBoardException(SdrBoardError::invalidResponse,
                                boardError(reply.body, secrets).value_or("The board returned an invalid reply."),
                                reply.status);
    }
    SdrBoardError kind = SdrBoardError::failed;
    std::string message = "The board request failed (" + std::to_string(reply.status) + ").";
    switch (reply.status) {
        case 401:
            if (reply.body && jsonBool(*reply.body, "auth_required", false)) {
                kind = SdrBoardError::authRequired;
                message = "This app is not paired with the board.";
            }
            break;
        case 400:
            kind = SdrBoardError::pairingDisabled;
            message = "Pairing is turned off.";
            break;
        case 403:
            kind = SdrBoardError::codeRequired;
            message = "Enter the pairing code.";
            break;
        case 409:
            kind = SdrBoardError::tooManyDevices;
            message = "Too many paired devices.";
            break;
        case 429:
            kind = SdrBoardError::tooManyAttempts;
            message = "Too many wrong codes.";
            break;
        case 500:
            kind = SdrBoardError::storage;
            message = "The board could not save the pairing.";
            break;
        default: break;
    }
    if (auto error = boardError(reply.body, secrets)) message = *error;
    const auto wait = kind == SdrBoardError::tooManyAttempts
                          ? readRetryAfter(reply.retryAfter, reply.body, options_.longestWait)
                          : std::nullopt;
    throw SdrBoardException(kind, std::move(message), reply.status, wait);
}

QCoro::Task<SdrPairStatus> SdrBoardClient::status(std::string token) {
    const auto live = lifetime_.watch();
    const Reply reply = co_await request("GET", "/api/pair/status", std::nullopt, token);
    live.check(kClosed);
    co_return SdrPairStatus::fromJson(ok(reply, {token}));
}

QCoro::Task<SdrPairing> SdrBoardClient::pair(std::optional<std::string> code, std::string name) {
    const std::string cleaned = sdrDeviceName(name);
    if (cleaned.empty()) throw FormatError("Enter a device name.");
    Json body;
    body["name"] = cleaned;
    if (code) body["code"] = *code;
    const auto live = lifetime_.watch();
    const Reply reply = co_await request("POST", "/api/pair", std::move(body), std::string());
    live.check(kClosed);
    const Json answer = ok(reply, {code ? std::string_view(*code) : std::string_view()});
    const auto token = jsonOptString(answer, "token");
    const auto id = jsonOptString(answer, "id");
    if (!token || !id || !SdrPairing::validToken(*token) || !SdrPairing::validId(*id)) {
        throw SdrBoardException(SdrBoardError::invalidResponse, "The board returned an invalid pairing.");
    }
    co_return SdrPairing(*token, *id, cleaned);
}

QCoro::Task<> SdrBoardClient::unpair(std::string token) {
    const auto live = lifetime_.watch();
    const Reply reply = co_await request("POST", "/api/pair/unpair", Json::object(), token);
    live.check(kClosed);
    ok(reply, {token});
}

QCoro::Task<SdrBoardReadout> SdrBoardClient::readout(std::string token) {
    const auto live = lifetime_.watch();
    const Reply txReply = co_await request("GET", "/api/tx/status", std::nullopt, token);
    live.check(kClosed);
    const Json tx = ok(txReply, {token});

    std::optional<Json> rx;
    try {
        const Reply rxReply = co_await request("GET", "/rx/api/status", std::nullopt, token);
        live.check(kClosed);
        rx = ok(rxReply, {token});
    } catch (const SdrBoardException& e) {
        // A board without receiver, or one that refuses the receiver request, still gives a readout.
        if (e.kind() == SdrBoardError::authRequired || e.kind() == SdrBoardError::unreachable) throw;
    }
    SdrBoardReadout readout;
    readout.onAir = jsonOptBool(tx, "on_air");
    readout.rxReachable = rx.has_value();
    if (rx) readout.tsLocked = jsonOptBool(*rx, "ts_locked");
    co_return readout;
}

QCoro::Task<> SdrBoardClient::close() {
    lifetime_.close();
    http_->close();
    co_return;
}

}  // namespace telvor
