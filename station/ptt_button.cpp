#include "station/ptt_button.h"

#include "core/async.h"
#include "media/publisher.h"
#include "station/station_controller.h"
#include "widgets/glyph_icon.h"

#include <QFocusEvent>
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

}  // namespace

QColor pttGlowColor(bool onAir) {
    QColor color = onAir ? onLight : offLight;
    color.setAlphaF(0.3);
    return color;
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
}

void PttButton::setOnAir(bool onAir) {
    const QString name = onAir ? QStringLiteral("Stop transmission") : QStringLiteral("Start transmission");
    const QString label = failed_ ? QStringLiteral("RETRY") : QStringLiteral("PTT");
    // Every sync of the screen sets both: an unchanged button is not repainted (its glow is a blur of all of it).
    if (onAir == onAir_ && name == accessibleName() && label == text()) return;
    onAir_ = onAir;
    setAccessibleName(name);
    setText(label);
    update();
}

void PttButton::setFailed(bool failed) {
    if (failed == failed_) return;
    failed_ = failed;
    setOnAir(onAir_);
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
    const QRectF circle(glow, glow, diameter_, diameter_);
    const QColor light = onAir_ ? onLight : offLight;
    const QColor dark = onAir_ ? onDark : offDark;
    const double opacity = isEnabled() ? 1.0 : 0.38;
    p.setOpacity(opacity);

    // The glow: the colour at 30 % fading out over the margin around the circle.
    if (glow > 0) {
        QRadialGradient halo(circle.center(), diameter_ / 2.0 + glow);
        QColor haloColor = light;
        haloColor.setAlphaF(0.3);
        QColor clear = light;
        clear.setAlphaF(0.0);
        const double inner = (diameter_ / 2.0) / (diameter_ / 2.0 + glow);
        halo.setColorAt(0, haloColor);
        halo.setColorAt(inner, haloColor);
        halo.setColorAt(1, clear);
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(circle.adjusted(-glow, -glow, glow, glow));
    }

    QRadialGradient fill(circle.center() - QPointF(diameter_ * 0.15, diameter_ * 0.15), diameter_ * 0.75);
    fill.setColorAt(0, light);
    fill.setColorAt(1, dark);
    p.setBrush(fill);
    QColor border(255, 255, 255);
    border.setAlphaF(0.3);
    p.setPen(QPen(border, 3));
    p.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));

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
    if (hasFocus()) {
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
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child_);
}

DvbPttControl::~DvbPttControl() {
    // Disposing the control ends a transmission that it holds.
    release();
}

bool DvbPttControl::ownKey(int key) { return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter; }

void DvbPttControl::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!enabled_ || active()) return;
    pointer_ = event->button();
    setFocus(Qt::MouseFocusReason);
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
    if (event->isAutoRepeat() || !enabled_ || active()) return;
    key_ = event->key();
    if (onPress_) onPress_();
}

void DvbPttControl::keyReleaseEvent(QKeyEvent* event) {
    if (!ownKey(event->key())) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat()) return;
    if (key_ && *key_ == event->key()) release();
}

void DvbPttControl::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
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
    if (onRelease_) onRelease_();
}

// ---- joined to the controller -------------------------------------------------------------------------------

PttControl::PttControl(StationController& station, int diameter, QWidget* parent, int glowMargin)
    : QWidget(parent), station_(&station) {
    setObjectName(QStringLiteral("ptt-control"));
    button_ = new PttButton(diameter, nullptr, glowMargin);
    QPointer<StationController> self(&station);
    hold_ = new DvbPttControl(
        button_,
        [self] {
            if (self) self->pressDvbPtt();
        },
        [self] {
            if (self) self->dvbPttUp();
        },
        this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(hold_);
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
    // In DVB mode the button only shows; the hold control around it takes the pointer, Space and Enter.
    button_->setAttribute(Qt::WA_TransparentForMouseEvents, dvb);
    button_->setFocusPolicy(dvb ? Qt::NoFocus : Qt::StrongFocus);
    hold_->setFocusPolicy(dvb ? Qt::StrongFocus : Qt::NoFocus);
    const bool enabled = dvb ? s.dvbPttControlEnabled() : s.pttButtonEnabled();
    hold_->setControlEnabled(dvb && enabled);
    button_->setEnabled(enabled);
}

}  // namespace telvor
