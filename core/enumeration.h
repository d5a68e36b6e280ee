// Closed sets of named values. Each value has its declaration index and its name; it is stored by name and
// written as "<Type>.<name>" ("Quality.low"). An unknown stored name falls back to a default chosen by the reader.
//
// A set is declared as a scoped enum plus a class that brings its values into scope, so callers write
// `Quality::low`, switch on a `Quality` and compare two of them like plain enum values:
//
//     enum class QualityValue { low, medium, high };
//     class Quality : public Enumeration<Quality, QualityValue, 3> {
//     public:
//         using enum QualityValue;
//         using Enumeration::Enumeration;
//         static constexpr std::string_view typeName = "Quality";
//         static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
//     };
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace telvor {

template <typename Derived, typename E, std::size_t N>
class Enumeration {
public:
    using Value = E;
    static constexpr std::size_t count = N;

    // The value with index 0.
    constexpr Enumeration() noexcept : value_(E{}) {}
    constexpr Enumeration(E value) noexcept : value_(value) {}  // NOLINT: implicit on purpose

    // Lets a value be switched on and compared (==, <) through the built-in operators of the scoped enum.
    constexpr operator E() const noexcept { return value_; }
    constexpr E value() const noexcept { return value_; }
    constexpr int index() const noexcept { return static_cast<int>(value_); }

    std::string_view name() const noexcept { return Derived::names[static_cast<std::size_t>(index())]; }
    std::string toString() const {
        std::string text(Derived::typeName);
        text += '.';
        text += name();
        return text;
    }

    // Every value in declaration order.
    static constexpr std::array<Derived, N> values() noexcept {
        std::array<Derived, N> all{};
        for (std::size_t i = 0; i < N; ++i) all[i] = Derived(static_cast<E>(i));
        return all;
    }

    static std::optional<Derived> fromIndex(int index) noexcept {
        if (index < 0 || static_cast<std::size_t>(index) >= N) return std::nullopt;
        return Derived(static_cast<E>(index));
    }

    // The value whose name equals the text exactly (case matters).
    static std::optional<Derived> tryFromName(std::string_view name) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (Derived::names[i] == name) return Derived(static_cast<E>(i));
        }
        return std::nullopt;
    }

    // The stored-name reader: an unknown or absent name gives the fallback.
    static Derived fromName(std::optional<std::string_view> name, Derived fallback) noexcept {
        if (!name) return fallback;
        return tryFromName(*name).value_or(fallback);
    }

    friend std::ostream& operator<<(std::ostream& out, const Derived& value) { return out << value.toString(); }

private:
    E value_;
};

}  // namespace telvor
