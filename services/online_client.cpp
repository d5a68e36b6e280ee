#include "services/online_client.h"

#include "core/child_process.h"

namespace telvor {

HttpClientFactory defaultHttpClientFactory() {
    return [](const HttpLimits& limits) { return std::make_unique<HttpClient>(limits); };
}

namespace {

const HttpError* asHttp(const std::exception& error) { return dynamic_cast<const HttpError*>(&error); }

}  // namespace

bool isTimeoutFailure(const std::exception& error) {
    if (const HttpError* http = asHttp(error)) return http->kind() == HttpFailure::timeout;
    return dynamic_cast<const ProcessTimeoutError*>(&error) != nullptr;
}

bool isTlsFailure(const std::exception& error) {
    const HttpError* http = asHttp(error);
    return http && http->kind() == HttpFailure::tls;
}

bool isSocketFailure(const std::exception& error) {
    if (const HttpError* http = asHttp(error)) return http->kind() == HttpFailure::io;
    return dynamic_cast<const SocketError*>(&error) != nullptr;
}

bool isHttpStatusFailure(const std::exception& error) {
    const HttpError* http = asHttp(error);
    return http && http->kind() == HttpFailure::status;
}

}  // namespace telvor
