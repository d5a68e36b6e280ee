/*
 * Shows the whole station on one widget: the received picture, status readings, media controls and
 * the push-to-talk control, in a side-by-side, stacked or portrait arrangement or with the picture
 * alone in full screen. The lasting widgets are made once by build() and only their layouts are
 * replaced by arrange(). What they show comes from the controller's record: its changed signal
 * runs sync(), which turns the record into specs and hands them to the widgets, while
 * framesChanged refreshes the camera monitor alone. Clicks travel the other way, as calls on the
 * controller. After a resize or a sync, fitSidePanel() adjusts the side panel's width and scale.
 */
#include "station/station_screen.h"

#include "core/async.h"
#include "core/version.h"
#include "dvb/dvb_receiver.h"
#include "media/broadcast_media.h"
#include "media/camera.h"
#include "media/camera_feed.h"
#include "media/device_picker.h"
#include "media/latency_stamp.h"
#include "media/speaker_button.h"
#include "player/media_player.h"
#include "player/video_view.h"
#include "station/dvb_channel_buttons.h"
#include "station/last_transmission_panel.h"
#include "station/media_viewport.h"
#include "station/ptt_button.h"
#include "task_manager/board_task_manager.h"
#include "task_manager/floating_panel.h"
#include "widgets/flow_layout.h"
#include "widgets/glyph_icon.h"
#include "widgets/spinner.h"
#include "widgets/literal_text.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

namespace {

constexpr int buttonEdge = 40;

// The 7.5 points are the size at scale 1. setSideScale() multiplies the same figure, so the two
// must be changed together.
QLabel* smallFaint(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPointSizeF(7.5);
    label->setFont(f);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, faintGrey);
    label->setPalette(palette);
    return label;
}

// The icon of a media control: the glyph in the control's colour (the button's own text colour when none).
QIcon buttonIcon(const MediaButtonSpec& spec) {
    if (spec.color.isValid()) return glyphIcon(spec.glyph, spec.color, spec.crossed);
    // The crossed flag follows the colour in the argument list, so a crossed glyph without a
    // colour of its own needs the palette's button text colour spelled out.
    if (spec.crossed) return glyphIcon(spec.glyph, QPalette().color(QPalette::ButtonText), true);
    return glyphIcon(spec.glyph);
}

}  // namespace

// Both parts are trimmed first: " 1.2 " with build "34" gives "v1.2 (34)", and with a blank build
// just "v1.2". A blank version gives the fallback text whatever the build says.
QString releaseVersionText(const QString& version, const QString& build) {
    const QString v = version.trimmed();
    if (v.isEmpty()) return QStringLiteral("Version unavailable");
    QString text = QStringLiteral("v") + v;
    if (!build.trimmed().isEmpty()) text += QStringLiteral(" (") + build.trimmed() + QStringLiteral(")");
    return text;
}

// ---- ConnectionStatus ----

ConnectionStatus::ConnectionStatus(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("connection-status"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Called on each sync, so unchanged values return early. A new label changes the width, hence
// updateGeometry(); a new colour alone leaves the size as it is and still needs the repaint.
void ConnectionStatus::set(const QString& label, const QColor& color) {
    if (label == label_ && color == color_) return;
    label_ = label;
    color_ = color;
    updateGeometry();
    update();
}

void ConnectionStatus::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    updateGeometry();
    update();
}

namespace {
// Shared by sizeHint() and paintEvent(), so the text is measured in the same font it is drawn
// with.
QFont connectionFont(double scale) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(7.5 * scale);
    f.setBold(true);
    return f;
}
}  // namespace

// At scale 1 the dot takes 10 pixels and the text starts at 18, which leaves a gap of 8. The size
// policy is fixed, so this hint is the real size, and the offset of 18 must match the one in
// paintEvent() or the label would be cut off.
QSize ConnectionStatus::sizeHint() const {
    const QFontMetrics metrics(connectionFont(scale_));
    const int text = static_cast<int>(std::round(18 * scale_));
    return {text + metrics.horizontalAdvance(label_) + 2,
            std::max(static_cast<int>(std::round(16 * scale_)), metrics.height())};
}

void ConnectionStatus::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = color_;
    const double dot = 10 * scale_;
    const int text = static_cast<int>(std::round(18 * scale_));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // The dot is centred in the height: at scale 1 in a widget 16 pixels high it starts 3 pixels
    // from the top.
    p.drawEllipse(QRectF(0, (height() - dot) / 2.0, dot, dot));
    p.setFont(connectionFont(scale_));
    p.setPen(color);
    p.drawText(QRect(text, 0, width() - text, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
}

// ---- StationScreen ----

StationScreen::StationScreen(StationControllerOptions options, QWidget* parent)
    : StationScreen(std::move(options), StationScreenOptions{}, parent) {}

StationScreen::StationScreen(StationControllerOptions options, StationScreenOptions screenOptions, QWidget* parent)
    : QWidget(parent), screenOptions_(std::move(screenOptions)) {
    setObjectName(QStringLiteral("station-screen"));
    QPointer<StationScreen> self(this);
    // A caller's own dialog parent is kept. The default is looked up at each call, so dialogs
    // follow the window the screen is in at that time, and the guarded pointer gives null once the
    // screen is gone.
    if (!options.dialogParent) options.dialogParent = [self]() -> QWidget* { return self ? self->window() : nullptr; };
    controller_ = new StationController(std::move(options), this);
    // A caller can supply another widget for the received picture; without one, syncVideo() gets a
    // VideoView. This must be filled in before the first sync, which may already call it.
    if (!screenOptions_.makeVideoView) {
        screenOptions_.makeVideoView = [](MediaPlayer& player, QWidget* parent) -> QWidget* {
            return new VideoView(player, parent);
        };
    }
    // The controller has to exist by now, because build() hands it to the channel buttons and the
    // push-to-talk control. The widgets in turn have to exist before updateMode() and sync(),
    // which use them without checking.
    build();
    connect(controller_, &StationController::changed, this, &StationScreen::sync);
    connect(controller_, &StationController::framesChanged, this, &StationScreen::syncFrames);
    updateMode();
    sync();
}

// Left to Qt, the children would be deleted in the order of the child list, where the controller
// comes early and the panel, made and raised later, comes after it.
StationScreen::~StationScreen() {
    // The floating panel's feed goes before the controller's board client.
    delete panel_.data();
}

// The key serves as the object name and as the index in buttons_. syncButtons() finds the button
// there by its spec's key, and setSideScale() resizes whatever the map holds. The content widget
// must already exist, as it is the parent.
QToolButton* StationScreen::mediaButton(const QString& key) {
    auto* button = new QToolButton(content_);
    button->setObjectName(key);
    button->setFixedSize(buttonEdge, buttonEdge);
    button->setIconSize(QSize(22, 22));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::StrongFocus);
    buttons_[key] = button;
    return button;
}

// Makes the widgets and connects their signals, but gives the content no layout; that is left to
// arrange(). The widgets are children of the content or of a host inside it, not of a layout, so
// replacing a layout later leaves them alive. The video view, the last transmission panel and the
// task manager panel are made later, when the record calls for them.
void StationScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("station-scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from control to control: the scroll area itself would take the focus without showing it (the
    // wheel still scrolls it, and a control that takes the focus is scrolled into view).
    scroll_->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll_);
    // Made without a parent because setWidget() below hands it over to the scroll area.
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("station-content"));
    scroll_->setWidget(content_);

    header_ = new StationHeader(content_);

    // The video area: its main layer is a stack the view of the received picture joins once and stays in.
    viewport_ = new MediaViewport(content_);
    videoStack_ = new QWidget(viewport_);
    videoStack_->setObjectName(QStringLiteral("main-picture"));
    auto* stack = new QStackedLayout(videoStack_);
    stack->setStackingMode(QStackedLayout::StackOne);
    // Must be the first page added: syncVideo() falls back on page 0 whenever there is no other
    // page to show.
    auto* black = new QWidget(videoStack_);
    black->setObjectName(QStringLiteral("main-picture-black"));
    stack->addWidget(black);
    noReceiveText_ = new QLabel(QStringLiteral("LOCAL CAMERA • Incoming stream disabled"), videoStack_);
    noReceiveText_->setObjectName(QStringLiteral("no-receive-text"));
    noReceiveText_->setAlignment(Qt::AlignCenter);
    QPalette grey = noReceiveText_->palette();
    grey.setColor(QPalette::WindowText, lightGrey);
    noReceiveText_->setPalette(grey);
    stack->addWidget(noReceiveText_);
    waiting_ = new QWidget(videoStack_);
    waiting_->setObjectName(QStringLiteral("receive-waiting"));
    auto* waitingLayout = new QVBoxLayout(waiting_);
    waitingLayout->addWidget(new Spinner(waiting_, 24), 0, Qt::AlignCenter);
    stack->addWidget(waiting_);
    viewport_->setVideo(videoStack_);
    // A double click on the picture (its views take no clicks of their own) shows it full screen and back.
    videoStack_->installEventFilter(this);
    auto* fullScreenKey = new QShortcut(QKeySequence(Qt::Key_F11), this);
    connect(fullScreenKey, &QShortcut::activated, this, [this] { setVideoFullScreen(!fullScreen_); });
    leaveFullScreen_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Enabled in full screen only, so that at other times the Escape key is left to whatever else
    // uses it.
    leaveFullScreen_->setEnabled(false);
    connect(leaveFullScreen_, &QShortcut::activated, this, [this] { setVideoFullScreen(false); });
    // A child of the screen and not of the content, so no layout places it and hideAllButVideo()
    // does not hide it. placeOverlays() gives it its position.
    fullScreenNotice_ = new QLabel(this);
    fullScreenNotice_->setObjectName(QStringLiteral("full-screen-notice"));
    fullScreenNotice_->setTextFormat(Qt::PlainText);
    // Lets a double click on the notice reach the picture below, which leaves full screen.
    fullScreenNotice_->setAttribute(Qt::WA_TransparentForMouseEvents);
    fullScreenNotice_->hide();

    // The handlers below hold a guarded pointer, so a signal that arrives after the controller has
    // gone does nothing.
    QPointer<StationController> station(controller_);
    CameraMonitor* monitor = viewport_->monitor();
    connect(monitor, &CameraMonitor::doubleClicked, this, [station] {
        if (station) station->toggleCameraPipLarge();
    });
    connect(monitor, &CameraMonitor::slideBadgeClicked, this, [station] {
        if (station) station->pickSlides();
    });
    connect(monitor, &CameraMonitor::insertBadgeClicked, this, [this, station] {
        if (!station) return;
        // What the badge stands for is read from the record at the click, since the same badge
        // serves a shared window and an inserted video.
        if (monitorBadges(controller_->record()).insertIsWindow) {
            station->shareWindow();
        } else {
            station->pickVideo();
        }
    });
    connect(viewport_->toast(), &MessageToast::dismissed, this, [station] {
        if (station) station->dismissMessage();
    });
    connect(viewport_->rxPortSwitch(), &RxPortSwitch::chosen, this, [station](int port) {
        // The port is set on the board the record names at the moment of the choice. If the board
        // has gone by then, the choice is dropped.
        if (!station || !station->record().dvbDevice) return;
        spawn(station->setRxPort(*station->record().dvbDevice, port), "receive port");
    });

    // The status strip of the side-by-side and stacked arrangements.
    strip_ = new QWidget(content_);
    strip_->setObjectName(QStringLiteral("status-strip"));
    strip_->setMaximumWidth(960);
    strip_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stripLayout = new QVBoxLayout(strip_);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    receiveRow_ = new StatusSlotGroup(strip_);
    receiveRow_->setObjectName(QStringLiteral("receive-row"));
    transmitRow_ = new StatusSlotGroup(strip_);
    transmitRow_->setObjectName(QStringLiteral("transmit-row"));
    alerts_ = new AlertsLine(strip_);
    stripLayout->addWidget(receiveRow_);
    stripLayout->addWidget(transmitRow_, 0, Qt::AlignHCenter);
    stripLayout->addWidget(alerts_);

    // The slots of the portrait arrangement.
    portraitReceive_ = new StatusSlotGroup(content_);
    portraitReceive_->setObjectName(QStringLiteral("portrait-receive"));
    portraitReceive_->setForm(StatusSlotGroup::Form::grid, 8);
    portraitDetails_ = new StatusSlotGroup(content_);
    portraitDetails_->setObjectName(QStringLiteral("portrait-details"));
    portraitDetails_->setForm(StatusSlotGroup::Form::grid, 8);
    portraitTransmit_ = new StatusSlot(content_);
    portraitTransmit_->setMaximumWidth(170);
    portraitTransmit_->setProperty("portrait", true);
    portraitAlerts_ = new QLabel(content_);
    portraitAlerts_->setObjectName(QStringLiteral("portrait-alerts"));
    portraitAlerts_->setTextFormat(Qt::PlainText);
    portraitAlerts_->setWordWrap(true);
    portraitAlerts_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette orange = portraitAlerts_->palette();
    orange.setColor(QPalette::WindowText, stationOrange);
    portraitAlerts_->setPalette(orange);
    // Room for three lines and two spare pixels, so a long alert cannot keep pushing the controls
    // below it further down.
    portraitAlerts_->setMaximumHeight(portraitAlerts_->fontMetrics().lineSpacing() * 3 + 2);

    // The media controls, in the bar's order.
    speaker_ = new SpeakerButton({}, content_);
    speaker_->setFixedSize(buttonEdge, buttonEdge);
    speaker_->setAutoRaise(false);
    mediaRow_.push_back(speaker_);
    mediaRow_.push_back(mediaButton(QStringLiteral("camera-toggle")));
    mediaRow_.push_back(mediaButton(QStringLiteral("camera-choose")));
    microphone_ = new MicrophoneButton({}, content_);
    microphone_->setFixedSize(buttonEdge, buttonEdge);
    microphone_->setAutoRaise(false);
    mediaRow_.push_back(microphone_);
    for (const char* key : {"slides-button", "video-button", "window-share-button", "record-button", "capture-button",
                            "video-text-button"}) {
        mediaRow_.push_back(mediaButton(QString::fromLatin1(key)));
    }
    // mediaButton() makes every button checkable. The flag is cleared for all of them here and set
    // again for the three that show a lasting state, so a plain action button does not stay
    // pressed after a click. The task manager and settings buttons are made later and set their
    // own flag.
    for (const auto& [key, button] : buttons_) button->setCheckable(false);
    for (const char* key : {"window-share-button", "record-button", "video-text-button"}) {
        buttons_.at(QString::fromLatin1(key))->setCheckable(true);
    }

    // Looks the button up with at(), so a key that has no button throws while the screen is being
    // built instead of leaving a dead control. The buttons must therefore be made before this is
    // used.
    auto act = [this](const char* key, std::function<void()> action) {
        QToolButton* button = buttons_.at(QString::fromLatin1(key));
        connect(button, &QToolButton::clicked, this, [this, button, action] {
            // The checked look is the station's to say: the next sync puts it back.
            if (button->isCheckable()) button->setChecked(!button->isChecked());
            action();
        });
    };
    act("camera-toggle", [this] { spawn(controller_->toggleCamera(), "camera toggle"); });
    act("camera-choose", [this] { spawn(controller_->switchCamera(), "camera choice"); });
    act("slides-button", [this] { controller_->pickSlides(); });
    act("video-button", [this] { controller_->pickVideo(); });
    act("window-share-button", [this] { controller_->shareWindow(); });
    act("record-button", [this] { controller_->toggleRecording(); });
    act("capture-button", [this] { controller_->captureSignal(); });
    act("video-text-button", [this] { spawn(controller_->editVideoText(), "text on video"); });

    channelHost_ = new QWidget(content_);
    channelHost_->setObjectName(QStringLiteral("channel-slot"));
    auto* channelLayout = new QHBoxLayout(channelHost_);
    channelLayout->setContentsMargins(0, 0, 0, 0);
    channelLayout->addWidget(new DvbChannelSelector(*controller_, channelHost_));
    // Starts hidden; syncButtons() shows it once the record has DVB mode and a board.
    channelHost_->hide();

    taskManager_ = mediaButton(QStringLiteral("task-manager-button"));
    taskManager_->setCheckable(true);
    taskManager_->setIcon(glyphIcon(Glyph::radar));
    connect(taskManager_, &QToolButton::clicked, this, [this] {
        if (const auto& board = controller_->record().dvbDevice) controller_->openBoardTaskManager(*board);
        // The click has flipped the checked look, and the record may not have changed at all.
        // Syncing here sets the button back to what taskManagerOpen() says.
        sync();
    });
    settings_ = mediaButton(QStringLiteral("settings-button"));
    settings_->setCheckable(false);
    settings_->setToolTip(QStringLiteral("Station settings"));
    settings_->setIcon(glyphIcon(Glyph::settings));
    connect(settings_, &QToolButton::clicked, this, [this] { spawn(controller_->editSettings(), "edit settings"); });

    // A slot of fixed size around the control. setPttEdge() changes the slot and the circle
    // together, which lets each arrangement place the slot as one ordinary widget.
    pttHost_ = new QWidget(content_);
    pttHost_->setObjectName(QStringLiteral("ptt-slot"));
    auto* pttLayout = new QVBoxLayout(pttHost_);
    pttLayout->setContentsMargins(0, 0, 0, 0);
    // The circle fills the slot; its glow is drawn around the slot, over its neighbours, and takes no clicks.
    ptt_ = new PttControl(*controller_, 96, pttHost_, 0);
    pttLayout->addWidget(ptt_, 0, Qt::AlignCenter);
    pttHost_->setGraphicsEffect(new PttGlowEffect(ptt_->button(), PttButton::defaultGlowMargin, pttHost_));
    // Space and Enter key the station while its window is active: the screen's focus is the control's, from
    // the first show on, and a click on the picture (which takes no keys itself) gives it back.
    setFocusProxy(ptt_);
    viewport_->setFocusPolicy(Qt::ClickFocus);
    viewport_->setFocusProxy(ptt_);
    setFocus(Qt::OtherFocusReason);

    connection_ = new ConnectionStatus(content_);
    version_ = smallFaint(content_, QStringLiteral("release-version"));
    version_->setText(releaseVersionText(QStringLiteral(TELVOR_VERSION), QStringLiteral(TELVOR_BUILD_NUMBER)));
}

// The width the content can really use. The layout mode, the picture height, the panel's limit and
// the monitor's rules are based on it, so a very wide window does not stretch them.
int StationScreen::availableWidth() const { return std::min(width(), maxStationContentWidth); }

void StationScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The arrangement is settled before the overlays are placed, so that they are raised over the
    // result.
    updateMode();
    placeOverlays();
}

LastTransmissionPanel* StationScreen::lastTransmissionPanel() const { return txPanel_.data(); }

// Called on every resize and at each scale step, so an unchanged edge returns early. Equal minimum
// and maximum sizes are what setFixedSize() leaves behind, which is how the present edge is
// recognised.
void StationScreen::setPttEdge(int edge) {
    if (pttHost_->minimumSize() == QSize(edge, edge) && pttHost_->maximumSize() == QSize(edge, edge)) return;
    pttHost_->setFixedSize(edge, edge);
    ptt_->setDiameter(edge);
}

// Applies one factor to sizes that are all given at scale 1, never to sizes already scaled, so
// repeated calls do not add up. At 0.85 a button edge of 40 becomes 34 and an icon of 22 becomes
// 19. The parts that belong to the side panel are skipped while its layout pointers are null, as
// in the other arrangements.
void StationScreen::setSideScale(double scale) {
    sideScale_ = scale;
    const auto scaled = [scale](double value) { return static_cast<int>(std::round(value * scale)); };
    header_->setScale(scale);
    receiveRow_->setScale(scale);
    transmitRow_->setScale(scale);
    alerts_->setScale(scale);
    connection_->setScale(scale);
    // The font is replaced only when its size differs, which spares the label a new measurement on
    // calls that change nothing.
    if (version_->font().pointSizeF() != 7.5 * scale) {
        QFont small = version_->font();
        small.setPointSizeF(7.5 * scale);
        version_->setFont(small);
    }
    const int edge = scaled(buttonEdge);
    speaker_->setFixedSize(edge, edge);
    speaker_->setIconSize(QSize(scaled(24), scaled(24)));
    microphone_->setFixedSize(edge, edge);
    microphone_->setIconSize(QSize(scaled(24), scaled(24)));
    for (const auto& [key, button] : buttons_) {
        button->setFixedSize(edge, edge);
        button->setIconSize(QSize(scaled(22), scaled(22)));
    }
    if (auto* channels = channelHost_->findChild<DvbChannelButtons*>()) {
        channels->setScale(scale);
        // The slot keeps the buttons' room while they are hidden, so its size is theirs, set here.
        channelHost_->setFixedSize(channels->wholeSize());
    }
    if (QLayout* stripLayout = strip_->layout()) {
        // Only the side panel's strip follows the scale; the stacked one keeps its 8 pixels.
        stripLayout->setSpacing(mode_ == StationLayoutMode::sideBySide ? scaled(6) : 8);
    }
    if (sideControls_) {
        sideControls_->setSpacings(scaled(8), scaled(8));
        sideControls_->setRowWidth(scaled(sidePanelWidth));
    }
    if (side_) {
        side_->setSpacing(scaled(8));
        sideLower_->setSpacing(scaled(8));
        // Type does not scale quite evenly: the readings measured at this scale may need a pixel or two more.
        const int whole = std::max(receiveRow_->wholeWidth(), transmitRow_->wholeWidth());
        // For a panel width of 300 at scale 0.9 this starts at 270. If the readings measure 274 at
        // that scale and the scaled cap is 450, the column becomes 274. Beyond the cap the
        // readings get no more room.
        int width = std::max(scaled(sideWidth_), std::min(whole, scaled(sideCap_)));
        // The channel buttons' line may be wider than the slots: the slots are as wide as the column it makes,
        // whether the buttons show or only keep their room.
        if (!channelHost_->isHidden() || channelHost_->sizePolicy().retainSizeWhenHidden())
            width = std::max(width, channelHost_->minimumWidth());
        // Strip and header get the same fixed width, so their edges line up. arrange() has to lift
        // these limits again for the stacked and portrait arrangements.
        strip_->setFixedWidth(width);
        header_->setFixedWidth(width);
        setPttEdge(scaled(96));
    }
}

namespace {
// Forgets what a layout and every layout inside it hold of their items' sizes. QLayout::invalidate() forgets its
// own only, and the nested ones follow at the next activation, after the event loop: a measure at a new scale
// in the same turn would otherwise see a nested row's height at the scale before.
void invalidateNested(QLayoutItem* item) {
    item->invalidate();
    // An item that holds a widget or a space has no layout, which ends the recursion.
    if (QLayout* layout = item->layout()) {
        for (int i = 0; i < layout->count(); ++i) invalidateNested(layout->itemAt(i));
    }
}
}  // namespace

// Works in two steps: first the panel's width at full size, then the scale at which its height
// fits the room. It applies to the side-by-side arrangement only, and fitting_ keeps a resize
// caused by the changes below from starting a second fit inside the first.
void StationScreen::fitSidePanel() {
    if (mode_ != StationLayoutMode::sideBySide || !side_ || fullScreen_ || fitting_) return;
    fitting_ = true;
    // The width the widest reading needs at full size, within the panel's bounds; a few pixels less than
    // before keep the width, so a reading whose figures change does not move the video's edge.
    const int row = std::max(0, availableWidth() - 24 - 12);
    // Never below sidePanelWidth, which also keeps the lower bound of the clamp below from
    // exceeding its upper one.
    sideCap_ = std::max(sidePanelWidth, row * 2 / 5);
    const int widest = std::max(receiveRow_->wholeWidth(), transmitRow_->wholeWidth());
    // The readings are measured at the present scale, so dividing by it gives their width at full
    // size: 270 at 0.9 stands for 300. Rounding up keeps the last pixel.
    const int wanted = std::clamp(static_cast<int>(std::ceil(widest / sideScale_)), sidePanelWidth, sideCap_);
    // A wider reading is followed at once, a narrower one only when it saves at least
    // sidePanelGiveBack pixels.
    if (wanted > sideWidth_ || wanted <= sideWidth_ - sidePanelGiveBack) sideWidth_ = wanted;
    // When a narrower window lowers the cap by less than that amount, the line above keeps the old
    // width, so the cap is enforced here.
    sideWidth_ = std::min(sideWidth_, sideCap_);

    // The scale that makes the panel as high as the room: the layout is measured at the scale it has and the
    // scale corrected, until it fits with less than a hundredth to spare.
    const int room = std::max(1, scroll_->viewport()->height() - 24);
    double scale = sideScale_;
    // Height does not follow the scale exactly, because text and rounding do not and the control
    // row may wrap differently. The estimate is therefore repeated, and six passes are the limit
    // should it not settle.
    for (int pass = 0; pass < 6; ++pass) {
        setSideScale(scale);
        invalidateNested(side_);
        const int width = static_cast<int>(std::round(sideWidth_ * scale));
        // The control row wraps, so the panel's height depends on its width; the plain size hint
        // is used only when the layout has no such dependence.
        const int needed = side_->hasHeightForWidth() ? side_->heightForWidth(width) : side_->sizeHint().height();
        if (needed <= 0) break;
        // A proportional estimate: 800 pixels needed in a room of 600 at scale 1 gives 0.75, held
        // between smallestSideScale and full size.
        const double fitting = std::clamp(scale * room / needed, smallestSideScale, 1.0);
        if (needed > room && scale > smallestSideScale) {
            // Goes down by at least 0.005 each time, so a pass that is still too high by a pixel
            // makes progress even when the estimate hardly moves. At smallestSideScale it stops,
            // even if the panel is still too high.
            scale = std::max(smallestSideScale, std::min(fitting, scale - 0.005));
        } else if (fitting > scale + 0.01) {
            scale = fitting;
        } else {
            break;
        }
    }
    // If the last pass has just chosen a new scale, the loop ends before applying it. After a
    // break the two are equal and nothing is left to do.
    if (scale != sideScale_) setSideScale(scale);
    fitting_ = false;
}

// These widgets are in no layout, so they are moved by hand after a resize and whenever one of
// them appears. The raising order decides what covers what: the notice lowest, then the last
// transmission panel, with the task manager panel on top.
void StationScreen::placeOverlays() {
    if (fullScreenNotice_->isVisible()) {
        fullScreenNotice_->adjustSize();
        fullScreenNotice_->move((width() - fullScreenNotice_->width()) / 2, 16);
        fullScreenNotice_->raise();
    }
    if (txPanel_) {
        txPanel_->adjustSize();
        txPanel_->move(width() - txPanel_->width() - 16, 16);
        txPanel_->raise();
    }
    if (panel_) panel_->raise();
}

// Only a left double click on the picture is taken, and returning true ends its handling here.
// Other events pass through unchanged.
bool StationScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == videoStack_ && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        setVideoFullScreen(!fullScreen_);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// fullScreen_ is set before the window changes, because the resize this causes runs updateMode(),
// and that must already know to leave the layout alone. On the way back the hidden widgets are
// shown and the normal arrangement is built anew.
void StationScreen::setVideoFullScreen(bool on) {
    if (on == fullScreen_) return;
    QWidget* top = window();
    fullScreen_ = on;
    leaveFullScreen_->setEnabled(on);
    if (on) {
        // Remembered so that leaving full screen returns to a maximized window instead of a normal
        // one.
        wasMaximized_ = top->isMaximized();
        // The video area alone fills the content; the other widgets are hidden, not moved, and come back as
        // they were.
        delete content_->layout();
        // These three pointed into the layout just deleted. setSideScale() and fitSidePanel() test
        // them for null, so they must not keep the old addresses.
        side_ = nullptr;
        sideLower_ = nullptr;
        sideControls_ = nullptr;
        auto* alone = new QVBoxLayout(content_);
        alone->setContentsMargins(0, 0, 0, 0);
        alone->addWidget(viewport_);
        // The portrait arrangement fixes the picture's height; both limits are lifted so that it
        // can fill the screen.
        viewport_->setMinimumHeight(0);
        viewport_->setMaximumHeight(QWIDGETSIZE_MAX);
        content_->setMinimumHeight(0);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        hideAllButVideo();
        top->showFullScreen();
        sync();
        return;
    }
    for (const QPointer<QWidget>& widget : hiddenForFullScreen_) {
        if (widget) widget->show();
    }
    hiddenForFullScreen_.clear();
    if (wasMaximized_) {
        top->showMaximized();
    } else {
        top->showNormal();
    }
    // Forces updateMode() to build a layout even when the mode is the same as before, since the
    // content still has the one made for the picture alone.
    arranged_ = false;
    updateMode();
    // The control was hidden with the rest, and the focus went on to the next widget: back to the control, so
    // Space and Enter key the station again.
    setFocus(Qt::OtherFocusReason);
}

// Runs on entering full screen and after every sync in it, as a sync can show widgets again. Only
// widgets not already hidden are noted, so those that were hidden before stay so on the way back,
// and the search keeps a widget from being listed twice.
void StationScreen::hideAllButVideo() {
    for (QWidget* child : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child == viewport_ || child->isHidden()) continue;
        child->hide();
        const QPointer<QWidget> hidden(child);
        if (std::find(hiddenForFullScreen_.begin(), hiddenForFullScreen_.end(), hidden) == hiddenForFullScreen_.end())
            hiddenForFullScreen_.push_back(hidden);
    }
}

// Picks the mode from the usable size, but rebuilds the layout only when the mode changes or none
// has been arranged yet. The margins, the portrait sizes and the side panel's fit depend on the
// exact size, so they are worked out on each call.
void StationScreen::updateMode() {
    if (fullScreen_) return;
    const QSize available(availableWidth(), height());
    const StationLayoutMode mode = stationLayoutMode(available);
    if (!arranged_ || mode != mode_) {
        arrange(mode);
        sync();
    }
    // A window wider than the content keeps the content in its middle.
    const int side = std::max(0, (width() - maxStationContentWidth) / 2);
    if (QLayout* layout = content_->layout()) {
        const QMargins m = layout->contentsMargins();
        if (m.left() != side + 12) layout->setContentsMargins(side + 12, m.top(), side + 12, m.bottom());
    }
    if (mode_ == StationLayoutMode::portrait) {
        // The picture keeps 16 to 9 within the margins: 400 available pixels leave 376 for the
        // width, which gives a height of 211 in whole numbers.
        const int videoWidth = std::max(0, availableWidth() - 24);
        viewport_->setFixedHeight(videoWidth * 9 / 16);
        const int edge = portraitPttEdge(height());
        setPttEdge(edge);
    }
    // In a lower window the content keeps this height and the scroll area scrolls it, instead of
    // squeezing the picture and the controls.
    if (mode_ == StationLayoutMode::stacked) content_->setMinimumHeight(sideBySideBelowHeight);
    fitSidePanel();
}

// Rebuilds the layouts for one mode and leaves the readings to sync(), which updateMode() runs
// right after. mode_ is set first because setSideScale() already reads it.
void StationScreen::arrange(StationLayoutMode mode) {
    mode_ = mode;
    arranged_ = true;
    // Only the layouts go; every widget stays a child of the content and keeps its state.
    delete content_->layout();
    side_ = nullptr;
    sideLower_ = nullptr;
    sideControls_ = nullptr;
    // Brings fonts, buttons and spacings back to full size, as the stacked and portrait
    // arrangements are not scaled to fit.
    setSideScale(1);
    // Also undoes the fixed height the portrait arrangement gives the picture.
    viewport_->setMinimumHeight(90);
    viewport_->setMaximumHeight(QWIDGETSIZE_MAX);
    content_->setMinimumHeight(0);

    const bool portrait = mode == StationLayoutMode::portrait;
    // The strip and the portrait slots show the same readings in two forms, so only one set may be
    // visible. The portrait ones are merely hidden here; sync() decides which of them to show.
    strip_->setVisible(!portrait);
    for (QWidget* w :
         std::initializer_list<QWidget*>{portraitReceive_, portraitDetails_, portraitTransmit_, portraitAlerts_}) {
        if (!portrait) w->hide();
    }

    // The channel buttons have a line of their own below the push-to-talk control, so the board's coming and
    // going moves nothing the operator may be reaching for: the control row stays as it is, and in DVB mode the
    // line keeps its room while the buttons are hidden (syncButtons).
    auto addControls = [this](QLayout* row) {
        for (QWidget* w : mediaRow_) row->addWidget(w);
        row->addWidget(taskManager_);
    };
    auto footer = [this](bool withConnection) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        if (withConnection) row->addWidget(connection_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addWidget(version_, 0, Qt::AlignVCenter);
        return row;
    };

    if (mode == StationLayoutMode::sideBySide) {
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Sets the compact form early, so that the panel is measured with it. The callsign and the
        // transmit state come from the record in the sync that follows.
        header_->set(header_->callsignLabel()->toolTip(), false, StationHeader::Form::compact);
        // One slot a row: side by side in the panel, six slots would leave each too narrow to read.
        receiveRow_->setForm(StatusSlotGroup::Form::column, 6);
        transmitRow_->setForm(StatusSlotGroup::Form::column, 6);
        auto* row = new QHBoxLayout(content_);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        // Only the picture has a stretch factor, so spare width goes to it and not to the panel.
        row->addWidget(viewport_, 1);
        auto* side = new QVBoxLayout;
        side->setSpacing(8);
        side->addWidget(header_);
        side->addWidget(strip_);
        auto* controls = new FlowLayout(nullptr, 8, 8);
        // Made without a parent: it becomes part of the lower column when it is added there.
        controls->setCentred(true);
        addControls(controls);
        controls->addWidget(settings_);
        // The controls, the push-to-talk control and the channel buttons as in the narrowest panel, at its
        // right edge: a panel grown for a longer reading moves none of them and wraps no row differently.
        auto* lower = new QVBoxLayout;
        lower->setSpacing(8);
        lower->addLayout(controls);
        setPttEdge(96);
        lower->addWidget(pttHost_, 0, Qt::AlignHCenter);
        lower->addWidget(channelHost_, 0, Qt::AlignHCenter);
        side->addLayout(lower);
        side->setAlignment(lower, Qt::AlignRight);
        side->addStretch(1);
        side->addLayout(footer(true));
        row->addLayout(side);
        side_ = side;
        sideLower_ = lower;
        sideControls_ = controls;
        sideWidth_ = sidePanelWidth;
        // Scale 1 was already set above, but without a side layout. Repeating it now gives the
        // strip and header their fixed width and the new layouts their spacing.
        setSideScale(1);
        connection_->show();
    } else if (mode == StationLayoutMode::stacked) {
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Lifts the fixed widths that the side panel put on the strip and the header.
        strip_->setMinimumWidth(0);
        strip_->setMaximumWidth(960);
        header_->setMinimumWidth(0);
        header_->setMaximumWidth(QWIDGETSIZE_MAX);
        receiveRow_->setForm(StatusSlotGroup::Form::row, 8);
        transmitRow_->setForm(StatusSlotGroup::Form::row, 8);
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(10);
        column->addWidget(header_);
        column->addWidget(viewport_, 1);
        // The strip grows to 960 and stays in the middle beyond.
        auto* stripRow = new QHBoxLayout;
        // With stretches of 1, 100 and 1 the strip takes nearly all the width until it reaches its
        // maximum; the outer two then share the rest evenly.
        stripRow->addStretch(1);
        stripRow->addWidget(strip_, 100);
        stripRow->addStretch(1);
        column->addLayout(stripRow);
        auto* controls = new FlowLayout(nullptr, 12, 12);
        controls->setCentred(true);
        addControls(controls);
        setPttEdge(100);
        controls->addWidget(pttHost_);
        controls->addWidget(settings_);
        column->addLayout(controls);
        column->addWidget(channelHost_, 0, Qt::AlignHCenter);
        column->addLayout(footer(true));
        content_->setMinimumHeight(sideBySideBelowHeight);
        connection_->show();
    } else {
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The header may still have the fixed width of the side panel; without this it could not
        // fill the portrait width.
        header_->setMinimumWidth(0);
        header_->setMaximumWidth(QWIDGETSIZE_MAX);
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(10);
        column->addWidget(header_);
        column->addWidget(viewport_);
        column->addWidget(portraitReceive_);
        column->addWidget(portraitDetails_);
        column->addWidget(portraitAlerts_);
        auto* controls = new FlowLayout(nullptr, 8, 8);
        controls->setCentred(true);
        addControls(controls);
        column->addLayout(controls);
        // The transmit slot and the settings side both have a stretch of 1, which shares out the
        // spare width on either side and keeps the push-to-talk control near the middle.
        auto* bottom = new QHBoxLayout;
        bottom->addWidget(portraitTransmit_, 1, Qt::AlignLeft | Qt::AlignVCenter);
        bottom->addWidget(pttHost_, 0, Qt::AlignCenter);
        auto* right = new QHBoxLayout;
        right->addStretch(1);
        right->addWidget(settings_);
        bottom->addLayout(right, 1);
        column->addLayout(bottom);
        column->addWidget(channelHost_, 0, Qt::AlignHCenter);
        column->addLayout(footer(false));
        // Takes up the height that is left, so the rows stay together at the top instead of
        // spreading out.
        column->addStretch(1);
        connection_->hide();
    }
}

// Brings every widget in line with the record and can be run at any time, as it depends on the
// record, the options, the mode and the clock, not on what changed. The flags are worked out once
// and passed on, so all parts agree. syncing_ turns away a sync set off by one of the setters
// below.
void StationScreen::sync() {
    if (syncing_) return;
    syncing_ = true;
    const StationRecord& r = controller_->record();
    const ScreenFlags flags = screenFlags(r, controller_->options().noReceive);
    const StationHeader::Form form = mode_ == StationLayoutMode::sideBySide ? StationHeader::Form::compact
                                     : mode_ == StationLayoutMode::portrait ? StationHeader::Form::portrait
                                                                            : StationHeader::Form::wide;
    header_->set(QString::fromStdString(r.settings.callsign), flags.transmissionActive, form);

    const std::vector<StatusSlotSpec> receive = receiveSlots(r);
    const StatusSlotSpec transmit = transmitSlot(r, flags);
    const std::vector<StatusSlotSpec> details = transmitDetails(r, flags);
    const QString alerts = alertsText(r, flags);
    if (mode_ == StationLayoutMode::portrait) {
        portraitReceive_->set(receive);
        portraitReceive_->setVisible(!receive.empty());
        portraitDetails_->set(details);
        portraitDetails_->setVisible(!details.empty());
        // The same contents as the strip's transmit slot, under a key of its own.
        StatusSlotSpec bottom = transmit;
        bottom.key = QStringLiteral("portrait-transmit");
        portraitTransmit_->set(bottom);
        portraitTransmit_->show();
        portraitAlerts_->setText(alerts);
        portraitAlerts_->setVisible(!alerts.isEmpty());
    } else {
        receiveRow_->set(receive);
        receiveRow_->setVisible(!receive.empty());
        // The transmit state comes first and its details follow, so the first slot keeps its place
        // as details come and go.
        std::vector<StatusSlotSpec> row{transmit};
        row.insert(row.end(), details.begin(), details.end());
        transmitRow_->set(row);
        // In the stacked arrangement a lone transmit slot is held at 280 pixels in the middle
        // instead of stretching over the whole strip. With details beside it the row fills the
        // width, and in the side panel it always does.
        const bool alone = details.empty();
        if (mode_ == StationLayoutMode::sideBySide) {
            transmitRow_->setMinimumWidth(0);
            transmitRow_->setMaximumWidth(QWIDGETSIZE_MAX);
        } else if (alone) {
            transmitRow_->setFixedWidth(280);
        } else {
            transmitRow_->setMinimumWidth(0);
            transmitRow_->setMaximumWidth(QWIDGETSIZE_MAX);
            transmitRow_->setSizePolicy(QSizePolicy::Expanding, transmitRow_->sizePolicy().verticalPolicy());
        }
        if (QLayout* stripLayout = strip_->layout()) {
            const bool centred = alone && mode_ != StationLayoutMode::sideBySide;
            // An empty alignment lets the row fill its cell; a centred one would keep it at its
            // preferred width.
            stripLayout->setAlignment(transmitRow_, centred ? Qt::AlignHCenter : Qt::Alignment());
        }
        alerts_->setText(alerts);
    }

    syncVideo(r, flags);
    syncMonitor(r, flags);
    syncButtons(r, flags);
    const TransmitState state = transmitState(r, flags.ptt);
    connection_->set(state.text, state.color);
    syncTaskManagerPanel();
    syncTxSummary(r);
    // Comes after the readings and buttons are set, since their new texts and visibility decide
    // the width and height the panel needs.
    fitSidePanel();
    // Full screen keeps the rest hidden, whatever the record says of it.
    if (fullScreen_) hideAllButVideo();
    syncFullScreenNotice(r, flags);
    syncing_ = false;
}

void StationScreen::syncFullScreenNotice(const StationRecord& r, const ScreenFlags& flags) {
    if (!fullScreen_) {
        fullScreenNotice_->hide();
        return;
    }
    const QString text = fullScreenNotice(r, flags.ptt);
    const bool air = flags.ptt.onAir();
    // Setting a style sheet makes Qt work out the label's look again, so this is done only when
    // the text, the air state or the visibility differs.
    if (fullScreenNotice_->text() != text || fullScreenNotice_->property("onAir").toBool() != air ||
        !fullScreenNotice_->isVisible()) {
        fullScreenNotice_->setText(text);
        fullScreenNotice_->setProperty("onAir", air);
        // Red while on the air, as the control is; a dark card otherwise.
        fullScreenNotice_->setStyleSheet(
            QStringLiteral("QLabel { color: white; font-weight: bold; padding: 6px 14px; border-radius: 6px;"
                           " background-color: %1; }")
                .arg(air ? QStringLiteral("rgba(145, 28, 53, 230)") : QStringLiteral("rgba(22, 35, 47, 230)")));
        fullScreenNotice_->show();
        // A new text changes the label's width, so it has to be centred again, and this works only
        // after show() because hidden notices are skipped there.
        placeOverlays();
    }
}

// New frames come far more often than other changes, so only the monitor is updated. During a full
// sync this is skipped, as that updates the monitor itself.
void StationScreen::syncFrames() {
    if (syncing_) return;
    const StationRecord& r = controller_->record();
    syncMonitor(r, screenFlags(r, controller_->options().noReceive));
}

// Chooses the page of the stack for the main picture and passes on what lies over it: badge, port
// switch, latency, toast and the monitor's placing.
void StationScreen::syncVideo(const StationRecord& r, const ScreenFlags& flags) {
    auto* stack = static_cast<QStackedLayout*>(videoStack_->layout());
    const MainPicture picture = mainPicture(r, flags);
    // The view is made once, with the screen rather than with the first picture, and never replaced: its player
    // has one render context, and the window the operator holds the push-to-talk control in stays the same
    // window when the operator's own picture comes back.
    if (!videoView_ && r.receivePlayer && !controller_->options().noReceive) {
        videoView_ = screenOptions_.makeVideoView(*r.receivePlayer, videoStack_);
        videoView_->setObjectName(QStringLiteral("receive-video"));
        stack->addWidget(videoView_);
    }
    // Black is the starting choice and stays when the picture should be video but no view has been
    // made yet.
    QWidget* shown = stack->widget(0);
    if (picture == MainPicture::noReceive) shown = noReceiveText_;
    if (picture == MainPicture::waiting) shown = waiting_;
    if (picture == MainPicture::video && videoView_) shown = videoView_;
    if (stack->currentWidget() != shown) stack->setCurrentWidget(shown);

    const BadgeSpec badge = receiveBadge(r, flags);
    viewport_->setBadge(badge.text, badge.color);
    viewport_->setRxPorts(rxPortSwitch(r));
    std::optional<QString> latency;
    // Without a measured latency the reading is left empty rather than shown as zero.
    if (r.rxLatencyMs) latency = QString::fromStdString(latencyReadout(*r.rxLatencyMs, r.rxBufferMs, flags.dvbMode));
    viewport_->setLatency(latency);
    viewport_->setToast(messageToast(r, flags.ptt));
    viewport_->setPipRules(availableWidth() < uprightBelowWidth, mode_ == StationLayoutMode::portrait, r.cameraPipLarge,
                           r.cameraPipCorner);
}

// Collects all that the monitor could show and leaves the choice to it, with one exception: a
// slide is offered only while no inserted video is playing. The camera frame meant for use beside
// an insert is passed only while one plays.
void StationScreen::syncMonitor(const StationRecord& r, const ScreenFlags& flags) {
    CameraPreviewInputs in;
    in.cameraOn = r.cameraOn;
    in.placeholder = monitorPlaceholder(r);
    in.cameraFrame = r.cameraFeed ? r.cameraFeed->previewFrame() : std::nullopt;
    const bool insertPlays = r.media && r.media->videoPlaying();
    if (r.media && !r.media->slides().empty() && !insertPlays) {
        const auto& slides = r.media->slides();
        // Keeps the index inside the list if the list has become shorter: slide 5 of 3 becomes
        // index 2. The test for an empty list above keeps the upper bound from being negative.
        const int index = std::clamp(r.media->currentSlide(), 0, static_cast<int>(slides.size()) - 1);
        in.slide = slides[static_cast<std::size_t>(index)];
    }
    if (insertPlays && r.cameraFeed) in.insertCameraFrame = r.cameraFeed->cameraFrame();
    in.windowFrame = r.windowPreviewFrame;
    in.badges = monitorBadges(r);
    in.onAir = flags.transmissionActive;
    viewport_->monitor()->set(in);
}

// Each spec is matched to its widget by key. The speaker and microphone get a whole new
// configuration every time, while the plain buttons are changed property by property. A key
// without a button would throw from at().
void StationScreen::syncButtons(const StationRecord& r, const ScreenFlags& flags) {
    const std::vector<MediaButtonSpec> specs = mediaButtons(r, flags, QDateTime::currentDateTime());
    QPointer<StationController> station(controller_);
    for (const MediaButtonSpec& spec : specs) {
        if (spec.key == QLatin1String("speaker-select")) {
            SpeakerButton::Config config;
            // The list of outputs is fetched when the button asks for it, not on each sync. Like
            // the other callbacks here it may run after the controller has gone, and then answers
            // with an empty list.
            config.listOutputs = [station]() -> QCoro::Task<std::vector<QString>> {
                if (!station) co_return std::vector<QString>{};
                co_return co_await station->speakerNames();
            };
            config.current = QString::fromStdString(r.settings.speakerDevice);
            config.muted = r.speakersMuted;
            config.onSelect = [station](QString name) {
                if (station) spawn(station->selectSpeaker(name), "speaker choice");
            };
            config.onMuteChanged = [station](bool) {
                if (station) spawn(station->toggleSpeaker(), "speaker mute");
            };
            speaker_->setConfig(std::move(config));
            continue;
        }
        if (spec.key == QLatin1String("microphone-select")) {
            MicrophoneButton::Config config;
            config.listDevices = [] { return microphoneDevices(); };
            config.current = QString::fromStdString(r.settings.audioDevice);
            config.onSelect = [station](QString id) {
                if (station) spawn(station->chooseMicrophone(id), "microphone choice");
            };
            config.muted = r.micMuted;
            config.onMuteChanged = [station](bool muted) {
                if (station) spawn(station->toggleMicrophone(muted), "microphone mute");
            };
            if (flags.transmissionActive) {
                config.note = QStringLiteral("Transmitting: the new microphone is used\nfrom the next transmission.");
            }
            config.enabled = spec.enabled;
            microphone_->setConfig(std::move(config));
            continue;
        }
        QToolButton* button = buttons_.at(spec.key);
        // Setting the checked state below would otherwise send out toggled, as though the operator
        // had changed it.
        const QSignalBlocker block(button);
        // A short text that sums up the icon, such as "7/0/4294901760" for glyph 7, not crossed,
        // in opaque red. The icon is drawn again only when this text changes, which matters
        // because a sync can come at every refresh tick.
        const QString look = QStringLiteral("%1/%2/%3").arg(int(spec.glyph)).arg(spec.crossed).arg(spec.color.rgba());
        if (button->property("look").toString() != look) {
            button->setProperty("look", look);
            button->setIcon(buttonIcon(spec));
        }
        const QString tip = plainToolTip(spec.tooltip);
        if (button->toolTip() != tip) button->setToolTip(tip);
        button->setEnabled(spec.enabled);
        if (button->isCheckable()) button->setChecked(spec.checked);
        button->setVisible(spec.visible);
    }

    // The channel buttons only in DVB mode with a board, their room kept in DVB mode without one; the task
    // manager's button in DVB mode.
    QSizePolicy channelPolicy = channelHost_->sizePolicy();
    // A size policy is set only when it differs, since setting one makes the surrounding layout
    // measure again.
    if (channelPolicy.retainSizeWhenHidden() != flags.dvbMode) {
        channelPolicy.setRetainSizeWhenHidden(flags.dvbMode);
        channelHost_->setSizePolicy(channelPolicy);
    }
    channelHost_->setVisible(flags.dvbMode && r.dvbDevice.has_value());
    const QSignalBlocker blockTaskManager(taskManager_);
    taskManager_->setVisible(flags.dvbMode);
    // Visible but disabled in DVB mode without a board, so the row does not shift when the board
    // comes or goes.
    taskManager_->setEnabled(r.dvbDevice.has_value() && !r.shuttingDown);
    const bool open = controller_->taskManagerOpen();
    taskManager_->setChecked(open);
    taskManager_->setToolTip(open ? QStringLiteral("Close Board Task Manager") : QStringLiteral("Board Task Manager"));
    // Not while a settings round still runs its steps after the dialog: a second round would overlap it.
    settings_->setEnabled(!flags.busy && !r.shuttingDown && !r.editingSettings);
}

void StationScreen::syncTxSummary(const StationRecord& r) {
    // One panel per record: a new record gets a new panel with a fresh display time.
    if (!r.txSummary) {
        delete txPanel_.data();
        return;
    }
    // A panel already showing this record is left alone, so that repeated syncs do not start its
    // display time again.
    if (txPanel_ && txPanel_->session() == *r.txSummary) return;
    delete txPanel_.data();
    QPointer<StationScreen> self(this);
    // The panel and its callback hold their own copy, because the record may be replaced while the
    // panel is still up.
    const DvbTxSession shown = *r.txSummary;
    txPanel_ = new LastTransmissionPanel(
        shown,
        [self, shown] {
            // Only this panel's own record is cleared: a newer one may have replaced it meanwhile.
            if (!self || !self->controller_->record().txSummary || *self->controller_->record().txSummary != shown)
                return;
            self->controller_->closeTxSummary();
        },
        LastTransmissionPanel::defaultDisplayTime, this);
    txPanel_->setObjectName(QStringLiteral("last-transmission-panel"));
    txPanel_->show();
    // The panel is in no layout, so it has to be placed and raised as soon as it exists.
    placeOverlays();
}

// The panel belongs to one board: it shows only while the record asks for it and the board it
// names is the present one, compared by uuid. If the board leaves or another takes its place, the
// panel is deleted.
void StationScreen::syncTaskManagerPanel() {
    const StationRecord& r = controller_->record();
    const bool shown =
        r.taskManagerPanelDevice && r.dvbDevice && r.taskManagerPanelDevice->uuid() == r.dvbDevice->uuid();
    if (!shown) {
        delete panel_.data();
        panelUuid_.clear();
        return;
    }
    // The same board keeps its panel, so an open panel is not rebuilt at every sync.
    if (panel_ && panelUuid_ == r.taskManagerPanelDevice->uuid()) return;
    delete panel_.data();
    const DvbDevice device = *r.taskManagerPanelDevice;
    panelUuid_ = device.uuid();
    // A plain pointer is enough here, because the destructor deletes the panel while the
    // controller still exists.
    StationController* station = controller_;
    // The panel calls this function to make its contents and passes in the action that moves it.
    // Closing is asked of the controller instead of done here, so the record stays the one place
    // that says whether the panel is open.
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

}  // namespace telvor
