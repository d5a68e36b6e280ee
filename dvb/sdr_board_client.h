// The board's pairing client: status, pair and unpair under "/api/pair", and the readout of transmitter and
// receiver status that the board monitor shows. Every refusal and network failure becomes one sentence for
// the operator and a kind the pairing panel can act on. Each request opens a fresh connection.
#pragma once

#include "core/async.h"
#include "core/enumeration.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "dvb/sdr_pairing.h"

#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

enum class SdrBoardErrorValue {
    codeRequired,
    tooManyAttempts,
    tooManyDevices,
    pairingDisabled,
    storage,
    authRequired,
    invalidResponse,
    unreachable,
    failed
};
class SdrBoardError : public Enumeration<SdrBoardError, SdrBoardErrorValue, 9> {
public:
    using enum SdrBoardErrorValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "SdrBoardError";
    static constexpr std::array<std::string_view, 9> names{"codeRequired",    "tooManyAttempts", "tooManyDevices",
                                                           "pairingDisabled", "storage",         "authRequired",
                                                           "invalidResponse", "unreachable",     "failed"};
};

// The failure of a pairing or readout request.
class SdrBoardException : public TelvorError {
public:
    SdrBoardException(SdrBoardError kind, std::string message, std::optional<int> statusCode = std::nullopt,
                      std::optional<std::chrono::milliseconds> retryAfter = std::nullopt)
        : TelvorError(std::move(message)), kind_(kind), statusCode_(statusCode), retryAfter_(retryAfter) {}
    SdrBoardError kind() const noexcept { return kind_; }
    // The HTTP status when there was a reply.
    std::optional<int> statusCode() const noexcept { return statusCode_; }
    // How long to wait; only for tooManyAttempts.
    std::optional<std::chrono::milliseconds> retryAfter() const noexcept { return retryAfter_; }
    std::string_view typeName() const noexcept override { return "SdrBoardException"; }

private:
    SdrBoardError kind_;
    std::optional<int> statusCode_;
    std::optional<std::chrono::milliseconds> retryAfter_;
};

// The board's answer to the status request.
struct SdrPairStatus {
    bool pairing = true;  // false only when the board has pairing turned off
    bool paired = false;  // the token sent is known to the board
    int devices = 0;      // how many apps are paired
    bool codeRequired = false;
    std::string id;
    std::string name;

    static SdrPairStatus fromJson(const Json& value);
    Json toJson() const;
    bool operator==(const SdrPairStatus&) const = default;
};

// What the station's "Board" status shows.
struct SdrBoardReadout {
    std::optional<bool> onAir;     // transmitter "on_air" when a boolean
    bool rxReachable = false;      // the receiver status could be read
    std::optional<bool> tsLocked;  // receiver "ts_locked" when a boolean; none without receiver status
    bool operator==(const SdrBoardReadout&) const = default;
};

// Scheme, host and port of the URL only.
QUrl sdrBoardOrigin(const QUrl& url);
// Printable ASCII only, trimmed, at most 39 characters.
std::string sdrDeviceName(std::string_view name);
// How long a board that refused for too many attempts asks to be left alone: the "retry-after" header
// in whole seconds, else the body's "retry_after", "retry_after_s" or "wait_s" seconds, never above
// `longestWait`; nothing when neither reads.
std::optional<std::chrono::milliseconds> readRetryAfter(const std::optional<std::string>& header,
                                                        const std::optional<Json>& body,
                                                        std::chrono::milliseconds longestWait);

struct SdrBoardClientOptions {
    std::chrono::milliseconds connectLimit = std::chrono::seconds(3);
    std::chrono::milliseconds headLimit = std::chrono::seconds(4);
    // Longest gap between two pieces of a reply body.
    std::chrono::milliseconds gapLimit = std::chrono::seconds(4);
    std::int64_t maxReplyBytes = 65536;
    // A "retry-after" longer than this is read as this.
    std::chrono::milliseconds longestWait = std::chrono::hours(24);
};

class SdrBoardClient : public QObject {
    Q_OBJECT

public:
    explicit SdrBoardClient(QUrl origin, SdrBoardClientOptions options = {}, QObject* parent = nullptr);
    ~SdrBoardClient() override;

    const QUrl& origin() const { return origin_; }

    // An empty token sends no authorization header.
    QCoro::Task<SdrPairStatus> status(std::string token);
    // Pairs under the cleaned name, with the code the operator typed when one is given.
    QCoro::Task<SdrPairing> pair(std::optional<std::string> code, std::string name);
    QCoro::Task<> unpair(std::string token);
    // Transmitter and receiver status at the fixed paths "/api/tx/status" and "/rx/api/status".
    QCoro::Task<SdrBoardReadout> readout(std::string token);
    // Ends any request in flight at once, with ClosedError.
    QCoro::Task<> close();

private:
    struct Reply {
        int status = 0;
        std::optional<Json> body;
        std::optional<std::string> retryAfter;
    };
    QCoro::Task<Reply> request(QByteArray method, QString path, std::optional<Json> body, std::string token);
    Json ok(const Reply& reply, std::initializer_list<std::string_view> secrets) const;

    Lifetime lifetime_;
    QUrl origin_;
    SdrBoardClientOptions options_;
    HttpClient* http_;
};

}  // namespace telvor
