#include "task_manager/board_task_manager_app.h"

#include "task_manager/board_task_manager.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QVBoxLayout>

namespace telvor {

QString BoardTaskManagerApp::title() const {
    return QString::fromUtf8("Board Task Manager \u2014 ") + QString::fromStdString(device_.friendlyName());
}

QWidget* BoardTaskManagerApp::run(const BoardTaskManagerHost& host) const {
    // The theme of the whole process: the host's window and every dialog the screen opens are dark too.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    auto* page = new QWidget();
    page->setObjectName("boardTaskManagerPage");
    page->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto exit = host.requestExit;
    auto* screen = new BoardTaskManager(device_, [exit] {
        if (exit) exit(0);
    });
    layout->addWidget(screen);
    if (host.setContent) host.setContent(page);
    return page;
}

}  // namespace telvor
