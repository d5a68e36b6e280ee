// The station window's content: owns the station's controller and shows its record. Built once and synced from
// the record on every change of the controller; the operator's actions call the controller's operations.
#pragma once

#include "station/station_controller.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QToolButton;

namespace telvor {

class FloatingPanel;

class StationScreen : public QWidget {
    Q_OBJECT

public:
    explicit StationScreen(StationControllerOptions options = {}, QWidget* parent = nullptr);
    ~StationScreen() override;

    StationController& controller() { return *controller_; }
    // Copies the record into the widgets.
    void sync();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void syncTaskManagerPanel();

    StationController* controller_;
    QLabel* message_;
    QToolButton* settings_;
    QToolButton* taskManager_;
    QWidget* area_;
    QPointer<FloatingPanel> panel_;
    std::string panelUuid_;
};

}  // namespace telvor
