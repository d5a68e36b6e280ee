/*
 * Builds the camera picker dialog and the microphone button, both fed by coroutines that can
 * outlive a refresh or the widget itself. In the dialog, a refresh lists the cameras, shows one
 * tile for each and then takes snapshots one after another, while a timer keeps the live picture
 * of the camera in use moving. Each resumed wait first checks that the object still exists, and
 * the dialog also compares generation numbers, before members are touched. The two sync() methods
 * turn the stored state into what is on screen, so state is changed first and sync() called after.
 * The microphone button remembers device descriptions across listings and works from a copy of its
 * configuration while a menu is pending.
 */
#include "media/device_picker.h"

#include "core/async.h"
#include "core/errors.h"
#include "media/device_menu_button.h"
#include "widgets/glyph_icon.h"
#include "widgets/spinner.h"
#include "widgets/literal_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace telvor {

namespace {

constexpr int outlineWidth = 3;
constexpr int outlineRadius = 12;

QLabel* centredText(const QString& text, const QString& name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Keeps a label's one line inside its width, cut with an ellipsis.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        // The text is a device label from outside, so markup in it must show as plain characters.
        setTextFormat(Qt::PlainText);
        setMinimumWidth(1);
        // The layout ignores the text's width here. Otherwise a long label would widen its tile,
        // and each shortened text set in resizeEvent() would change the size hint that the layout
        // works from.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(plainToolTip(full_));
        setText(full_);
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cuts from full_ and not from the text on show, so that a label made wider again gets its
        // lost letters back.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
    }

private:
    QString full_;
};

}  // namespace

namespace detail {

// ---- the picture area -----------------------------------------------------------------------------

CameraTilePicture::CameraTilePicture(QWidget* parent) : QWidget(parent) {
    setObjectName("camera-tile-picture");
    // Clicks on the picture, the spinner or the lines of text go to the tile, which is the one
    // that handles them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_ = new Spinner(this, 28);
    auto* none = centredText(QStringLiteral("No preview\n(busy or unavailable)"), "camera-tile-no-preview", this);
    QPalette light = none->palette();
    light.setColor(QPalette::WindowText, QColor(0xB0, 0xB0, 0xB0));
    none->setPalette(light);
    none->hide();
}

// Settles which of three states is on show. Bytes that decode give the picture; bytes that do not
// decode give the no-preview lines only if no earlier picture is held. Without bytes, `tried`
// decides between the no-preview lines and the spinner.
void CameraTilePicture::setPicture(const std::optional<QByteArray>& jpeg, bool tried) {
    if (jpeg) {
        // The live picture is set again on each timer tick, often perhaps with the same frame;
        // equal bytes skip the decoding and the repaint.
        if (*jpeg != bytes_) {
            const QImage decoded = QImage::fromData(*jpeg, "JPEG");
            // Undecodable bytes leave the last picture on screen.
            if (!decoded.isNull()) {
                // Stored only after a successful decode, so bytes_ and image_ describe the same
                // picture.
                bytes_ = *jpeg;
                image_ = decoded;
                update();
            }
        }
        showing_ = image_.isNull() ? Showing::noPreview : Showing::picture;
    } else {
        showing_ = tried ? Showing::noPreview : Showing::waiting;
        if (!image_.isNull()) {
            image_ = QImage();
            // Cleared together with the image: if the old bytes stayed, the same JPEG arriving
            // later would count as already shown and never be decoded again.
            bytes_.clear();
            update();
        }
    }
    spinner_->setVisible(showing_ == Showing::waiting);
    // Found by the object name given in the constructor, as in resizeEvent(); a name changed in
    // one place only would make findChild() return nullptr.
    findChild<QLabel*>("camera-tile-no-preview")->setVisible(showing_ == Showing::noPreview);
}

// No layout manages these children, so they are placed by hand: the spinner at its hinted size in
// the middle, the label over the whole area with its text centred.
void CameraTilePicture::resizeEvent(QResizeEvent*) {
    const QSize hint = spinner_->sizeHint();
    spinner_->setGeometry(QRect(QPoint((width() - hint.width()) / 2, (height() - hint.height()) / 2), hint));
    findChild<QLabel*>("camera-tile-no-preview")->setGeometry(rect());
}

void CameraTilePicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (showing_ != Showing::picture || image_.isNull()) return;
    // Fits the whole picture without cropping and leaves black bars. For example, a 640x480
    // picture in a 240x200 area becomes 240x180 and is drawn 10 pixels from the top.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
}

// ---- one tile -------------------------------------------------------------------------------------

CameraTile::CameraTile(const CaptureDevice& device, bool inUse, QWidget* parent)
    : QWidget(parent), device_(device), inUse_(inUse) {
    setObjectName("camera-tile");
    setProperty("identityKey", device.id);
    setCursor(Qt::PointingHandCursor);
    auto* column = new QVBoxLayout(this);
    // Keeps the children clear of the outline, which is painted on the tile itself: 5 pixels at
    // the left, top and right, and 3 at the bottom.
    column->setContentsMargins(outlineWidth + 2, outlineWidth + 2, outlineWidth + 2, outlineWidth);
    column->setSpacing(4);
    picture_ = new CameraTilePicture(this);
    column->addWidget(picture_, 1);

    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    auto* icon = new QLabel(this);
    icon->setObjectName("camera-tile-icon");
    const QColor iconColor = inUse ? palette().color(QPalette::Highlight) : palette().color(QPalette::WindowText);
    icon->setPixmap(
        glyphPixmap(inUse ? Glyph::checkCircle : Glyph::videoCamera, iconColor, 18, false, devicePixelRatioF()));
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    label_ = new ElidedLabel(device.label, this);
    label_->setObjectName("camera-tile-label");
    texts->addWidget(label_);
    if (inUse) {
        auto* mark = new QLabel(QStringLiteral("In use"), this);
        mark->setObjectName("camera-tile-in-use");
        mark->setTextFormat(Qt::PlainText);
        QFont small = mark->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        mark->setFont(small);
        texts->addWidget(mark);
    }
    line->addLayout(texts, 1);
    column->addLayout(line);
}

void CameraTile::paintEvent(QPaintEvent*) {
    if (!inUse_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Highlight), outlineWidth));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the rectangle moves in by half the width, 1.5 pixels; on
    // the bare edge the outer half of the line would be clipped.
    const qreal half = outlineWidth / 2.0;
    p.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), outlineRadius, outlineRadius);
}

void CameraTile::mouseReleaseEvent(QMouseEvent* event) {
    // The choice falls on release and only inside the tile, so a press can be taken back by
    // dragging off it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT chosen(device_.id);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// ---- the grid -------------------------------------------------------------------------------------

}  // namespace detail

// ---- the dialog -----------------------------------------------------------------------------------

namespace {}  // namespace

CameraPickerDialog::CameraPickerDialog(Config config, QWidget* parent) : QDialog(parent), config_(std::move(config)) {
    setObjectName("camera-picker");
    setModal(true);
    setWindowTitle(QStringLiteral("Choose a camera"));
    auto* column = new QVBoxLayout(this);

    auto* titleRow = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Choose a camera"), this);
    title->setObjectName("camera-picker-title");
    title->setTextFormat(Qt::PlainText);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    title->setFont(big);
    titleRow->addWidget(title, 1);
    auto* refreshButton = new QToolButton(this);
    refreshButton->setObjectName("camera-picker-refresh");
    refreshButton->setToolTip(QStringLiteral("Refresh"));
    refreshButton->setIcon(glyphIcon(Glyph::refresh, palette().color(QPalette::ButtonText)));
    refreshButton->setAutoRaise(true);
    connect(refreshButton, &QToolButton::clicked, this, &CameraPickerDialog::refresh);
    titleRow->addWidget(refreshButton);
    column->addLayout(titleRow);

    body_ = new QStackedWidget(this);
    body_->setObjectName("camera-picker-body");
    body_->setFixedSize(640, 420);
    error_ = centredText(QStringLiteral("Could not list the cameras."), "camera-picker-error", body_);
    empty_ = centredText(QStringLiteral("No cameras were found."), "camera-picker-empty", body_);
    loading_ = new QWidget(body_);
    auto* loadingLayout = new QVBoxLayout(loading_);
    auto* spinner = new Spinner(loading_, 40);
    spinner->setObjectName("camera-picker-loading");
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    scroll_ = new QScrollArea(body_);
    scroll_->setObjectName("camera-picker-tiles");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area leaves the grid's size alone; the grid is laid out for the viewport width
    // instead.
    scroll_->setWidgetResizable(false);
    grid_ = new detail::CameraTileGrid();
    // The grid is made without a parent; the scroll area takes ownership of it here.
    scroll_->setWidget(grid_);
    grid_->followViewport(scroll_);
    for (QWidget* page :
         {static_cast<QWidget*>(error_), static_cast<QWidget*>(empty_), loading_, static_cast<QWidget*>(scroll_)}) {
        body_->addWidget(page);
    }
    column->addWidget(body_);

    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName("camera-picker-cancel");
    // Keeps Enter from pressing Cancel, which QDialog would otherwise do for an auto-default
    // button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(cancel);
    column->addLayout(actions);

    repaintTimer_.setInterval(250);
    connect(&repaintTimer_, &QTimer::timeout, this, &CameraPickerDialog::repaintLive);
    // No listing has been made yet, so this selects the loading page; the first showEvent() starts
    // the work.
    sync();
}

CameraPickerDialog::~CameraPickerDialog() { open_ = false; }

// The pointer holds only until a changed listing makes sync() replace the tiles.
detail::CameraTile* CameraPickerDialog::tile(const QString& id) const {
    for (auto* tile : tiles_) {
        if (tile->device().id == id) return tile;
    }
    return nullptr;
}

void CameraPickerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // opened_ is never cleared, so a later show event, such as after minimising, does not list the
    // cameras again.
    if (opened_) return;
    opened_ = true;
    // Must be true before refresh(), because stillCurrent() rejects the results of a pass while it
    // is false.
    open_ = true;
    repaintTimer_.start();
    refresh();
}

// Both accept() and reject() end here. Clearing open_ first makes a pass that is still waiting
// stop when it resumes, before it asks for another snapshot.
void CameraPickerDialog::done(int result) {
    open_ = false;
    repaintTimer_.stop();
    QDialog::done(result);
}

void CameraPickerDialog::refresh() {
    // Retires the older pass without cancelling its wait: if pass 1 is waiting for a snapshot when
    // this makes the number 2, it resumes, finds 1 is not 2 and returns without changing anything.
    const int generation = ++generation_;
    devices_.reset();
    failed_ = false;
    pictures_.clear();
    // Puts the kept pictures back after the clear, so those tiles have something to show until a
    // new snapshot arrives; the others return to the spinner.
    for (const auto& [id, jpeg] : config_.initialPictures) pictures_[id] = jpeg;
    sync();
    spawn(runRefresh(generation), "camera picker refresh");
}

QCoro::Task<> CameraPickerDialog::runRefresh(int generation) {
    const LifetimeWatch live = lifetime_.watch();
    std::vector<CaptureDevice> devices;
    try {
        if (!config_.loadDevices) throw StateError("No camera listing.");
        // The copy lives in the coroutine's frame. A coroutine made from a lambda uses the
        // captures of its function object, which must therefore last through the wait even if the
        // dialog and config_ are gone. The snapshot function is copied for the same reason.
        auto loader = config_.loadDevices;
        auto loading = loader();
        devices = co_await std::move(loading);
    } catch (...) {
        // The lifetime check comes first because stillCurrent() reads members. A failure in an
        // outdated pass is dropped, so it cannot put the error text over a newer listing.
        if (live.exists() && stillCurrent(generation)) {
            failed_ = true;
            sync();
        }
        co_return;
    }
    if (!live.exists() || !stillCurrent(generation)) co_return;
    // The loop below runs over the local list, since refresh() may reset devices_ during any of
    // its waits.
    devices_ = devices;
    sync();
    for (const CaptureDevice& device : devices) {
        // The camera in use is open already; its tile shows the live picture.
        if (device.id == config_.currentDevice) continue;
        // Stays empty when there is no snapshot function or the snapshot fails, so one bad camera
        // does not end the pass for those after it.
        std::optional<QByteArray> answer;
        if (config_.snapshot) {
            try {
                auto snapshot = config_.snapshot;
                auto taking = snapshot(device.id);
                answer = co_await std::move(taking);
            } catch (...) {
                answer.reset();
            }
        }
        if (!live.exists() || !stillCurrent(generation)) co_return;
        // A failed snapshot does not displace a picture already held, such as an initial one.
        // Without one, the empty answer is stored, which turns the spinner into the no-preview
        // lines.
        if (!answer && pictures_.count(device.id)) continue;
        pictures_[device.id] = answer;
        syncPictures();
    }
}

// The order of the tests matters: a failure also leaves devices_ unset, so testing for that first
// would show the spinner for good.
void CameraPickerDialog::sync() {
    if (failed_) {
        body_->setCurrentWidget(error_);
        return;
    }
    if (!devices_) {
        body_->setCurrentWidget(loading_);
        return;
    }
    if (devices_->empty()) {
        body_->setCurrentWidget(empty_);
        return;
    }
    // The tiles start afresh only when the list itself changed.
    std::vector<CaptureDevice> shown;
    // refresh() resets devices_ but keeps tiles_, so the tiles themselves tell what was last
    // shown. An equal list in the same order reuses the widgets; a reordered one rebuilds them.
    for (auto* tile : tiles_) shown.push_back(tile->device());
    if (shown != *devices_) {
        for (auto* tile : tiles_) tile->deleteLater();
        tiles_.clear();
        for (const auto& device : *devices_) {
            auto* tile = new detail::CameraTile(device, device.id == config_.currentDevice, grid_);
            connect(tile, &detail::CameraTile::chosen, this, [this](const QString& id) {
                // Set before accept(), so that whoever handles the end of the dialog already finds
                // the choice in chosen().
                chosen_ = id;
                accept();
            });
            tiles_.push_back(tile);
        }
        grid_->setTiles(tiles_);
        grid_->layoutFor(scroll_->viewport()->width());
    }
    body_->setCurrentWidget(scroll_);
    syncPictures();
}

void CameraPickerDialog::syncPictures() {
    for (auto* tile : tiles_) {
        const QString& id = tile->device().id;
        if (id == config_.currentDevice) {
            // Passed as tried even without a frame: no snapshot is taken of this camera, so a
            // spinner would wait for nothing.
            tile->picture()->setPicture(config_.liveFrame ? config_.liveFrame() : std::nullopt, true);
            continue;
        }
        const auto found = pictures_.find(id);
        // A missing entry means not tried yet and gives the spinner; an entry holding no bytes
        // means tried in vain and gives the no-preview lines.
        if (found == pictures_.end()) {
            tile->picture()->setPicture(std::nullopt, false);
        } else {
            tile->picture()->setPicture(found->second, true);
        }
    }
}

void CameraPickerDialog::repaintLive() {
    // There is no such tile before the first listing arrives or when the camera in use is not
    // listed; the tick then does nothing.
    if (auto* current = tile(config_.currentDevice)) {
        current->picture()->setPicture(config_.liveFrame ? config_.liveFrame() : std::nullopt, true);
    }
}

// ---- the microphone button ---------------------------------------------------------------------------

MicrophoneButton::MicrophoneButton(Config config, QWidget* parent)
    : DeviceMenuButton(QStringLiteral("microphone-select"), parent), config_(std::move(config)) {
    sync();
}

// The learned descriptions are kept, as they belong to ids and not to a configuration. A menu
// already open is unaffected, because open() works from its own copy.
void MicrophoneButton::setConfig(Config config) {
    config_ = std::move(config);
    sync();
}

void MicrophoneButton::sync() {
    QString tip = QStringLiteral("Choose microphone");
    if (config_.muted) {
        tip = QStringLiteral("Microphone muted");
    } else if (!config_.current.isEmpty()) {
        const auto known = labels_.find(config_.current);
        // With current "mic-2" and no description yet, the tip reads "Microphone: mic-2"; once a
        // listing calls it "Desk mic", it reads "Microphone: Desk mic".
        tip = QStringLiteral("Microphone: ") + (known == labels_.end() ? config_.current : known->second);
    }
    setLook(Glyph::microphone, config_.muted, tip);
    setEnabled(config_.enabled);
    if (!config_.current.isEmpty() && !labels_.count(config_.current) && config_.listDevices && !learning_) {
        // Set before the coroutine is started: it runs at once up to its first real wait and could
        // finish there and then, and a flag set afterwards would stay true and block later
        // look-ups.
        learning_ = true;
        spawn(learnCurrentLabel(), "microphone description");
    }
}

void MicrophoneButton::learn(const std::vector<CaptureDevice>& devices) {
    for (const auto& device : devices) {
        // A blank label does not overwrite a known description. Entries are not removed, so an
        // unplugged microphone keeps its name in the tooltip.
        if (!device.label.isEmpty()) labels_[device.id] = device.label;
    }
}

QCoro::Task<> MicrophoneButton::learnCurrentLabel() {
    const LifetimeWatch live = lifetime_.watch();
    auto listing = listOrEmpty(config_.listDevices);
    const std::vector<CaptureDevice> devices = co_await std::move(listing);
    if (!live.exists()) co_return;
    learn(devices);
    // A microphone that no listing names keeps its id; the next opening of the menu tries again.
    if (!labels_.count(config_.current)) labels_[config_.current] = config_.current;
    // The current id now has an entry, its own id if need be, so this call does not start another
    // listing; without that entry an unlisted microphone would be looked up over and over.
    sync();
    learning_ = false;
}

QCoro::Task<> MicrophoneButton::open() {
    const LifetimeWatch live = lifetime_.watch();
    // The configuration as it was pressed: the menu and the callbacks belong to that build.
    const Config config = config_;
    auto listing = listOrEmpty(config.listDevices);
    const std::vector<CaptureDevice> devices = co_await std::move(listing);
    if (!live.exists()) co_return;
    learn(devices);
    sync();
    // The wait may have been long enough for the button to be hidden. What the listing taught is
    // already stored and shown in the tooltip by then.
    if (!canPresent()) co_return;

    // The chosen microphone is absent from the listing. With current "c" and devices "a" and "b",
    // the menu gains a checked "c (not connected)" entry, so the present choice stays visible. A
    // failed listing arrives as an empty one and leads here too.
    const bool missing =
        !config.current.isEmpty() &&
        std::none_of(devices.begin(), devices.end(), [&](const CaptureDevice& d) { return d.id == config.current; });
    auto* menu = new QMenu(this);
    menu->setObjectName("microphone-menu");
    if (config.note) {
        addNoteEntry(menu, *config.note);
        menu->addSeparator();
    }
    if (devices.empty() && !missing) {
        menu->addAction(QStringLiteral("No microphones were found."))->setEnabled(false);
    }
    for (const auto& device : devices) {
        // The full id travels as the entry's value; the text is only for display, so shortened or
        // equal labels still choose the right device.
        addValueEntry(menu, menuEntryText(device.label, menu->fontMetrics()), device.id, device.id == config.current);
    }
    if (missing) {
        addValueEntry(menu, menuEntryText(config.current + QStringLiteral(" (not connected)"), menu->fontMetrics()),
                      config.current, true);
    }
    menu->addSeparator();
    // The check mark only displays the state. The new state is worked out from config.muted in
    // applyMenuChoice(), not from the mark.
    addValueEntry(menu, QStringLiteral("Mute microphone"), muteMenuValue(), config.muted);

    auto presenting = present(menu);
    const std::optional<QString> chosen = co_await std::move(presenting);
    if (!live.exists()) co_return;
    // The callbacks are called from the local copy, so one that leads to setConfig() replaces
    // config_ without destroying the function being run.
    applyMenuChoice(chosen, config.current, config.muted, config.onSelect, config.onMuteChanged);
}

}  // namespace telvor
