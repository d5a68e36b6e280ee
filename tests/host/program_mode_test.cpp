// Program modes from the command line, and the board arguments a task manager needs.
#include "host/program_mode.h"

#include "support/board_arguments.h"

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
    for (const auto& c : telvor::testing::boardArgumentCases()) {
        EXPECT_EQ(hasBoardArguments(c.arguments), c.usable) << ::testing::PrintToString(c.arguments);
    }
    // The host looks at the board arguments only in the task-manager mode; on their own they are read alike.
    EXPECT_FALSE(hasBoardArguments({"--board-uuid=u", "--board-api=ftp://h", "--board-api=http://h"}));
    EXPECT_TRUE(hasBoardArguments({"--board-uuid=u", "--board-api=http://h"}));
}
