// "Callsign on video": corner, size and colour of the callsign burnt into the transmitted picture. Edits
// the draft's CallsignStyle in place; the overlay card sees it only after Save.
#pragma once

#include "core/appearance.h"

#include <QWidget>

#include <functional>

class QComboBox;

namespace telvor {

class CallsignStyleSection : public QWidget {
    Q_OBJECT
public:
    CallsignStyleSection(CallsignStyle& style, std::function<void()> onChanged, QWidget* parent = nullptr);

    // Shows the style's values; the dropdowns are disabled unless `enabled`.
    void sync(bool enabled);

private:
    CallsignStyle& style_;
    std::function<void()> onChanged_;
    QComboBox* corner_ = nullptr;
    QComboBox* size_ = nullptr;
    QComboBox* color_ = nullptr;
};

}  // namespace telvor
