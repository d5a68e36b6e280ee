// The station's one hierarchy of failures. Every exception the station raises derives from TelvorError,
// so screens can catch one type and show one message line.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

class TelvorError : public std::exception {
public:
    explicit TelvorError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    // The type name that messages print for this error. Each of the system's own types overrides it.
    virtual std::string_view typeName() const noexcept { return "Exception"; }

private:
    std::string message_;
};

// Invalid input or invalid stored or received data; the message is written for the operator and shown unchanged.
class FormatError : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "FormatException"; }
};

// A failed persistence step or a misuse of an object ("Publisher is already running.").
class StateError : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "StateError"; }
};

// An operation on an object that has been closed, or whose close began while the operation waited. One type
// for every "the client was closed" case, so callers tell a deliberate close from a failure with one catch.
class ClosedError : public StateError {
public:
    using StateError::StateError;
};

// An operation this build or platform does not offer. The message, when not empty, is written for the operator.
class UnsupportedError : public TelvorError {
public:
    using TelvorError::TelvorError;
    UnsupportedError() : TelvorError({}) {}
    std::string_view typeName() const noexcept override { return "UnsupportedError"; }
};

// An argument out of range; names the argument ("wpm", "attempt", "count", ...).
class ArgumentError : public TelvorError {
public:
    ArgumentError(std::string name, std::string message) : TelvorError(std::move(message)), name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    std::string_view typeName() const noexcept override { return "ArgumentError"; }

private:
    std::string name_;
};

// A socket could not be bound, set up or written (discovery, relays); the message names what failed. Carries the
// operating system's error code when the failure had one.
class SocketError : public TelvorError {
public:
    explicit SocketError(std::string message, std::optional<int> osErrorCode = std::nullopt)
        : TelvorError(std::move(message)), osErrorCode_(osErrorCode) {}
    const std::optional<int>& osErrorCode() const noexcept { return osErrorCode_; }
    std::string_view typeName() const noexcept override { return "SocketException"; }

private:
    std::optional<int> osErrorCode_;
};

// The type name of any error as messages print it: the station's own types name themselves, the few
// standard ones come from a fixed table, anything else is "Exception".
std::string_view errorTypeName(const std::exception& error) noexcept;

// Text of an error as logs write it: "<type name>: <message>".
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);
// The error's own text, without its type name, as the operator reads it after a lead-in of ours.
std::string errorMessage(const std::exception_ptr& error);

}  // namespace telvor
