// The command line of the task-manager mode in both directions: the five arguments the station passes when it
// starts its own executable once more for one board, and the parser the application's entry point asks first.
#pragma once

#include "dvb/dvb_device.h"

#include <optional>
#include <string>
#include <vector>

namespace telvor {

// "--board-task-manager", then "--board-uuid=", "--board-name=", "--board-host=" and "--board-api=", each joined to
// its value, in that order.
std::vector<std::string> boardTaskManagerArgs(const DvbDevice& device);

// The board of the task-manager mode, or nullopt for station mode: the switch must be a whole argument, the first
// "--board-api=" an http address with a host, and a "--board-uuid=" argument present (its value may be empty). For
// every prefix the first argument wins; values are taken exactly as they stand.
std::optional<DvbDevice> boardFromTaskManagerArgs(const std::vector<std::string>& arguments);

}  // namespace telvor
