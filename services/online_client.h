// What the online services share: how they make their HTTP clients (tests hand in a factory that trusts a
// throwaway authority and maps the service hosts to a local fixture) and how they tell failures apart.
#pragma once

#include "core/http_client.h"

#include <exception>
#include <functional>
#include <memory>

namespace telvor {

// Makes the client of one operation with the limits that operation needs.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(const HttpLimits& limits)>;

// A plain client with the system's trusted authorities.
HttpClientFactory defaultHttpClientFactory();

// The classes of failure that the services' messages distinguish; the first that applies wins, in this order.
bool isTimeoutFailure(const std::exception& error);
bool isTlsFailure(const std::exception& error);
bool isSocketFailure(const std::exception& error);  // a connection failure that is not a TLS one
bool isHttpStatusFailure(const std::exception& error);

// Runs `body` with `error` rethrown as a std::exception reference; errors that are not std::exception
// count as "anything else".
template <typename F>
auto classifyError(const std::exception_ptr& error, F&& body) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return body(&e);
    } catch (...) {
        return body(static_cast<const std::exception*>(nullptr));
    }
}

}  // namespace telvor
