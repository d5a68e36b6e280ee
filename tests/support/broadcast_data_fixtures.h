// Recorders for the broadcast-data tests: the failures a sending relay reports, and a receiver with its decoder
// that keeps every message, invalid-data report and request error.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dvb/broadcast_data_decoder.h"
#include "dvb/broadcast_data_receiver.h"
#include "dvb/broadcast_data_relay.h"

namespace telvor::testing {

struct RelayFailures {
    std::vector<DvbUdpRelayException> seen;
    BroadcastDataRelay::FailureCallback callback() {
        return [this](const DvbUdpRelayException& e) { seen.push_back(e); };
    }
};

struct BroadcastReception {
    std::vector<BroadcastMessage> messages;
    int invalidData = 0;
    std::vector<std::string> errors;
    std::shared_ptr<BroadcastDataDecoder> decoder = std::make_shared<BroadcastDataDecoder>(
        [this](const BroadcastMessage& m) { messages.push_back(m); }, [this] { ++invalidData; });
    BroadcastDataReceiver receiver;

    // Short limits and a quick retry unless told otherwise.
    explicit BroadcastReception(BroadcastDataReceiverOptions options = {.connectTimeout = std::chrono::seconds(2),
                                                                        .responseTimeout = std::chrono::seconds(2),
                                                                        .retryDelay = std::chrono::milliseconds(100)})
        : receiver(options) {
        receiver.setDecoder(decoder);
        receiver.setErrorCallback([this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                errors.push_back(error.what());
            }
        });
    }
};

}  // namespace telvor::testing
