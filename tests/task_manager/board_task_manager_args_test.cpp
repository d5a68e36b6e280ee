// The task-manager command line: built by the station, parsed by the application, agreeing with the host.
#include "task_manager/board_task_manager_args.h"

#include "support/board_arguments.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// The other addresses differ from api on purpose: after parsing they all equal it, which shows
// that they came from the API address and not from this device.
DvbDevice board(std::string uuid, std::string name, std::string host, QUrl api) {
    return DvbDevice(std::move(uuid), std::move(name), std::move(host), "PlutoSDR", true, true, QUrl("http://h/rx"),
                     QUrl("http://h/rx.ts"), QUrl("http://h/api/tx/status"), std::move(api),
                     QUrl("rtmp://h:1935/live"));
}

}  // namespace

TEST(BoardTaskManagerArgs, BuildingAndParsingGoRoundUnchanged) {
    const QUrl api("http://192.168.2.1:8080/api/tx/");
    // The name holds spaces and a further "=", so the parser may split only at the first "=". Each
    // value is one argument of its own and needs no quoting.
    const auto args = boardTaskManagerArgs(board("1f0e-uuid", "Roof = board 2", "192.168.2.1", api));
    const std::vector<std::string> expected{"--board-task-manager", "--board-uuid=1f0e-uuid",
                                            "--board-name=Roof = board 2", "--board-host=192.168.2.1",
                                            "--board-api=http://192.168.2.1:8080/api/tx/"};
    EXPECT_EQ(args, expected);
    const auto parsed = boardFromTaskManagerArgs(args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuid(), "1f0e-uuid");
    EXPECT_EQ(parsed->friendlyName(), "Roof = board 2");
    EXPECT_EQ(parsed->host(), "192.168.2.1");
    // What the command line does not carry gets fixed values: no model, and no receiver although
    // board() announced one.
    EXPECT_EQ(parsed->model(), "");
    EXPECT_FALSE(parsed->rxPresent());
    EXPECT_TRUE(parsed->txPresent());
    for (const QUrl& u : {parsed->rxStatusUri(), parsed->rxStreamUri(), parsed->txStatusUri(), parsed->txApiBase(),
                          parsed->rtmpIngestUri()}) {
        EXPECT_EQ(u, api);
    }
}

TEST(BoardTaskManagerArgs, NamesAndHostsFallBackAndTheFirstArgumentWins) {
    // An empty uuid is accepted. Without name and host both come from the API address, and without
    // its port: pluto.local:81 gives pluto.local.
    const auto bare =
        boardFromTaskManagerArgs({"--board-task-manager", "--board-api=http://pluto.local:81/x", "--board-uuid="});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->uuid(), "");
    EXPECT_EQ(bare->friendlyName(), "pluto.local");
    EXPECT_EQ(bare->host(), "pluto.local");
    const auto twice =
        boardFromTaskManagerArgs({"--board-task-manager", "--board-uuid=a", "--board-uuid=b", "--board-name=first",
                                  "--board-name=second", "--board-api=http://h", "--board-host= spaced "});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->uuid(), "a");
    EXPECT_EQ(twice->friendlyName(), "first");
    // The host is taken as given, spaces included.
    EXPECT_EQ(twice->host(), " spaced ");
    // The mode flag is required and must match whole; a longer argument that begins with it does
    // not count.
    EXPECT_FALSE(
        boardFromTaskManagerArgs({"--board-uuid=u", "--board-name=n", "--board-host=h", "--board-api=http://h"}));
    EXPECT_FALSE(boardFromTaskManagerArgs({"--board-task-manager-x", "--board-uuid=u", "--board-api=http://h"}));
}

TEST(BoardTaskManagerArgs, TheParserAgreesWithTheHostsCheck) {
    // The shared cases state which argument lists are usable, so a parser that drifts from that
    // list fails here with the offending arguments printed.
    for (const auto& c : telvor::testing::boardArgumentCases()) {
        EXPECT_EQ(boardFromTaskManagerArgs(c.arguments).has_value(), c.usable) << ::testing::PrintToString(c.arguments);
    }
}
