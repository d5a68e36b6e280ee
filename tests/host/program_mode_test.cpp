// Program modes from the command line, and the board arguments a task manager needs.
#include "host/program_mode.h"

#include <gtest/gtest.h>

using namespace telvor;

TEST(ProgramMode, TheSwitchCountsOnlyAsAWholeArgument) {
    struct Case {
        std::vector<std::string> arguments;
        ProgramMode mode;
    };
    const Case cases[] = {
        {{}, ProgramMode::station},
        {{"--board-task-manager"}, ProgramMode::boardTaskManager},
        {{"--board-uuid=u", "x", "--board-task-manager"}, ProgramMode::boardTaskManager},
        {{"--Board-Task-Manager"}, ProgramMode::station},
        {{"--board-task-manager=1"}, ProgramMode::station},
        {{" --board-task-manager"}, ProgramMode::station},
        {{"--board-task-manager "}, ProgramMode::station},
    };
    for (const auto& c : cases) EXPECT_EQ(programModeFor(c.arguments), c.mode) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(windowFor(ProgramMode::station).title, "TELVOR - Amateur Television");
    EXPECT_EQ(windowFor(ProgramMode::station).size, QSize(1280, 720));
    EXPECT_EQ(windowFor(ProgramMode::boardTaskManager).origin, QPoint(60, 60));
}

TEST(ProgramMode, BoardArgumentsNeedAnHttpApiAndAUuid) {
    struct Case {
        std::vector<std::string> arguments;
        bool usable;
    };
    const Case cases[] = {
        {{"--board-task-manager", "--board-uuid=u", "--board-api=http://10.0.0.5:8080/api"}, true},
        {{"--board-task-manager", "--board-uuid=", "--board-api=http://pluto.local"}, true},
        {{"--board-task-manager", "--board-api=http://pluto.local"}, false},
        {{"--board-task-manager", "--board-uuid=u"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api="}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=https://pluto.local"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=http://"}, false},
        {{"--board-task-manager", "--board-uuid=u", "--board-api=not a url"}, false},
        // The first "--board-api=" wins.
        {{"--board-uuid=u", "--board-api=ftp://h", "--board-api=http://h"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasBoardArguments(c.arguments), c.usable) << ::testing::PrintToString(c.arguments);
}
