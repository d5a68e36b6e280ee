// The host executable: creates the one QApplication and the main window, loads data/app.so.
#include "hostabi/abi_bridge.h"
#include "hostabi/host_abi.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QMainWindow>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Keep the program's own arguments away from Qt: the application receives them untouched.
    int qtArgc = 1;
    // QApplication keeps references to the count and the array, so both must outlive it; a count
    // of 1 shows it only the program name.
    QApplication app(qtArgc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("TELVOR - Amateur Television"));
    window.resize(1280, 720);
    window.move(10, 10);

    QLibrary library(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so")));
    auto entry = reinterpret_cast<TelvorAppEntryFn>(library.resolve(TELVOR_APP_ENTRY_SYMBOL));
    if (!entry) {
        std::fprintf(stderr, "TELVOR: could not load the application library: %s\n",
                     library.errorString().toLocal8Bit().constData());
        return 1;
    }
    // Declared after the window it points to, so it is destroyed first. With the second service
    // left empty, an exit request from the application goes straight to ending the process.
    telvor::HostAbiBridge bridge(arguments, false, &window,
                                 {[&window](QWidget* content) { window.setCentralWidget(content); }, {}});
    // The entry function fills the application's table, which attach() then checks, so the order
    // matters; a non-zero result skips attach().
    if (entry(bridge.hostApi(), bridge.appApi()) != 0 || !bridge.attach()) return 1;
    window.show();
    const int code = app.exec();
    bridge.shutdownApplication();
    return code;
}
