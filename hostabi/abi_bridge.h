// The two ends of the C ABI (hostabi/host_abi.h) as C++ objects: HostAbiBridge in the host executable and
// AppAbiBridge in app.so. Each owns a MessengerEndpoint whose messages cross the ABI to the other side, so
// channel code on both sides only sees BinaryMessenger and MethodChannel. A message that came across is answered
// once whatever happens: one this side goes away still owing an answer to is answered empty.
#pragma once

#include "hostabi/host_abi.h"
#include "hostabi/method_channel.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace telvor {

// Host side: builds the table handed to the entry point and wires the host's messenger to the table the
// application fills in.
class HostAbiBridge {
public:
    struct Services {
        std::function<void(QWidget* widget)> setContent;
        // Must not return; the default flushes the standard streams and ends the process with the code.
        std::function<void(int exitCode)> requestExit;
    };

    HostAbiBridge(std::vector<std::string> arguments, bool boardTaskManager, QWidget* mainWindow, Services services);
    ~HostAbiBridge();
    HostAbiBridge(const HostAbiBridge&) = delete;
    HostAbiBridge& operator=(const HostAbiBridge&) = delete;

    const TelvorHostApi* hostApi() const { return &host_; }
    // The table for the entry point to fill (zeroed).
    TelvorAppApi* appApi() { return &app_; }
    // After the entry point returned 0: checks the application's table and connects the messenger to it.
    // False when the table is unusable (another ABI version, missing functions).
    bool attach();

    MessengerEndpoint& messenger() { return messenger_; }

    // Runs the application's shutdown once (later calls do nothing); from then on nothing more is sent to
    // the application, and sends are answered empty.
    void shutdownApplication();

private:
    std::vector<std::string> arguments_;
    std::vector<const char*> argv_;
    Services services_;
    TelvorHostApi host_{};
    TelvorAppApi app_{};
    bool attached_ = false;
    bool shutDown_ = false;
    MessengerEndpoint messenger_;
};

// Application side: reads the host's table and fills the application's.
class AppAbiBridge {
public:
    // `host` and `app` come from the entry point. valid() is false when the host speaks another ABI.
    AppAbiBridge(const TelvorHostApi* host, TelvorAppApi* app);
    ~AppAbiBridge();
    AppAbiBridge(const AppAbiBridge&) = delete;
    AppAbiBridge& operator=(const AppAbiBridge&) = delete;

    bool valid() const { return host_ != nullptr; }

    // The program arguments after the program path, UTF-8, as the host received them.
    std::vector<std::string> arguments() const;
    bool boardTaskManager() const;
    QWidget* mainWindow() const;
    void setContent(QWidget* widget) const;
    // Ends the process at once (update hand-over, the task manager's Close).
    [[noreturn]] void requestExit(int exitCode) const;

    // Channels to the host: "net.velmar.zaviredud/windows_diagnostics" and the window lifecycle.
    MessengerEndpoint& messenger() { return messenger_; }

    // Runs when the host shuts the application down (on the main thread; it may take its time). The host
    // sends nothing more by then and the bridge is not touched once the handler runs: it may delete the bridge.
    void setShutdownHandler(std::function<void()> handler) { shutdownHandler_ = std::move(handler); }

private:
    static void receiveMessage(void* context, const char* channel, const uint8_t* data, size_t size,
                               TelvorReplyFn reply, void* replyContext);
    static void shutdown(void* context);

    const TelvorHostApi* host_ = nullptr;
    MessengerEndpoint messenger_;
    std::function<void()> shutdownHandler_;
};

}  // namespace telvor
