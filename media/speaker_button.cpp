#include "media/speaker_button.h"

#include <algorithm>
#include <utility>

namespace telvor {

std::optional<QString> matchSpeaker(const QString& wanted, const std::vector<QString>& names) {
    const QString key = wanted.trimmed().toLower();
    if (key.isEmpty()) return std::nullopt;
    std::optional<QString> fallback;
    for (const QString& name : names) {
        const QString n = name.trimmed().toLower();
        if (n == key) return name;
        if (!fallback && !n.isEmpty() && (n.contains(key) || key.contains(n))) fallback = name;
    }
    return fallback;
}

SpeakerButton::SpeakerButton(Config config, QWidget* parent)
    : DeviceMenuButton(QStringLiteral("speaker-select"), parent), config_(std::move(config)) {
    sync();
}

void SpeakerButton::setConfig(Config config) {
    config_ = std::move(config);
    sync();
}

void SpeakerButton::sync() {
    const QString tip = config_.muted
                            ? QStringLiteral("Speakers muted")
                            : QStringLiteral("Speaker: ") +
                                  (config_.current.isEmpty() ? QStringLiteral("System default") : config_.current);
    setLook(Glyph::speaker, config_.muted, tip);
}

QCoro::Task<> SpeakerButton::open() {
    const LifetimeWatch live = lifetime_.watch();
    const Config config = config_;
    auto listing = listOrEmpty(config.listOutputs);
    const std::vector<QString> names = co_await std::move(listing);
    if (!live.exists() || !canPresent()) co_return;

    const bool missing =
        !config.current.isEmpty() && std::find(names.begin(), names.end(), config.current) == names.end();
    auto* menu = new QMenu(this);
    menu->setObjectName("speaker-menu");
    addValueEntry(menu, QStringLiteral("System default"), QString(), config.current.isEmpty());
    for (const QString& name : names) {
        addValueEntry(menu, menuEntryText(name, menu->fontMetrics()), name, name == config.current);
    }
    if (missing) {
        addValueEntry(menu, menuEntryText(config.current + QStringLiteral(" (not connected)"), menu->fontMetrics()),
                      config.current, true);
    }
    menu->addSeparator();
    addValueEntry(menu, QStringLiteral("Mute speakers"), muteMenuValue(), config.muted);

    auto presenting = present(menu);
    const std::optional<QString> chosen = co_await std::move(presenting);
    if (!live.exists()) co_return;
    applyMenuChoice(chosen, config.current, config.muted, config.onSelect, config.onMuteChanged);
}

}  // namespace telvor
