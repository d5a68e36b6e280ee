// One table of task-manager command lines, checked against both the host's choice of mode and window and the
// application's parser, so the two never disagree on which board arguments are usable.
#pragma once

#include <string>
#include <vector>

namespace telvor::testing {

struct BoardArgumentsCase {
    std::vector<std::string> arguments;
    bool usable;
};

inline const std::vector<BoardArgumentsCase>& boardArgumentCases() {
    static const std::vector<BoardArgumentsCase> cases = {
        {{"--board-task-manager", "--board-uuid=u", "--board-api=http://10.0.0.5:8080/api"}, true},
        {{"--board-task-manager", "--board-uuid=", "--board-api=http://pluto.local"}, true},
        {{"--board-api=http://pluto.local/api/tx/", "--board-uuid=u", "--board-task-manager"}, true},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=http://h", "--board-api=ftp://h"}, true},
        {{"--board-task-manager", "--board-api=http://pluto.local"}, false},
        {{"--board-task-manager", "--board-uuid=u"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api="}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=https://pluto.local"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=pluto.local"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=http://"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=not a url"}, false},
        {{"--board-task-manager", "--Board-Uuid=u", "--board-api=http://h"}, false},
        // The first "--board-api=" wins.
        {{"--board-task-manager", "--board-uuid=u", "--board-api=ftp://h", "--board-api=http://h"}, false},
    };
    return cases;
}

}  // namespace telvor::testing
