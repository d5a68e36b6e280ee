// The station's transmit control: the round push-to-talk button, and DvbPttControl, which takes the pointer,
// Space and Enter for it (a press, and the release of that same pointer or key; focus loss and disposal
// release). PttControl joins both to the station controller: in repeater mode a press toggles a transmission
// (once, at the press: a held key or button repeats nothing, its release does nothing), in DVB mode the held
// control keys the board and its release (or a latch) ends it.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QGraphicsEffect>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace telvor {

class StationController;

// The colour of the button's glow: green off the air, red on it, at 30 %.
QColor pttGlowColor(bool onAir);
// The glow around `circle`: `color` fading out over `margin` beyond it.
void paintPttGlow(QPainter& painter, const QRectF& circle, const QColor& color, double margin);

// A circle of a fixed diameter: green off the air, red on the air, a tower or a microphone and "PTT" or
// "RETRY", or "LATCHED" inside a second ring while a short tap holds the transmission on; pressed in and
// darker while it is held down, ringed while it or the control around it has the focus. Its accessible name
// says what a press does.
class PttButton : public QAbstractButton {
    Q_OBJECT

public:
    // The glow is painted inside the button's own rectangle, `glowMargin` wide around the circle; a host that
    // draws the glow itself (beyond its layout cell) gives 0.
    static constexpr int defaultGlowMargin = 20;
    explicit PttButton(int diameter, QWidget* parent = nullptr, int glowMargin = defaultGlowMargin);

    void setDiameter(int diameter);
    int diameter() const { return diameter_; }

    void setOnAir(bool onAir);
    void setFailed(bool failed);
    void setLatched(bool latched);
    // Held down by the pointer or a key of the control around it (whatever the button's enabled state).
    void setHeld(bool held);
    bool onAir() const { return onAir_; }
    bool latched() const { return latched_; }
    bool held() const { return held_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;

private:
    // Repaints a PttGlowEffect of an ancestor whole.
    void updateGlow();

    int diameter_;
    int glowMargin_;
    bool onAir_ = false;
    bool failed_ = false;
    bool latched_ = false;
    bool held_ = false;
};

// The glow of a PttButton for a widget that holds it in its middle with no margin of its own (a slot the
// circle fills): the button's colour, dimmed as the button is, fading out over `margin` around the circle. It is
// drawn beyond the widget, over its neighbours, and takes no clicks; the button repaints it whenever its look
// changes.
class PttGlowEffect : public QGraphicsEffect {
    Q_OBJECT

public:
    PttGlowEffect(PttButton* button, double margin, QObject* parent = nullptr);
    QRectF boundingRectFor(const QRectF& rect) const override;

protected:
    void draw(QPainter* painter) override;

private:
    QPointer<PttButton> button_;
    double margin_;
};

// Hold-to-talk around a child widget: a pointer down, or a Space or Enter key down, presses; the up of that
// same pointer or key, a cancelled pointer, the loss of focus and the control's destruction release. Only one
// pointer or key is active at a time; key repeats are swallowed. The child takes no pointer events of its own
// and shows the press through activeChanged(). The station uses it in both modes: it keeps the keyboard focus whatever
// the control's enabled rule says, since a disabled widget would give the focus away.
//
// A held key's repeats are told apart without Qt's auto-repeat mark, which X11 gives only when the repeat's
// press has reached the application by the time its release is handled: the control asks the X server to send
// repeats as presses alone (detectable auto-repeat), a release counts only once the server no longer holds the
// key down, and a press of the key just let go at the time of its release (the server's repeat) is consumed.
class DvbPttControl : public QWidget {
    Q_OBJECT

public:
    DvbPttControl(QWidget* child, std::function<void()> onPress, std::function<void()> onRelease,
                  QWidget* parent = nullptr);
    ~DvbPttControl() override;

    void setControlEnabled(bool enabled) { enabled_ = enabled; }
    bool controlEnabled() const { return enabled_; }
    bool active() const { return pointer_.has_value() || key_.has_value(); }

Q_SIGNALS:
    // A press began or ended (active() changed).
    void activeChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    // The last release of a key that ended a hold: its X key code and server time.
    struct KeyRelease {
        quint32 keycode = 0;
        quint64 time = 0;
    };

    static bool ownKey(int key);
    static bool stillHeld(const QKeyEvent& release);
    bool repeatOfRelease(const QKeyEvent& press) const;
    void pressed();
    void release();

    QWidget* child_;
    std::function<void()> onPress_;
    std::function<void()> onRelease_;
    bool enabled_ = true;
    std::optional<Qt::MouseButton> pointer_;
    std::optional<int> key_;
    std::optional<KeyRelease> lastRelease_;
};

// The transmit control the screen places: the button inside the control that takes its input, synced from the
// controller. The focus given to it is the input control's in both modes.
class PttControl : public QWidget {
    Q_OBJECT

public:
    PttControl(StationController& station, int diameter, QWidget* parent = nullptr,
               int glowMargin = PttButton::defaultGlowMargin);

    void sync();
    void setDiameter(int diameter);
    PttButton* button() const { return button_; }
    DvbPttControl* holdControl() const { return hold_; }

private:
    QPointer<StationController> station_;
    PttButton* button_;
    DvbPttControl* hold_;
};

}  // namespace telvor
