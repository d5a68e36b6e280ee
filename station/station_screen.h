// The station window's content: owns the station's controller and shows its record. Every widget is built
// once; sync() copies the record into them on every change of the controller (a newer picture for the camera
// monitor syncs the monitor alone), and a change of size that calls for another arrangement only rearranges
// them (the video view is never rebuilt, so the player keeps drawing). The operator's actions call the
// controller's operations.
//
// Arrangements (stationLayoutMode): side by side (video and a panel at least 220 wide, as wide as its slots'
// readings need and scaled down as a whole to the window's height), stacked (a scrollable column at least 620
// high) and portrait (a scrollable column with the video at 16:9); and the received picture full screen. In each,
// the channel buttons have a line of their own below the push-to-talk control, which keeps its room in DVB mode
// while no board is read, so nothing the operator may be reaching for moves when one is. Object names
// of the controls without a key of their own: "station-scroll", "station-content", "status-strip", "transmit-row",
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
class QShortcut;
class QToolButton;
class QVBoxLayout;

namespace telvor {

class FloatingPanel;
class FlowLayout;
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
    // The transmit state's label and colour ("IDLE", "ON AIR", "ENDING", ...).
    void set(const QString& label, const QColor& color);
    void setScale(double scale);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_ = QStringLiteral("IDLE");
    QColor color_ = idleBlueGrey;
    double scale_ = 1;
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
    // The received picture alone over the whole screen.
    bool videoFullScreen() const { return fullScreen_; }
    // The side-by-side panel's scale (1 where it fits).
    double sidePanelScale() const { return sideScale_; }

    // The side-by-side panel's least width; it grows to what its slots' readings need, up to two fifths of the
    // row, and gives back room only when it needs this much less.
    static constexpr int sidePanelWidth = 220;
    static constexpr int sidePanelGiveBack = 40;
    // Below this the panel is no longer legible; a lower window cuts it.
    static constexpr double smallestSideScale = 0.4;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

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
    void syncFullScreenNotice(const StationRecord& r, const ScreenFlags& flags);
    void setPttEdge(int edge);
    // Side by side: the panel as wide as its slots' readings need, and scaled down as a whole to the height.
    void fitSidePanel();
    void setSideScale(double scale);
    void setVideoFullScreen(bool on);
    void hideAllButVideo();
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
    bool fullScreen_ = false;
    bool wasMaximized_ = false;
    std::vector<QPointer<QWidget>> hiddenForFullScreen_;
    QShortcut* leaveFullScreen_ = nullptr;
    // Over the full-screen picture: what is on the air and how to leave.
    QLabel* fullScreenNotice_ = nullptr;

    // The side-by-side panel's column, the part of it below the slots, its control row, its natural width and
    // its scale.
    QVBoxLayout* side_ = nullptr;
    QVBoxLayout* sideLower_ = nullptr;
    FlowLayout* sideControls_ = nullptr;
    int sideWidth_ = sidePanelWidth;
    int sideCap_ = sidePanelWidth;
    double sideScale_ = 1;
    bool fitting_ = false;
};

}  // namespace telvor
