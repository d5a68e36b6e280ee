#include "task_manager/board_task_manager_args.h"

#include <QUrl>

#include <algorithm>

namespace telvor {
namespace {

const char kSwitch[] = "--board-task-manager";
const std::string kUuid = "--board-uuid=";
const std::string kName = "--board-name=";
const std::string kHost = "--board-host=";
const std::string kApi = "--board-api=";

std::optional<std::string> valueOf(const std::vector<std::string>& arguments, const std::string& prefix) {
    for (const auto& a : arguments) {
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> boardTaskManagerArgs(const DvbDevice& device) {
    return {kSwitch, kUuid + device.uuid(), kName + device.friendlyName(), kHost + device.host(),
            kApi + device.txApiBase().toString(QUrl::FullyEncoded).toStdString()};
}

std::optional<DvbDevice> boardFromTaskManagerArgs(const std::vector<std::string>& arguments) {
    if (std::find(arguments.begin(), arguments.end(), kSwitch) == arguments.end()) return std::nullopt;
    // The same reading of the address as the host's check of these arguments, so both pick the same mode.
    const QUrl api(QString::fromStdString(valueOf(arguments, kApi).value_or(std::string())), QUrl::StrictMode);
    const auto uuid = valueOf(arguments, kUuid);
    if (!api.isValid() || api.scheme() != QLatin1String("http") || api.host().isEmpty() || !uuid) return std::nullopt;
    const std::string apiHost = api.host().toStdString();
    return DvbDevice(*uuid, valueOf(arguments, kName).value_or(apiHost), valueOf(arguments, kHost).value_or(apiHost),
                     "", false, true, api, api, api, api, api);
}

}  // namespace telvor
