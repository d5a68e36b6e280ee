#include "station/ptt_button.h"

#include "core/async.h"
#include "media/publisher.h"
#include "platform/x11_keyboard.h"
#include "station/station_controller.h"
#include "station/station_screen_model.h"
#include "widgets/literal_text.h"
#include "widgets/glyph_icon.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace telvor {

namespace {

const QColor offLight(0xFF49DCB1);
const QColor offDark(0xFF13634C);
const QColor onLight(0xFFFF5252);
const QColor onDark(0xFF911C35);
// A disabled button and its glow.
constexpr double disabledOpacity = 0.38;

// A press of the key just let go within this much server time of its release is the server's repeat: its
// press carries the release's time, and no operator presses a key again so soon.
constexpr quint64 repeatGapMs = 30;

// The application's own connection to the X server; none on other platforms.
xcb_connection_t* applicationX11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Once for the application's connection: the server sends it a held key's repeats as presses alone.
void useDetectableKeyRepeat() {
    static xcb_connection_t* done = nullptr;
    xcb_connection_t* connection = applicationX11Connection();
    if (!connection || connection == done) return;
    done = connection;
    x11::setDetectableKeyRepeat(connection);
}

}  // namespace

QColor pttGlowColor(bool onAir) {
    QColor color = onAir ? onLight : offLight;
    color.setAlphaF(0.3);
    return color;
}

void paintPttGlow(QPainter& painter, const QRectF& circle, const QColor& color, double margin) {
    const double radius = circle.width() / 2.0;
    if (margin <= 0 || radius <= 0) return;
    QRadialGradient halo(circle.center(), radius + margin);
    QColor clear = color;
    clear.setAlphaF(0.0);
    halo.setColorAt(0, color);
    halo.setColorAt(radius / (radius + margin), color);
    halo.setColorAt(1, clear);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(circle.center(), radius + margin, radius + margin);
    painter.restore();
}

// ---- the glow around a slot ------------------------------------------------------------------------------

PttGlowEffect::PttGlowEffect(PttButton* button, double margin, QObject* parent)
    : QGraphicsEffect(parent), button_(button), margin_(margin) {}

QRectF PttGlowEffect::boundingRectFor(const QRectF& rect) const {
    return rect.adjusted(-margin_, -margin_, margin_, margin_);
}

void PttGlowEffect::draw(QPainter* painter) {
    if (button_) {
        // The button's circle, in the middle of the widget the effect is set on.
        const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
        const double d = button_->diameter();
        const QRectF circle(source.center() - QPointF(d / 2, d / 2), QSizeF(d, d));
        QColor color = pttGlowColor(button_->onAir());
        if (!button_->isEnabled()) color.setAlphaF(color.alphaF() * disabledOpacity);
        paintPttGlow(*painter, circle, color, margin_);
    }
    drawSource(painter);
}

// ---- the button ----------------------------------------------------------------------------------------------

PttButton::PttButton(int diameter, QWidget* parent, int glowMargin)
    : QAbstractButton(parent), diameter_(diameter), glowMargin_(std::max(0, glowMargin)) {
    setObjectName(QStringLiteral("ptt-button"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    setOnAir(false);
}

QSize PttButton::sizeHint() const { return QSize(diameter_ + 2 * glowMargin_, diameter_ + 2 * glowMargin_); }

void PttButton::setDiameter(int diameter) {
    if (diameter == diameter_) return;
    diameter_ = diameter;
    setFixedSize(sizeHint());
    update();
    updateGlow();
}

void PttButton::setOnAir(bool onAir) {
    const QString name = onAir ? QStringLiteral("Stop transmission") : QStringLiteral("Start transmission");
    const QString label = failed_    ? QStringLiteral("RETRY")
                          : latched_ ? QStringLiteral("LATCHED")
                                     : QStringLiteral("PTT");
    // Every sync of the screen sets both: an unchanged button is not repainted (its glow is a blur of all of it).
    if (onAir == onAir_ && name == accessibleName() && label == text()) return;
    onAir_ = onAir;
    setAccessibleName(name);
    setText(label);
    update();
    updateGlow();
}

void PttButton::setFailed(bool failed) {
    if (failed == failed_) return;
    failed_ = failed;
    setOnAir(onAir_);
}

void PttButton::setLatched(bool latched) {
    if (latched == latched_) return;
    latched_ = latched;
    setOnAir(onAir_);
    update();
}

void PttButton::setHeld(bool held) {
    if (held == held_) return;
    held_ = held;
    update();
    updateGlow();
}

void PttButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) updateGlow();
}

void PttButton::updateGlow() {
    // Qt repaints an ancestor's effect only where the button itself changed: the rest of a glow drawn
    // beyond the button would keep its old look.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* glow = qobject_cast<PttGlowEffect*>(w->graphicsEffect())) {
            glow->update();
            return;
        }
    }
}

bool PttButton::hitButton(const QPoint& pos) const {
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = pos - centre;
    return d.x() * d.x() + d.y() * d.y() <= diameter_ * diameter_ / 4.0;
}

void PttButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int glow = glowMargin_;
    // Held down: pressed in, and darker, as long as the pointer or key holds it.
    const bool down = held_;
    const QColor light = down ? (onAir_ ? onLight : offLight).darker(140) : (onAir_ ? onLight : offLight);
    const QColor dark = down ? (onAir_ ? onDark : offDark).darker(140) : (onAir_ ? onDark : offDark);
    const double opacity = isEnabled() ? 1.0 : disabledOpacity;
    p.setOpacity(opacity);

    if (glow > 0) paintPttGlow(p, QRectF(glow, glow, diameter_, diameter_), pttGlowColor(onAir_), glow);
    const double pressIn = down ? std::max(2.0, diameter_ * 0.04) : 0.0;
    const QRectF circle = QRectF(glow, glow, diameter_, diameter_).adjusted(pressIn, pressIn, -pressIn, -pressIn);

    QRadialGradient fill(circle.center() - QPointF(diameter_ * 0.15, diameter_ * 0.15), diameter_ * 0.75);
    fill.setColorAt(0, light);
    fill.setColorAt(1, dark);
    p.setBrush(fill);
    QColor border(255, 255, 255);
    border.setAlphaF(0.3);
    p.setPen(QPen(border, 3));
    p.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));
    if (latched_) {
        // Held on by a tap: a second, solid ring inside the border.
        const double inset = std::max(5.0, diameter_ * 0.07);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, std::max(2.0, diameter_ / 40.0)));
        p.drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    }

    // Icon above the label, both white.
    const int iconSize = std::max(16, diameter_ / 3);
    const QPixmap icon =
        glyphPixmap(onAir_ ? Glyph::microphone : Glyph::tower, Qt::white, iconSize, false, devicePixelRatioF());
    const QPointF iconAt(circle.center().x() - iconSize / 2.0, circle.center().y() - iconSize * 0.85);
    p.drawPixmap(iconAt, icon);
    QFont font = this->font();
    font.setBold(true);
    font.setPixelSize(std::max(10, diameter_ / 7));
    p.setFont(font);
    p.setPen(Qt::white);
    const QRectF label(circle.left(), circle.center().y() + iconSize * 0.25, circle.width(), font.pixelSize() * 1.4);
    p.drawText(label, Qt::AlignHCenter | Qt::AlignTop, text());
    // The keys reach the button through the control around it, whose focus this ring shows.
    const QWidget* holder = parentWidget();
    if (hasFocus() || (holder && holder->hasFocus())) {
        p.setOpacity(opacity);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 2, Qt::DotLine));
        // Outside the circle where the margin has room, else just inside its border.
        const double ring = glow >= 6 ? 4 : -5;
        p.drawEllipse(circle.adjusted(-ring, -ring, ring, ring));
    }
}

// ---- hold to talk ---------------------------------------------------------------------------------------------

DvbPttControl::DvbPttControl(QWidget* child, std::function<void()> onPress, std::function<void()> onRelease,
                             QWidget* parent)
    : QWidget(parent), child_(child), onPress_(std::move(onPress)), onRelease_(std::move(onRelease)) {
    setObjectName(QStringLiteral("dvb-ptt-control"));
    setFocusPolicy(Qt::StrongFocus);
    useDetectableKeyRepeat();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child_);
}

DvbPttControl::~DvbPttControl() {
    // Disposing the control ends a transmission that it holds.
    release();
}

bool DvbPttControl::ownKey(int key) { return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter; }

bool DvbPttControl::stillHeld(const QKeyEvent& release) {
    // Only a key of the X server has a key code; the server knows whether it is still down.
    const quint32 keycode = release.nativeScanCode();
    if (keycode == 0 || keycode > 255) return false;
    return x11::keyDown(applicationX11Connection(), static_cast<std::uint8_t>(keycode)).value_or(false);
}

bool DvbPttControl::repeatOfRelease(const QKeyEvent& press) const {
    if (!lastRelease_ || press.nativeScanCode() == 0 || press.nativeScanCode() != lastRelease_->keycode) return false;
    // Server time is 32 bits wide and wraps.
    const quint32 gap = static_cast<quint32>(press.timestamp()) - static_cast<quint32>(lastRelease_->time);
    return gap <= repeatGapMs;
}

void DvbPttControl::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!enabled_ || active()) return;
    pointer_ = event->button();
    setFocus(Qt::MouseFocusReason);
    pressed();
}

void DvbPttControl::pressed() {
    Q_EMIT activeChanged();
    if (onPress_) onPress_();
}

void DvbPttControl::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (pointer_ && *pointer_ == event->button()) release();
}

void DvbPttControl::keyPressEvent(QKeyEvent* event) {
    if (!ownKey(event->key())) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat() || repeatOfRelease(*event) || !enabled_ || active()) return;
    key_ = event->key();
    lastRelease_.reset();
    pressed();
}

void DvbPttControl::keyReleaseEvent(QKeyEvent* event) {
    if (!ownKey(event->key())) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat() || !key_ || *key_ != event->key()) return;
    // The release of a repeat that Qt did not mark: the key is still down.
    if (stillHeld(*event)) return;
    lastRelease_ = KeyRelease{event->nativeScanCode(), event->timestamp()};
    release();
}

void DvbPttControl::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    child_->update();  // its focus ring
}

void DvbPttControl::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    child_->update();
    release();
}

bool DvbPttControl::event(QEvent* event) {
    // A pointer grab taken away (a popup, a window going) counts as a cancelled pointer.
    if (event->type() == QEvent::UngrabMouse && pointer_) release();
    // Space and Enter are the control's own even where a dialog or window would take them as shortcuts.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (ownKey(key->key())) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void DvbPttControl::release() {
    if (!active()) return;
    pointer_.reset();
    key_.reset();
    Q_EMIT activeChanged();
    if (onRelease_) onRelease_();
}

// ---- joined to the controller -------------------------------------------------------------------------------

PttControl::PttControl(StationController& station, int diameter, QWidget* parent, int glowMargin)
    : QWidget(parent), station_(&station) {
    setObjectName(QStringLiteral("ptt-control"));
    button_ = new PttButton(diameter, nullptr, glowMargin);
    QPointer<StationController> self(&station);
    // Repeater mode: a toggle that acts once, at the press of the pointer, Space or Enter; so the key that
    // started a transmission ends it with its next press, and a key held down keys nothing when let go.
    hold_ = new DvbPttControl(
        button_,
        [self] {
            if (!self) return;
            if (self->record().settings.dvbtMode) {
                self->pressDvbPtt();
            } else {
                spawn(self->togglePtt(), "push-to-talk");
            }
        },
        [self] {
            if (self && self->record().settings.dvbtMode) self->dvbPttUp();
        },
        this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(hold_);
    // The button only shows; the control around it takes the pointer and the keys, and keeps the focus while the
    // button is disabled (through a key-up, a drain, a failure).
    button_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    button_->setFocusPolicy(Qt::NoFocus);
    hold_->setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(hold_);
    connect(hold_, &DvbPttControl::activeChanged, button_, [this] { button_->setHeld(hold_->active()); });
    // An accessibility client's press of the button.
    connect(button_, &QAbstractButton::clicked, this, [this] {
        if (station_ && !station_->record().settings.dvbtMode) spawn(station_->togglePtt(), "push-to-talk");
    });
    connect(&station, &StationController::changed, this, &PttControl::sync);
    sync();
}

void PttControl::setDiameter(int diameter) {
    button_->setDiameter(diameter);
    updateGeometry();
}

void PttControl::sync() {
    if (!station_) return;
    const StationController& s = *station_;
    const bool dvb = s.record().settings.dvbtMode;
    const bool failed = s.record().ptt && s.record().ptt->state() == Connection::failed;
    button_->setOnAir(s.onAir());
    button_->setFailed(failed);
    button_->setLatched(s.record().pttLatched);
    // A control that takes no press says why, where the pointer rests on it.
    const QString blocked = pttBlockedReason(s.record(), pttView(s.record()), dvb);
    const bool enabled = blocked.isEmpty();
    hold_->setControlEnabled(enabled);
    button_->setEnabled(enabled);
    const QString tip = plainToolTip(blocked);
    if (hold_->toolTip() != tip) hold_->setToolTip(tip);
    if (button_->toolTip() != tip) button_->setToolTip(tip);
}

}  // namespace telvor
