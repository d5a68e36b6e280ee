// Where the DVB board panel (connection, discovery, pairing, receive and transmit parameters) meets the
// settings dialog. The dialog owns the draft and the save; the panel edits the draft through the context,
// asks for a resync after every change, and is placed in DVB mode directly below "Radio source".
#pragma once

#include "core/async.h"
#include "core/settings.h"
#include "settings_dialog/settings_dialog_state.h"
#include "settings_dialog/text_field_row.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace telvor {

class DvbClient;

// What the dialog lends its board panel.
class SettingsDialogContext {
public:
    virtual ~SettingsDialogContext() = default;

    // The draft; change it, then call changed().
    virtual SettingsDialogState& state() = 0;
    // The shared settings as stored (read only: the stored board host and uuid).
    virtual const StationSettings& settings() const = 0;
    // The dialog's own board client (no pairing-lost hook); closed by the dialog when it closes.
    virtual DvbClient& dvbClient() = 0;
    // Resyncs the whole dialog from the draft.
    virtual void changed() = 0;
    // Open while the dialog is open; take it before a wait and check it after.
    virtual LifetimeWatch watch() const = 0;
    // The dialog's single-line text field on a text of the draft: disabled while saving, "Use a single
    // line." for a line break, then the extra validator; validated on Save while it is shown.
    virtual TextFieldRow* field(const QString& label, QString SettingsDialogState::*text,
                                TextFieldOptions options = {}) = 0;
    // Parent for sub-dialogs.
    virtual QWidget* dialogWidget() = 0;
};

class BoardPanel {
public:
    virtual ~BoardPanel() = default;
    // The panel's widget; the dialog shows it in DVB mode only.
    virtual QWidget* widget() = 0;
    // Copies the draft into the panel's controls (under signal blockers).
    virtual void sync() = 0;
    // The dialog has opened: the Intel profile probe, and the connection to the stored board host when
    // one is stored (without waiting).
    virtual void opened() = 0;
};

// The station's board panel; its widget is parented to the dialog by the caller.
std::unique_ptr<BoardPanel> makeBoardPanel(SettingsDialogContext& context);

}  // namespace telvor
