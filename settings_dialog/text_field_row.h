// One single-line text field of the settings dialog: a label, the line edit on one text of the draft, and
// the validation message under it. The line edit writes into the draft as the operator types; sync() copies
// the draft back without moving the cursor when nothing changed.
#pragma once

#include "settings_dialog/settings_dialog_state.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace telvor {

class NoticeLine;

struct TextFieldOptions {
    QString fieldKey;           // objectName of the line edit; derived from the label when empty
    bool secret = false;        // obscured unless the draft's keyVisible; an eye button toggles it
    QWidget* suffix = nullptr;  // shown after the field when not secret
    // After the line-break check: a message for an invalid text, none for a valid one.
    std::function<std::optional<QString>(const QString& text)> validator;
    // Marked "Needed to transmit." while the draft's markNeeded holds and the text is blank.
    bool neededToTransmit = false;
    // Called after the operator edited the text (the draft already holds it).
    std::function<void()> onEdited;
};

class TextFieldRow : public QWidget {
    Q_OBJECT
public:
    TextFieldRow(const QString& label, SettingsDialogState& state, QString SettingsDialogState::*text,
                 TextFieldOptions options, std::function<void()> onChanged, QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return edit_; }
    void sync();
    // Shows the message under the field; true when the text is valid.
    bool validate();

private:
    SettingsDialogState& state_;
    QString SettingsDialogState::*text_;
    TextFieldOptions options_;
    std::function<void()> onChanged_;
    QLineEdit* edit_ = nullptr;
    QLabel* message_ = nullptr;
    NoticeLine* needed_ = nullptr;
    QToolButton* eye_ = nullptr;
};

}  // namespace telvor
