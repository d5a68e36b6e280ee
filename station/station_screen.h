// The station window's content: owns the station's controller and shows its record. Every widget is built
// once; sync() copies the record into them on every change of the controller (a newer picture for the camera
// monitor syncs the monitor alone), and a change of size that calls for another arrangement only rearranges
// them (the video view is never rebuilt, so the player keeps drawing). The operator's actions call the
// controller's operations.
//
// Arrangements (stationLayoutMode): side by side (video and a 220 wide panel), stacked (a scrollable column
// at least 620 high) and portrait (a scrollable column with the video at 16:9). Object names of the controls
// without a key of their own: "station-scroll", "station-content", "status-strip", "transmit-row",
// "portrait-receive", "portrait-details", "portrait-transmit", "portrait-alerts", "camera-toggle",
// "camera-choose", "slides-button", "video-button", "window-share-button", "record-button", "capture-button",
// "video-text-button", "channel-slot", "task-manager-button", "settings-button", "ptt-slot",
// "connection-status", "release-version", "task-manager-panel".
#pragma once

#include "station/station_controller.h"
#include "station/station_layout.h"
#include "station/station_screen_model.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <vector>

class QLabel;
class QScrollArea;
class QToolButton;

namespace telvor {

class FloatingPanel;
class LastTransmissionPanel;
class MediaViewport;
class MicrophoneButton;
class PttControl;
class SpeakerButton;
class VideoView;

// "v1.4.0 (27)", without the build number when there is none, "Version unavailable" without a version.
QString releaseVersionText(const QString& version, const QString& build);

// The footer's dot and connection label.
class ConnectionStatus : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionStatus(QWidget* parent = nullptr);
    void set(Connection state);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Connection state_ = Connection::idle;
};

struct StationScreenOptions {
    // Makes the receive player's video view once the first stream opens; a real VideoView by default.
    std::function<QWidget*(MediaPlayer& player, QWidget* parent)> makeVideoView;
};

class StationScreen : public QWidget {
    Q_OBJECT

public:
    explicit StationScreen(StationControllerOptions options = {}, QWidget* parent = nullptr);
    StationScreen(StationControllerOptions options, StationScreenOptions screenOptions, QWidget* parent = nullptr);
    ~StationScreen() override;

    StationController& controller() { return *controller_; }
    // Copies the record into the widgets.
    void sync();

    StationLayoutMode mode() const { return mode_; }
    MediaViewport* viewport() const { return viewport_; }
    // The view of the received picture, once made.
    QWidget* videoView() const { return videoView_; }
    // The push-to-talk control's slot (its edge follows the arrangement).
    QWidget* pttSlot() const { return pttHost_; }
    // The slot of the channel buttons.
    QWidget* channelSlot() const { return channelHost_; }
    PttControl* pttControl() const { return ptt_; }
    // The last-transmission panel over the top-right corner, while one is shown.
    LastTransmissionPanel* lastTransmissionPanel() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    QToolButton* mediaButton(const QString& key);
    void arrange(StationLayoutMode mode);
    void updateMode();
    void syncButtons(const StationRecord& r, const ScreenFlags& flags);
    void syncVideo(const StationRecord& r, const ScreenFlags& flags);
    void syncMonitor(const StationRecord& r, const ScreenFlags& flags);
    // A newer picture for the camera monitor: the monitor alone is synced.
    void syncFrames();
    void syncTaskManagerPanel();
    void syncTxSummary(const StationRecord& r);
    void setPttEdge(int edge);
    void placeOverlays();
    int availableWidth() const;

    StationController* controller_;
    StationScreenOptions screenOptions_;
    StationLayoutMode mode_ = StationLayoutMode::stacked;
    bool arranged_ = false;

    QScrollArea* scroll_;
    QWidget* content_;
    StationHeader* header_;
    MediaViewport* viewport_;
    QWidget* videoStack_;
    QLabel* noReceiveText_;
    QWidget* waiting_;
    QWidget* videoView_ = nullptr;

    QWidget* strip_;
    StatusSlotGroup* receiveRow_;
    StatusSlotGroup* transmitRow_;
    AlertsLine* alerts_;
    StatusSlotGroup* portraitReceive_;
    StatusSlotGroup* portraitDetails_;
    StatusSlot* portraitTransmit_;
    QLabel* portraitAlerts_;

    SpeakerButton* speaker_;
    MicrophoneButton* microphone_;
    std::map<QString, QToolButton*> buttons_;
    std::vector<QWidget*> mediaRow_;  // the media controls in the bar's order
    QWidget* channelHost_;
    QToolButton* taskManager_;
    QToolButton* settings_;
    QWidget* pttHost_;
    PttControl* ptt_;
    ConnectionStatus* connection_;
    QLabel* version_;

    QPointer<FloatingPanel> panel_;
    QPointer<LastTransmissionPanel> txPanel_;
    std::string panelUuid_;
    bool syncing_ = false;
};

}  // namespace telvor
