/*
 * Turns exceptions, held by reference or by exception_ptr, into a type name, a message or both
 * joined for logs. The pointer versions rethrow to reach the object and give a fixed text for null
 * or for something not derived from std::exception.
 */
#include "core/errors.h"

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace telvor {

std::string_view errorTypeName(const std::exception& error) noexcept {
    if (auto* own = dynamic_cast<const TelvorError*>(&error)) return own->typeName();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ArgumentError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "RangeError";
    // Must follow the two tests above, since std::invalid_argument and std::out_of_range both
    // derive from std::logic_error.
    if (dynamic_cast<const std::logic_error*>(&error)) return "StateError";
    return "Exception";
}

std::string describeError(const std::exception& error) {
    return std::string(errorTypeName(error)) + ": " + error.what();
}

std::string errorMessage(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behavior, so null is handled first.
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string describeError(const std::exception_ptr& error) {
    if (!error) return "Exception: unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, the error keeps its real type: FormatError("bad key") gives
        // "FormatException: bad key".
        return describeError(e);
    } catch (...) {
        return "Exception: unknown error";
    }
}

}  // namespace telvor
