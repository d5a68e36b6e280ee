/*
 * Builds one labelled line edit over a QString member of the shared dialog state and keeps the two
 * in step. Typing stores the text in the state, then runs the row's own edit hook, then the
 * dialog's change callback; sync() carries the state back to the widgets. Validation reads the
 * stored text, not the widget's, and runs when validate() is called, so typing or syncing leaves
 * an earlier message standing.
 */
#include "settings_dialog/text_field_row.h"

#include "services/dialog_wait.h"
#include "widgets/glyph_icon.h"
#include "widgets/notice_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {
namespace {

// Lowercases the label and turns a run of other characters into one hyphen, with none at either
// end: "Stream key (RTMP)" gives "stream-key-rtmp". A label without letters or digits gives an
// empty key.
QString keyFromLabel(const QString& label) {
    QString key;
    for (const QChar c : label.toLower()) {
        if (c.isLetterOrNumber()) {
            key += c;
        } else if (!key.isEmpty() && !key.endsWith('-')) {
            key += '-';
        }
    }
    while (key.endsWith('-')) key.chop(1);
    return key;
}

}  // namespace

TextFieldRow::TextFieldRow(const QString& label, SettingsDialogState& state, QString SettingsDialogState::*text,
                           TextFieldOptions options, std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent), state_(state), text_(text), options_(std::move(options)), onChanged_(std::move(onChanged)) {
    const QString key = options_.fieldKey.isEmpty() ? keyFromLabel(label) : options_.fieldKey;
    setObjectName(key + "-row");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(2);
    auto* caption = new QLabel(label, this);
    caption->setObjectName(key + "-label");
    column->addWidget(caption);
    auto* line = new QHBoxLayout;
    edit_ = new QLineEdit(this);
    edit_->setObjectName(key);
    line->addWidget(edit_, 1);
    if (options_.secret) {
        edit_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        // The eye says what a press does: "Show" (an eye) while the key is hidden, "Hide" (the eye crossed
        // out) while it is shown.
        eye_ = new QToolButton(this);
        eye_->setObjectName(key + "-visibility");
        eye_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // A press changes the shared state alone; echo mode, icon and wording follow when sync()
        // next runs.
        connect(eye_, &QToolButton::clicked, this, [this] {
            state_.keyVisible = !state_.keyVisible;
            onChanged_();
        });
        line->addWidget(eye_);
    } else if (options_.suffix) {
        options_.suffix->setParent(this);
        line->addWidget(options_.suffix);
    }
    column->addLayout(line);
    message_ = plainLabel(QString(), key + "-error", this);
    setFailureLook(message_, true);
    message_->hide();
    column->addWidget(message_);
    if (options_.neededToTransmit) {
        needed_ = new NoticeLine(Glyph::warning, warningColor(), key + "-needed", this);
        column->addWidget(needed_);
    }
    // textEdited comes from the operator's typing and not from setText(), so sync() cannot loop
    // back into here. The state is written first because both callbacks may read it.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& value) {
        state_.*text_ = value;
        if (options_.onEdited) options_.onEdited();
        onChanged_();
    });
    sync();
}

void TextFieldRow::sync() {
    const QSignalBlocker block(edit_);
    // setText() would also drop the undo history, so a text that already matches is left alone.
    if (edit_->text() != state_.*text_) edit_->setText(state_.*text_);
    edit_->setEnabled(!state_.saving);
    if (needed_) {
        const bool needed = state_.markNeeded && (state_.*text_).trimmed().isEmpty();
        needed_->setText(needed ? QStringLiteral("Needed to transmit.") : QString());
    }
    if (eye_) {
        edit_->setEchoMode(state_.keyVisible ? QLineEdit::Normal : QLineEdit::Password);
        // The property remembers which icon is set. It is unset at first and so differs from both
        // true and false, which makes the first sync() set an icon.
        if (eye_->property("keyVisible") != QVariant(state_.keyVisible)) {
            eye_->setProperty("keyVisible", state_.keyVisible);
            eye_->setIcon(glyphIcon(state_.keyVisible ? Glyph::eyeOff : Glyph::eye));
        }
        eye_->setText(state_.keyVisible ? QStringLiteral("Hide") : QStringLiteral("Show"));
        eye_->setToolTip(state_.keyVisible ? QStringLiteral("Hide stream key") : QStringLiteral("Show stream key"));
        // The eye stays usable during a save, while the field itself is disabled.
        eye_->setEnabled(true);
    }
}

bool TextFieldRow::validate() {
    const QString& value = state_.*text_;
    std::optional<QString> message;
    // A line break is refused before the validator runs, so the validator sees single-line text.
    if (value.contains('\n') || value.contains('\r')) {
        message = QStringLiteral("Use a single line.");
    } else if (options_.validator) {
        message = options_.validator(value);
    }
    message_->setText(message.value_or(QString()));
    message_->setVisible(message.has_value());
    return !message;
}

}  // namespace telvor
