#include "core/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace telvor;

TEST(Errors, TypeNamesComeFromOneTable) {
    EXPECT_EQ(errorTypeName(FormatError("x")), "FormatException");
    EXPECT_EQ(errorTypeName(StateError("x")), "StateError");
    EXPECT_EQ(errorTypeName(ArgumentError("wpm", "x")), "ArgumentError");
    EXPECT_EQ(errorTypeName(std::runtime_error("x")), "Exception");
    EXPECT_EQ(describeError(FormatError("Bad input.")), "FormatException: Bad input.");
    EXPECT_EQ(describeError(std::make_exception_ptr(42)), "Exception: unknown error");
    EXPECT_EQ(ArgumentError("count", "Select between 1 and 20 images.").name(), "count");
}
