// The failure type of the publishing pipeline: one complete sentence (or several) for the operator, shown
// unchanged. Raised by the publisher, its command-line building, the RTMP pacing proxy and the insert players.
#pragma once

#include "core/errors.h"

namespace telvor {

class MediaFailure : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "MediaFailure"; }
};

}  // namespace telvor
