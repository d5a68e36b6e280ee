// The speaker control of the station's media row: an icon button whose menu, built from the media player's
// audio outputs listed at that moment, chooses where the received sound plays or mutes it; and the match of
// a stored speaker name against the names the player reports.
#pragma once

#include "media/device_menu_button.h"

#include <QMenu>
#include <QString>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace telvor {

// The listed name that is the stored speaker `wanted`: an exact match (trimmed, ignoring case) anywhere
// in the list, else the first name that contains it or is contained in it; none for a blank name.
std::optional<QString> matchSpeaker(const QString& wanted, const std::vector<QString>& names);

struct SpeakerButtonOptions {
    // The names of the audio outputs (the media player's device descriptions).
    std::function<QCoro::Task<std::vector<QString>>()> listOutputs;
    // The chosen speaker name, "" for the system default.
    QString current;
    bool muted = false;
    std::function<void(QString name)> onSelect;
    std::function<void(bool muted)> onMuteChanged;
};

// Object name "speaker-select".
class SpeakerButton : public DeviceMenuButton {
    Q_OBJECT
public:
    using Config = SpeakerButtonOptions;

    explicit SpeakerButton(Config config = {}, QWidget* parent = nullptr);
    void setConfig(Config config);
    const Config& config() const { return config_; }

protected:
    QCoro::Task<> open() override;

private:
    void sync();

    Config config_;
};

}  // namespace telvor
