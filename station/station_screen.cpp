#include "station/station_screen.h"

#include "core/async.h"
#include "task_manager/board_task_manager.h"
#include "task_manager/floating_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

StationScreen::StationScreen(StationControllerOptions options, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("station-screen"));
    QPointer<StationScreen> self(this);
    if (!options.dialogParent) options.dialogParent = [self]() -> QWidget* { return self ? self->window() : nullptr; };
    controller_ = new StationController(std::move(options), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("TELVOR"), this);
    title->setObjectName(QStringLiteral("station-title"));
    header->addWidget(title);
    header->addStretch(1);
    taskManager_ = new QToolButton(this);
    taskManager_->setObjectName(QStringLiteral("task-manager-button"));
    taskManager_->setText(QStringLiteral("Board Task Manager"));
    taskManager_->setCheckable(true);
    header->addWidget(taskManager_);
    settings_ = new QToolButton(this);
    settings_->setObjectName(QStringLiteral("settings-button"));
    settings_->setText(QStringLiteral("Settings"));
    settings_->setToolTip(QStringLiteral("Station settings"));
    header->addWidget(settings_);
    layout->addLayout(header);

    area_ = new QWidget(this);
    area_->setObjectName(QStringLiteral("media-viewport"));
    layout->addWidget(area_, 1);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message-toast"));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    layout->addWidget(message_);

    connect(settings_, &QToolButton::clicked, this, [this] { spawn(controller_->editSettings(), "edit settings"); });
    connect(taskManager_, &QToolButton::clicked, this, [this] {
        if (const auto& board = controller_->record().dvbDevice) controller_->openBoardTaskManager(*board);
        sync();
    });
    connect(controller_, &StationController::changed, this, &StationScreen::sync);
    sync();
}

StationScreen::~StationScreen() {
    // The floating panel's feed goes before the controller's board client.
    delete panel_.data();
}

void StationScreen::sync() {
    const StationRecord& r = controller_->record();
    const QSignalBlocker blockSettings(settings_);
    const QSignalBlocker blockTaskManager(taskManager_);
    message_->setText(r.message ? QString::fromStdString(*r.message) : QString());
    message_->setVisible(r.message.has_value());
    settings_->setEnabled(!r.shuttingDown);
    taskManager_->setVisible(r.settings.dvbtMode);
    taskManager_->setEnabled(r.dvbDevice.has_value() && !r.shuttingDown);
    const bool open = controller_->taskManagerOpen();
    taskManager_->setChecked(open);
    taskManager_->setToolTip(open ? QStringLiteral("Close Board Task Manager") : QStringLiteral("Board Task Manager"));
    syncTaskManagerPanel();
}

void StationScreen::syncTaskManagerPanel() {
    const StationRecord& r = controller_->record();
    const bool shown =
        r.taskManagerPanelDevice && r.dvbDevice && r.taskManagerPanelDevice->uuid() == r.dvbDevice->uuid();
    if (!shown) {
        delete panel_.data();
        panelUuid_.clear();
        return;
    }
    if (panel_ && panelUuid_ == r.taskManagerPanelDevice->uuid()) return;
    delete panel_.data();
    const DvbDevice device = *r.taskManagerPanelDevice;
    panelUuid_ = device.uuid();
    StationController* station = controller_;
    panel_ = new FloatingPanel(
        [device, station](QWidget* parent, FloatingPanel::MoveAction move) -> QWidget* {
            return new BoardTaskManager(
                device, [station] { station->closeTaskManagerPanel(); }, move, {}, parent);
        },
        this);
    panel_->setObjectName(QStringLiteral("task-manager-panel"));
    panel_->show();
    panel_->raise();
}

void StationScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (panel_) panel_->raise();
}

}  // namespace telvor
