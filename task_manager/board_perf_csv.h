// The CSV text of a list of performance samples: a header line, then one line per sample, every line ended by a
// line feed. Core and interface columns are fixed from all samples before the first line is written.
#pragma once

#include "task_manager/board_perf.h"

#include <string>

namespace telvor {

// Samples oldest first, as the feed keeps them. No side effects; cannot fail.
std::string boardPerfCsv(const SampleList& samples);

}  // namespace telvor
