// What the microphone and speaker buttons share: the icon button that opens one menu at a time, the menu's
// checkable entries that carry a value, the mute entry, a note line, and one wait for the operator's
// choice without a nested event loop.
#pragma once

#include "core/async.h"
#include "widgets/glyph_icon.h"

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace telvor {

// The value of both menus' mute entry: no device id or output name can be equal to it.
QString muteMenuValue();

// Menu text for a name from outside: one line, cut with an ellipsis at `maxWidth` pixels, an "&" shown as
// itself rather than taken for a shortcut mark.
QString menuEntryText(const QString& text, const QFontMetrics& metrics, int maxWidth = 360);

// Adds a checkable entry with its value (in the action's data).
QAction* addValueEntry(QMenu* menu, const QString& text, const QString& value, bool checked);
// Adds a disabled line in small orange text.
void addNoteEntry(QMenu* menu, const QString& note);

// Shows `menu` with its top-left corner at `globalPos` and completes with the value of the entry chosen,
// or none when the menu closed without a choice. The menu is not deleted here.
QCoro::Task<std::optional<QString>> chooseFromMenu(QMenu* menu, QPoint globalPos);

// What both menus do with the operator's choice: the mute value flips the mute state, any other value
// that differs from `current` is chosen; the current entry and no choice do nothing.
void applyMenuChoice(const std::optional<QString>& chosen, const QString& current, bool muted,
                     const std::function<void(QString)>& onSelect, const std::function<void(bool)>& onMuteChanged);

// A listing for a menu; a missing function or any failure gives an empty list.
template <typename T>
QCoro::Task<std::vector<T>> listOrEmpty(std::function<QCoro::Task<std::vector<T>>()> list) {
    std::vector<T> items;
    try {
        if (list) {
            auto listing = list();
            items = co_await std::move(listing);
        }
    } catch (...) {
        items.clear();
    }
    co_return items;
}

// The icon button of a device control: each press builds its menu from a listing made at that moment
// (open()), one menu at a time.
class DeviceMenuButton : public QToolButton {
    Q_OBJECT
public:
    // The menu while it is open, else nullptr.
    QMenu* openMenu() const { return menu_; }

protected:
    DeviceMenuButton(const QString& name, QWidget* parent);
    virtual QCoro::Task<> open() = 0;

    // The icon (crossed out in amber when muted), the tooltip and the "muted" property.
    void setLook(Glyph glyph, bool muted, const QString& toolTip);
    // After the listing: the button is still on screen and shows no other menu.
    bool canPresent() const { return isVisible() && !menu_; }
    // Shows `menu` just below the button from its left edge, waits for the choice and frees the menu;
    // none when the menu closed without one or the button went away.
    QCoro::Task<std::optional<QString>> present(QMenu* menu);

    // Watched across their waits by the coroutines of the button and of its kinds.
    Lifetime lifetime_;

private:
    QCoro::Task<> runOpen();

    QPointer<QMenu> menu_;
    bool opening_ = false;
    QString look_;  // what the icon shows: glyph, muted, colour
};

}  // namespace telvor
