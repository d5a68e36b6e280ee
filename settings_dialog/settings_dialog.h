// "Station settings": the one place where the operator edits every station setting. The dialog borrows the
// station's shared StationSettings, edits a draft of copies, and only a successful Save stores a fresh record
// and copies it back into the shared one. Cancel, or any other close, leaves the settings and the stores as
// they were (board actions of the board panel excepted: they act on the board at once).
#pragma once

#include "core/async.h"
#include "core/station_settings.h"
#include "dvb/dvb_client.h"
#include "media/capture_input.h"
#include "services/diagnostics_report.h"
#include "services/diagnostics_upload_dialog.h"
#include "services/photo_upload_dialog.h"
#include "services/update_checker.h"
#include "services/update_prompt.h"
#include "settings_dialog/dvb_board_panel.h"
#include "settings_dialog/settings_dialog_state.h"
#include "settings_dialog/text_field_row.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <vector>

class QComboBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace telvor {

class CallsignStyleSection;
class DeviceControls;
class SpectrumSettingsSection;
class SwitchRow;

// What the station hands the dialog for one opening.
struct SettingsDialogInputs {
    StationSettings* settings = nullptr;  // borrowed; outlives the dialog and any save it started
    // The station's audio output names.
    std::function<QCoro::Task<std::vector<QString>>()> speakerNames;
    // Applies a receive volume 0..100 at once, without saving.
    std::function<void(double volume)> previewSpeakerVolume;
    // Lent to the update block; a default checker when none.
    std::optional<UpdateChecker> updateChecker;
    UpdateInstallStep installUpdate;
    // Opened by a press that lacked what its transmission needs: every such field is marked while it is empty.
    bool markNeeded = false;
};

// The services the dialog calls; each empty one takes the real one.
struct SettingsDialogOperations {
    std::function<QCoro::Task<DshowDevices>()> listDevices;  // dshowDevices (10 s)
    std::function<QCoro::Task<bool>()> nvencAvailable;       // the process-wide probes
    std::function<QCoro::Task<bool>()> amfAvailable;
    std::function<QCoro::Task<>(StationSettings)> save;  // StationSettings::save
    std::function<void(bool)> setVerboseDiagnostics;     // the publisher's switch
    std::function<QCoro::Task<CollectedDiagnostics>(StationSettings, BoardHeaders)> collectDiagnostics;
    DiagnosticsUpload diagnosticsUpload;    // the consent dialog's default when empty
    PhotoUploadDialogActions photoActions;  // the photo dialog's defaults when empty
    UpdateActions updateActions;            // the update block's defaults when empty
    DvbClientOptions dvbClientOptions;      // the dialog's own board client
    DvbBoardPanelOptions dvbPanel;          // discovery, RTL-SDR listing, pairing client

    SettingsDialogOperations withDefaults() const;
};

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(SettingsDialogInputs inputs, SettingsDialogOperations operations = {}, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // The draft as the controls show it.
    const SettingsDialogState& draft() const { return state_; }
    // The dialog is still open (not finished).
    bool isOpen() const { return !lifetime_.isClosed(); }
    // The DVB board panel (shown in DVB mode).
    DvbBoardPanel* boardPanel() const { return boardPanel_; }
    // The help dialog while it is shown.
    QDialog* helpDialog() const { return help_; }

    void done(int result) override;
    // Cancel, Escape and the window's close button: refused while a save runs.
    void reject() override;

protected:
    // Return never saves from a text field: the field itself pairs, connects or does nothing.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // One single-line text field on a text of the draft, validated on Save while it is shown.
    TextFieldRow* field(const QString& label, QString SettingsDialogState::*text, TextFieldOptions options = {});

    void build();
    void sync();
    void opened();
    bool validateForm();

    void save();
    void saveSucceeded();
    void saveFailed(std::exception_ptr failure);
    void showHelp();
    QCoro::Task<> discoverDevices();
    QCoro::Task<> loadSpeakers();
    QCoro::Task<> probeEncoders();
    QCoro::Task<> sendDiagnostics();
    QCoro::Task<> uploadPhoto();
    void revealStreamKey();
    // Scrolls to what refused the save: with `field` the first refused field, which takes the focus, else the
    // error line.
    void revealRefusal(bool field);

    // Runs a save to its end whether or not the dialog still exists, and copies into the shared settings on
    // success.
    static QCoro::Task<> persist(StationSettings fresh, std::map<std::string, std::string> refusedPairings,
                                 StationSettings* shared, SettingsDialogOperations operations,
                                 QPointer<SettingsDialog> dialog, LifetimeWatch live);

    Lifetime lifetime_;
    SettingsDialogInputs inputs_;
    SettingsDialogOperations operations_;
    SettingsDialogState state_;
    DvbClient* dvbClient_ = nullptr;  // closed and deleted after the dialog closes
    DvbBoardPanel* boardPanel_ = nullptr;
    std::vector<QPointer<TextFieldRow>> fields_;

    QScrollArea* scroll_ = nullptr;
    TextFieldRow* callsignField_ = nullptr;
    TextFieldRow* keyField_ = nullptr;
    QComboBox* radioSource_ = nullptr;
    DeviceControls* devices_ = nullptr;
    QWidget* qualityRow_ = nullptr;
    QComboBox* quality_ = nullptr;
    QLabel* qualityHint_ = nullptr;
    SwitchRow* repeaterLowLatency_ = nullptr;
    SwitchRow* cw_ = nullptr;
    QToolButton* wpmMinus_ = nullptr;
    QLabel* wpm_ = nullptr;
    QToolButton* wpmPlus_ = nullptr;
    SwitchRow* latencyTools_ = nullptr;
    CallsignStyleSection* callsignStyle_ = nullptr;
    SpectrumSettingsSection* spectrum_ = nullptr;
    QPushButton* helpButton_ = nullptr;
    SwitchRow* verbose_ = nullptr;
    QPushButton* sendDiagnostics_ = nullptr;
    QPushButton* uploadPhoto_ = nullptr;
    QLabel* errorLine_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QPointer<QDialog> help_;
    bool syncing_ = false;
};

}  // namespace telvor
