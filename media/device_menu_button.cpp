#include "media/device_menu_button.h"

#include "core/async.h"
#include "widgets/literal_text.h"

#include <QLabel>
#include <QWidgetAction>

#include <memory>

namespace telvor {

QString muteMenuValue() { return QString(QChar(0)) + QStringLiteral("mute"); }

QString menuEntryText(const QString& text, const QFontMetrics& metrics, int maxWidth) {
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    line = metrics.elidedText(line, Qt::ElideRight, maxWidth);
    return line.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QAction* addValueEntry(QMenu* menu, const QString& text, const QString& value, bool checked) {
    QAction* action = menu->addAction(text);
    action->setCheckable(true);
    action->setChecked(checked);
    action->setData(value);
    return action;
}

void addNoteEntry(QMenu* menu, const QString& note) {
    auto* label = new QLabel(note, menu);
    label->setObjectName("menu-note");
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(12, 4, 12, 4);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    QPalette orange = label->palette();
    orange.setColor(QPalette::WindowText, QColor(0xFFFFA726));
    orange.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xFFFFA726));
    label->setPalette(orange);
    auto* entry = new QWidgetAction(menu);
    entry->setDefaultWidget(label);
    entry->setEnabled(false);
    menu->addAction(entry);
}

QCoro::Task<std::optional<QString>> chooseFromMenu(QMenu* menu, QPoint globalPos) {
    SharedPromise<std::optional<QString>> choice;
    // A click hides the menu first and triggers its entry after that, in the same call: the close is
    // settled only on a later turn, by which time a chosen entry has already settled the choice.
    QObject::connect(menu, &QMenu::triggered, menu, [choice](QAction* action) mutable {
        choice.resolve(std::optional<QString>(action->data().toString()));
    });
    QObject::connect(menu, &QMenu::aboutToHide, menu,
                     [choice] { postToLoop([choice]() mutable { choice.resolve(std::nullopt); }); });
    QObject::connect(menu, &QObject::destroyed, [choice]() mutable { choice.resolve(std::nullopt); });
    menu->popup(globalPos);
    auto result = choice.result();
    std::optional<QString> chosen = co_await result;
    co_return chosen;
}

void applyMenuChoice(const std::optional<QString>& chosen, const QString& current, bool muted,
                     const std::function<void(QString)>& onSelect, const std::function<void(bool)>& onMuteChanged) {
    if (!chosen) return;
    if (*chosen == muteMenuValue()) {
        if (onMuteChanged) onMuteChanged(!muted);
    } else if (*chosen != current) {
        if (onSelect) onSelect(*chosen);
    }
}

DeviceMenuButton::DeviceMenuButton(const QString& name, QWidget* parent) : QToolButton(parent) {
    setObjectName(name);
    setAutoRaise(true);
    setIconSize(QSize(24, 24));
    connect(this, &QToolButton::clicked, this, [this] {
        if (menu_ || opening_) return;
        opening_ = true;
        spawn(runOpen(), (objectName() + QStringLiteral(" menu")).toStdString());
    });
}

QCoro::Task<> DeviceMenuButton::runOpen() {
    const LifetimeWatch live = lifetime_.watch();
    auto opening = open();
    try {
        co_await std::move(opening);
    } catch (...) {
        if (live.exists()) opening_ = false;
        throw;
    }
    if (live.exists()) opening_ = false;
}

void DeviceMenuButton::setLook(Glyph glyph, bool muted, const QString& toolTip) {
    setToolTip(plainToolTip(toolTip));
    // The screen sets the look on every change of the station, many times a second while the camera runs:
    // the icon is drawn again only when it would look different (each new icon also takes new room in the
    // pixmap cache when it is painted).
    const QColor color = muted ? mutedColor() : palette().color(QPalette::ButtonText);
    const QString look = QStringLiteral("%1/%2/%3").arg(int(glyph)).arg(muted).arg(color.rgba());
    if (look != look_) {
        look_ = look;
        setIcon(glyphIcon(glyph, color, muted));
    }
    setProperty("muted", muted);
}

QCoro::Task<std::optional<QString>> DeviceMenuButton::present(QMenu* menu) {
    const LifetimeWatch live = lifetime_.watch();
    menu_ = menu;
    auto choosing = chooseFromMenu(menu, mapToGlobal(QPoint(0, height())));
    std::optional<QString> chosen = co_await std::move(choosing);
    if (!live.exists()) co_return std::nullopt;
    menu_.clear();
    menu->deleteLater();
    co_return chosen;
}

}  // namespace telvor
