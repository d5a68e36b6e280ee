/*
 * Lets the operator edit the station settings on a working copy, state_, and puts them in the
 * store only on Save. Controls write into state_ and then call sync(), which redraws the widgets
 * from it and from the board panel's own state. Work that waits, such as the device scan, the
 * encoder probes and the diagnostics, runs in coroutines that take a lifetime watch before their
 * first await and check it before touching the dialog again. A save runs through validateForm(),
 * settingsToSave() and persist(), and ends in saveSucceeded() or saveFailed(). persist() works on
 * its arguments alone, so it can finish after the dialog has gone.
 */
#include "settings_dialog/settings_dialog.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/version.h"
#include "media/camera.h"
#include "media/encoder_probes.h"
#include "media/publisher_diagnostics.h"
#include "services/dialog_wait.h"
#include "settings_dialog/callsign_style_section.h"
#include "settings_dialog/device_controls.h"
#include "settings_dialog/spectrum_settings_section.h"
#include "widgets/glyph_icon.h"
#include "widgets/literal_text.h"
#include "widgets/scroll_wheel_guard.h"
#include "widgets/station_style.h"
#include "widgets/switch_row.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace telvor {
namespace {

// In pixels. The form keeps this width, and both the scroll area's minimum width and the dialog's
// opening width (480 + 80 = 560) are derived from it.
constexpr int formWidth = 480;

QString q(const std::string& text) { return QString::fromStdString(text); }

QString failureText(const std::exception_ptr& failure) { return q(describeError(failure)); }

// An exception_ptr shows its type only when it is thrown again. The pointer must not be null,
// since rethrowing a null one is undefined; saveFailed() is reached only with a failure set.
bool isFormatError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Gives an empty string for any other type of exception, so callers ask isFormatError() first.
QString formatMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& error) {
        return q(error.message());
    } catch (...) {
        return {};
    }
}

// One entry of the repeater quality menu: the pair it sets.
struct QualityChoice {
    DvbEncoder encoder;
    Quality quality;
};

// Pairs each offered encoder with each quality, in the order of repeaterEncoders. The hardware
// encoders join once their probe has set the flag in the panel's state, so the list can grow while
// the dialog is open.
std::vector<QualityChoice> qualityChoices(const SettingsDialogState& state, const DvbPanelState& probes) {
    std::vector<QualityChoice> choices;
    for (const DvbEncoder encoder : repeaterEncoders) {
        // The encoder now chosen stays in the list even when it was not detected. Without it
        // sync() would find no entry for the current pair and the menu would show a blank.
        const bool offered = encoder == state.repeaterEncoder || encoder == DvbEncoder::software ||
                             (encoder == DvbEncoder::nvenc && probes.nvencAvailable) ||
                             (encoder == DvbEncoder::amf && probes.amfAvailable);
        if (!offered) continue;
        for (const Quality quality : Quality::values()) choices.push_back({encoder, quality});
    }
    return choices;
}

QPushButton* button(const QString& name, const QString& text, Glyph icon, QWidget* parent) {
    auto* b = new QPushButton(glyphIcon(icon), literalText(text), parent);
    b->setObjectName(name);
    return b;
}

}  // namespace

// Works on a copy and fills just the operations left empty, so a caller can replace one and keep
// the defaults for the rest.
SettingsDialogOperations SettingsDialogOperations::withDefaults() const {
    SettingsDialogOperations o = *this;
    if (!o.listDevices) o.listDevices = [] { return dshowDevices(); };
    // Inside this member function the bare name would find the std::function member of the same
    // name, hence the telvor:: prefix.
    if (!o.nvencAvailable) o.nvencAvailable = [] { return telvor::nvencAvailable(); };
    if (!o.amfAvailable) o.amfAvailable = [] { return telvor::amfAvailable(); };
    if (!o.save) {
        // The settings come in by value, so the coroutine's frame owns them while the write is
        // pending.
        o.save = [](StationSettings settings) -> QCoro::Task<> { co_await settings.save(); };
    }
    if (!o.setVerboseDiagnostics) o.setVerboseDiagnostics = [](bool on) { setVerboseDiagnosticsSetting(on); };
    if (!o.collectDiagnostics) {
        o.collectDiagnostics = [](StationSettings settings, BoardHeaders headers) {
            return telvor::collectDiagnostics(std::move(settings), std::move(headers), {});
        };
    }
    return o;
}

SettingsDialog::SettingsDialog(SettingsDialogInputs inputs, SettingsDialogOperations operations, QWidget* parent)
    : QDialog(parent), inputs_(std::move(inputs)), operations_(operations.withDefaults()) {
    // The pointer is dereferenced from here on, and persist() writes through it after a save that
    // may outlast the dialog. The settings therefore have to outlive both.
    if (!inputs_.settings) throw ArgumentError("settings", "The settings dialog needs the station settings.");
    // state_ has to be filled, and the board client made, before build(): the field rows bind to
    // state_ and the board panel takes a reference to the client.
    state_ = SettingsDialogState::from(*inputs_.settings);
    state_.markNeeded = inputs_.markNeeded;
    // Made without a parent, so it is not deleted with the dialog's children; the destructor
    // closes it and then deletes it.
    dvbClient_ = new DvbClient(operations_.dvbClientOptions);
    setObjectName("settings-dialog");
    setWindowTitle("Station settings");
    setModal(true);
    build();
    sync();
    // What runs at opening starts from the next turn of the loop, so a caller that shows the dialog right
    // after constructing it sees the scan flag set and the first answers arrive later.
    QTimer::singleShot(0, this, [this] {
        if (isOpen()) opened();
    });
}

SettingsDialog::~SettingsDialog() {
    // Closed first, so that a coroutine resumed from now on sees a dead watch and leaves the
    // members alone.
    lifetime_.close();
    if (dvbClient_) {
        DvbClient* client = dvbClient_;
        dvbClient_ = nullptr;
        // The client is passed as a parameter and not captured. Captures live in the lambda
        // object, which is gone at the end of this statement, while parameters are copied into the
        // coroutine's frame and last until close() has ended.
        spawn(
            [](DvbClient* c) -> QCoro::Task<> {
                co_await c->close();
                c->deleteLater();
            }(client),
            "settings dialog board client close");
    }
}

// accept() and reject() both end here, so this is where waiting work is cut off. The client is
// closed but not deleted, because the board panel still holds a reference to it.
void SettingsDialog::done(int result) {
    if (isOpen()) {
        lifetime_.close();
        if (help_) help_->close();
        if (dvbClient_) spawn(dvbClient_->close(), "settings dialog board client close");
    }
    QDialog::done(result);
}

// Cancel, Escape and the window's close button all lead here, so this one test holds the dialog
// open during a save.
void SettingsDialog::reject() {
    // The edits of a save that may still fail stay on screen until it has ended.
    if (state_.saving) return;
    QDialog::reject();
}

void SettingsDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the number pad carries KeypadModifier, which is masked out so that it counts as a
    // plain Enter. With Ctrl or another modifier held, the event goes on to QDialog.
    if (enter && !(event->modifiers() & ~Qt::KeypadModifier)) {
        // A focused button takes Return itself; what reaches the dialog came from a field.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Binds a text row to one string of state_ through a member pointer. The row is also put in
// fields_, which is how sync() and validateForm() reach it; a row made any other way would be
// neither redrawn nor checked.
TextFieldRow* SettingsDialog::field(const QString& label, QString SettingsDialogState::*text,
                                    TextFieldOptions options) {
    auto* row = new TextFieldRow(
        label, state_, text, std::move(options), [this] { sync(); }, this);
    fields_.emplace_back(row);
    return row;
}

// Runs once, from the constructor. It creates and connects the controls but leaves most values,
// visibility and enabled states to the sync() that follows.
void SettingsDialog::build() {
    auto* outer = new QVBoxLayout(this);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("settings-scroll");
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget(scroll_);
    form->setObjectName("settings-form");
    form->setFixedWidth(formWidth);
    auto* column = new QVBoxLayout(form);
    column->setSpacing(0);
    scroll_->setWidget(form);
    new ScrollWheelGuard(scroll_);
    // The form's width is fixed and there is no horizontal scroll bar, so the area must have room
    // for the form, both frame edges and the vertical bar. With a frame of 1 and a bar of 16 that
    // is 480 + 2 + 16 = 498.
    scroll_->setMinimumWidth(formWidth + 2 * scroll_->frameWidth() + scroll_->verticalScrollBar()->sizeHint().width());
    outer->addWidget(scroll_, 1);

    auto* notice = plainLabel("A valid amateur radio license is required to transmit.", "license-notice", form);
    column->addWidget(notice);
    column->addSpacing(16);

    TextFieldOptions callsignOptions;
    callsignOptions.fieldKey = "callsign";
    callsignOptions.neededToTransmit = true;
    callsignField_ = field("Callsign", &SettingsDialogState::callsign, callsignOptions);
    column->addWidget(callsignField_);
    TextFieldOptions keyOptions;
    keyOptions.fieldKey = "stream-key";
    keyOptions.secret = true;
    keyOptions.neededToTransmit = true;
    keyField_ = field("Stream key (system secure storage)", &SettingsDialogState::key, keyOptions);
    column->addWidget(keyField_);

    auto* radioLabel = new QLabel("Radio source", form);
    radioLabel->setObjectName("radio-source-label");
    column->addWidget(radioLabel);
    radioSource_ = new QComboBox(form);
    radioSource_->setObjectName("radio-source");
    radioSource_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    radioSource_->addItem("TELVOR repeater (HLS)", static_cast<int>(RadioSource::hls));
    radioSource_->addItem("DUV Ivovu (board on the network)", static_cast<int>(RadioSource::board));
    radioSource_->addItem("DUV Ivovu (RTL-SDR on this PC or rtl_tcp)", static_cast<int>(RadioSource::rtlSdr));
    column->addWidget(radioSource_);
    column->addSpacing(12);
    // activated comes only from the user's own choice, not from setCurrentIndex(), so the redraw
    // in sync() does not count as a choice.
    connect(radioSource_, &QComboBox::activated, this, [this](int index) {
        chooseRadioSource(state_, boardPanel_->state(),
                          static_cast<RadioSource>(radioSource_->itemData(index).toInt()));
        // The choice is handed both state_ and the panel's state, so the panel is told of it
        // before the dialog redraws.
        boardPanel_->changed();
        sync();
    });

    boardPanel_ = new DvbBoardPanel(*inputs_.settings, *dvbClient_, operations_.dvbPanel, form);
    boardPanel_->onChanged = [this] { sync(); };
    boardPanel_->setDialogError = [this](const std::optional<std::string>& message) {
        state_.error = message ? std::optional<QString>(q(*message)) : std::nullopt;
        sync();
    };
    column->addWidget(boardPanel_);

    // The rescan callback starts the same discoverDevices() that runs at opening.
    devices_ = new DeviceControls(
        state_, inputs_.previewSpeakerVolume, [this] { sync(); },
        [this] { spawn(discoverDevices(), "settings dialog device scan"); }, form);
    column->addWidget(devices_);

    qualityRow_ = new QWidget(form);
    qualityRow_->setObjectName("transmit-quality-row");
    {
        auto* rows = new QVBoxLayout(qualityRow_);
        rows->setContentsMargins(0, 0, 0, 0);
        auto* caption = new QLabel("Transmit quality (next session)", qualityRow_);
        caption->setObjectName("transmit-quality-label");
        rows->addWidget(caption);
        quality_ = new QComboBox(qualityRow_);
        quality_->setObjectName("transmit-quality");
        rows->addWidget(quality_);
        qualityHint_ = plainLabel("Selected hardware encoder was not detected", "transmit-quality-hint", qualityRow_);
        rows->addWidget(qualityHint_);
    }
    column->addWidget(qualityRow_);
    // Each entry carries a list of two numbers, the encoder's index and the quality's. An index
    // that names no known value leaves the present setting as it is.
    connect(quality_, &QComboBox::activated, this, [this](int index) {
        const auto pair = quality_->itemData(index).toList();
        if (pair.size() != 2) return;
        state_.repeaterEncoder = DvbEncoder::fromIndex(pair[0].toInt()).value_or(state_.repeaterEncoder);
        state_.quality = Quality::fromIndex(pair[1].toInt()).value_or(state_.quality);
        sync();
    });

    repeaterLowLatency_ = new SwitchRow(
        "repeater-low-latency-tx", "Low-latency repeater transmit",
        "Flush video to the repeater as it is encoded, use a smaller encoder buffer and lower the bitrate when the "
        "uplink falls behind. Turn off if transmitting fails (next session).",
        form);
    column->addWidget(repeaterLowLatency_);
    connect(repeaterLowLatency_, &SwitchRow::toggled, this, [this](bool on) {
        state_.repeaterLowLatencyTx = on;
        sync();
    });

    column->addSpacing(12);
    cw_ = new SwitchRow("cw-enabled", "Automatic Morse identification",
                        "Send 700 Hz callsign audio and yellow text before sign-off.", form);
    column->addWidget(cw_);
    connect(cw_, &SwitchRow::toggled, this, [this](bool on) {
        state_.cwEnabled = on;
        sync();
    });

    {
        auto* row = new QWidget(form);
        row->setObjectName("morse-speed-row");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* caption = new QLabel("Morse speed", row);
        caption->setObjectName("morse-speed-label");
        line->addWidget(caption, 1);
        wpmMinus_ = new QToolButton(row);
        wpmMinus_->setObjectName("morse-speed-minus");
        wpmMinus_->setText("−");
        line->addWidget(wpmMinus_);
        wpm_ = new QLabel(row);
        wpm_->setObjectName("morse-speed");
        wpm_->setAlignment(Qt::AlignCenter);
        wpm_->setMinimumWidth(64);
        line->addWidget(wpm_);
        wpmPlus_ = new QToolButton(row);
        wpmPlus_->setObjectName("morse-speed-plus");
        wpmPlus_->setText("+");
        line->addWidget(wpmPlus_);
        column->addWidget(row);
        connect(wpmMinus_, &QToolButton::clicked, this, [this] {
            // The speed moves by one within 10 to 40 WPM. The limit is tested before the step, so
            // a click at 10 changes nothing; sync() disables the button there too.
            if (state_.wpm > 10) --state_.wpm;
            sync();
        });
        connect(wpmPlus_, &QToolButton::clicked, this, [this] {
            if (state_.wpm < 40) ++state_.wpm;
            sync();
        });
    }

    latencyTools_ = new SwitchRow(
        "latency-tools", "Latency measurement",
        "Burn an optical clock strip into your transmission (top-right, DVB-T firmware compatible), show the "
        "received delay (Δ) over the picture, and draw your latency (e.g. \"RX latency 1.2s\") on your transmission "
        "so others see it. Needs NTP-synced clocks; transmit changes apply next session.",
        form);
    column->addWidget(latencyTools_);
    connect(latencyTools_, &SwitchRow::toggled, this, [this](bool on) {
        state_.latencyTools = on;
        sync();
    });

    callsignStyle_ = new CallsignStyleSection(
        state_.callsignStyle, [this] { sync(); }, form);
    column->addWidget(callsignStyle_);
    spectrum_ = new SpectrumSettingsSection(
        state_.spectrum, [this] { sync(); }, form);
    column->addWidget(spectrum_);

    helpButton_ = button("help", "Help & encoding information", Glyph::help, form);
    column->addWidget(helpButton_);
    connect(helpButton_, &QPushButton::clicked, this, [this] { showHelp(); });

    // Without a checker in the inputs, a default one is used.
    auto* update = new UpdateCheckSection(inputs_.updateChecker.value_or(UpdateChecker()), inputs_.installUpdate,
                                          operations_.updateActions, form);
    column->addWidget(update);

    verbose_ = new SwitchRow(
        "verbose-diagnostics", "Verbose diagnostics",
        "Record every FFmpeg message (redacted), encoder progress and DVB receive acquisition timing in the "
        "diagnostics log. Turn on to investigate a transmit or receive problem; applies from the next transmission.",
        form);
    column->addWidget(verbose_);
    connect(verbose_, &SwitchRow::toggled, this, [this](bool on) {
        state_.verboseDiagnostics = on;
        sync();
    });

    sendDiagnostics_ = button("send-diagnostics", "Send diagnostics", Glyph::report, form);
    column->addWidget(sendDiagnostics_);
    connect(sendDiagnostics_, &QPushButton::clicked, this,
            [this] { spawn(sendDiagnostics(), "settings dialog diagnostics"); });
    uploadPhoto_ = button("upload-photo", "Upload photo", Glyph::addPhoto, form);
    column->addWidget(uploadPhoto_);
    connect(uploadPhoto_, &QPushButton::clicked, this, [this] { spawn(uploadPhoto(), "settings dialog photo"); });

    column->addSpacing(12);
    errorLine_ = plainLabel(QString(), "error-line", form);
    setFailureLook(errorLine_, true);
    column->addWidget(errorLine_);
    column->addStretch(1);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("cancel");
    // Push buttons in a QDialog are auto-default unless told otherwise. With that off, neither
    // Cancel nor Save becomes the button that Return presses.
    cancel_->setAutoDefault(false);
    actions->addWidget(cancel_);
    save_ = new QPushButton("Save", this);
    save_->setObjectName("save");
    save_->setAutoDefault(false);
    setFilled(save_);
    actions->addWidget(save_);
    outer->addLayout(actions);
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });

    resize(formWidth + 80, 720);
}

// Brings the widgets in line with state_ and the panel's state. Call it after each change to
// either one; it does not read edits back from the widgets.
void SettingsDialog::sync() {
    // Setters below can emit signals or callbacks that lead back here. The nested call returns at
    // once, and what it changed shows only in the widgets the outer pass has yet to reach.
    if (syncing_) return;
    syncing_ = true;
    const bool editable = !state_.saving;
    const DvbPanelState& dvb = boardPanel_->state();

    for (const auto& row : fields_) {
        if (row) row->sync();
    }
    // The stream key belongs to repeater mode, so the row is hidden in DVB-T mode until
    // revealStreamKey() asks for it. A hidden row is also left out of validation.
    keyField_->setVisible(!state_.dvbtMode || state_.keyRevealed);

    {
        const QSignalBlocker block(radioSource_);
        radioSource_->setCurrentIndex(radioSource_->findData(static_cast<int>(radioSource(state_, dvb))));
        radioSource_->setEnabled(editable);
    }

    boardPanel_->setVisible(state_.dvbtMode);
    // Passed on only when it differs, so an ordinary redraw does not call into the panel.
    if (dvb.saving != state_.saving) boardPanel_->setSaving(state_.saving);
    devices_->sync();

    qualityRow_->setVisible(!state_.dvbtMode);
    {
        const QSignalBlocker block(quality_);
        const auto choices = qualityChoices(state_, dvb);
        // A text form of the choices, used to see whether the menu has changed. Encoder 0 with
        // qualities 0 and 1 gives "0:0;0:1;".
        QString key;
        for (const auto& choice : choices)
            key += QString::number(choice.encoder.index()) + ":" + QString::number(choice.quality.index()) + ";";
        // The entries are rebuilt only when the choices differ, as clearing them at each keystroke
        // elsewhere in the form would also empty a menu the user has open. Before the first pass
        // the property is unset and reads as an empty string, so any choices fill the menu.
        if (quality_->property("identityKey").toString() != key) {
            quality_->clear();
            for (const auto& choice : choices) {
                quality_->addItem(q(repeaterQualityLabel(choice.quality, choice.encoder)),
                                  QVariantList{choice.encoder.index(), choice.quality.index()});
            }
            quality_->setProperty("identityKey", key);
        }
        // The entry is found by comparing the pair by value, so the list here must have the same
        // order and types as the one given to addItem().
        quality_->setCurrentIndex(
            quality_->findData(QVariantList{state_.repeaterEncoder.index(), state_.quality.index()}));
        quality_->setEnabled(editable);
        qualityHint_->setVisible(
            !repeaterEncoderAvailable(state_.repeaterEncoder, dvb.amfAvailable, dvb.nvencAvailable));
    }

    repeaterLowLatency_->setVisible(!state_.dvbtMode);
    repeaterLowLatency_->setChecked(state_.repeaterLowLatencyTx);
    repeaterLowLatency_->setSwitchEnabled(editable);
    cw_->setChecked(state_.cwEnabled);
    cw_->setSwitchEnabled(editable);
    wpm_->setText(QString::number(state_.wpm) + " WPM");
    wpmMinus_->setEnabled(editable && state_.wpm > 10);
    wpmPlus_->setEnabled(editable && state_.wpm < 40);
    latencyTools_->setChecked(state_.latencyTools);
    latencyTools_->setSwitchEnabled(editable);
    callsignStyle_->sync(editable);
    spectrum_->sync(editable);
    verbose_->setChecked(state_.verboseDiagnostics);
    verbose_->setSwitchEnabled(editable);

    sendDiagnostics_->setText(state_.collectingDiagnostics ? "Collecting diagnostics..." : "Send diagnostics");
    // Disabled only while a collection runs, so a second one cannot be started by a click; a save
    // does not block it.
    sendDiagnostics_->setEnabled(!state_.collectingDiagnostics);

    const auto line = errorLine(state_, dvb);
    errorLine_->setText(line.value_or(QString()));
    errorLine_->setVisible(line.has_value());

    cancel_->setEnabled(editable);
    save_->setText(saveButtonText(state_, dvb));
    save_->setEnabled(saveEnabled(state_, dvb));
    syncing_ = false;
}

// Starts the slow work side by side, each part redrawing the dialog when its answer arrives.
void SettingsDialog::opened() {
    spawn(discoverDevices(), "settings dialog device scan");
    spawn(loadSpeakers(), "settings dialog speakers");
    spawn(probeEncoders(), "settings dialog encoder probes");
    // Cleared before the board connection starts, so that nothing the connection sets is wiped.
    boardPanel_->state().intelProfiles.clear();
    boardPanel_->changed();
    // An empty host means no board has been stored, and no connection is tried.
    const std::string storedHost = inputs_.settings->dvbtHost;
    if (!storedHost.empty()) spawn(boardPanel_->connectBoard(storedHost), "settings dialog board connection");
    // Opened for a transmission: the keyboard starts in the first field it still needs.
    if (state_.markNeeded) {
        TextFieldRow* first = nullptr;
        // The callsign comes first, and the key is considered only in repeater mode, where its row
        // is shown. Spaces alone count as empty, so a callsign of two blanks takes the focus.
        if (state_.callsign.trimmed().isEmpty()) {
            first = callsignField_;
        } else if (!state_.dvbtMode && state_.key.trimmed().isEmpty()) {
            first = keyField_;
        }
        if (first) first->lineEdit()->setFocus(Qt::OtherFocusReason);
    }
}

// Serves both the opening scan and a rescan. A failure keeps the earlier lists and any choice
// already made.
QCoro::Task<> SettingsDialog::discoverDevices() {
    const auto live = lifetime_.watch();
    if (!state_.scanningDevices) {
        state_.scanningDevices = true;
        sync();
    }
    // Copied into this frame: the call may run a coroutine that uses the function's captures, and
    // the dialog's own copy could be destroyed while it waits.
    auto list = operations_.listDevices;
    std::optional<DshowDevices> found;
    try {
        found = co_await list();
    } catch (...) {
        // An empty result stands for failure, so that success and failure share the lifetime check
        // below.
        found.reset();
    }
    if (!live) co_return;
    if (found) {
        state_.cameras = found->video;
        state_.microphones = found->audio;
        // Counts successful scans only.
        ++state_.deviceScanGeneration;
        // Only an empty choice is filled. A stored camera that is missing from the list, for
        // instance because it is unplugged, stays chosen. An empty list is ruled out before
        // front() is called.
        if (state_.camera.isEmpty() && !state_.cameras.empty()) state_.camera = state_.cameras.front().id;
        // A microphone never chosen is the sound server's default input, by its own name.
        if (state_.mic.trimmed().isEmpty() && !found->defaultAudio.isEmpty()) state_.mic = found->defaultAudio;
    } else {
        state_.error = QStringLiteral("Could not list cameras. Check FFmpeg and device permissions.");
    }
    state_.scanningDevices = false;
    sync();
}

// Speaker names are optional: with no source for them, or when reading them fails, the dialog
// carries on without a message.
QCoro::Task<> SettingsDialog::loadSpeakers() {
    if (!inputs_.speakerNames) co_return;
    const auto live = lifetime_.watch();
    auto names = inputs_.speakerNames;
    std::vector<QString> speakers;
    try {
        speakers = co_await names();
    } catch (...) {
        co_return;  // the list stays empty
    }
    if (!live) co_return;
    state_.speakers = std::move(speakers);
    sync();
}

// A probe that throws counts as an encoder not found. The flags are only raised here, so a failed
// probe does not take back one that is already set.
QCoro::Task<> SettingsDialog::probeEncoders() {
    const auto live = lifetime_.watch();
    auto nvenc = operations_.nvencAvailable;
    auto amf = operations_.amfAvailable;
    // Both probes start before either is awaited: each may take its whole time limit.
    auto nvencProbe = nvenc();
    auto amfProbe = amf();
    bool nvencFound = false;
    bool amfFound = false;
    try {
        nvencFound = co_await std::move(nvencProbe);
    } catch (...) {}
    // Shown before the second probe is awaited, so a slow one does not hold back this result. The
    // dialog may have closed in the meantime, hence the check after each await.
    if (live && nvencFound) {
        boardPanel_->state().nvencAvailable = true;
        boardPanel_->changed();
    }
    try {
        amfFound = co_await std::move(amfProbe);
    } catch (...) {}
    if (live && amfFound) {
        boardPanel_->state().amfAvailable = true;
        boardPanel_->changed();
    }
}

bool SettingsDialog::validateForm() {
    bool valid = true;
    for (const auto& row : fields_) {
        // isVisibleTo() ignores whether the dialog itself is on screen, so only a row hidden on
        // purpose is skipped. A bad stream key therefore cannot block a save in DVB-T mode, where
        // the user could not see it.
        if (!row || !row->isVisibleTo(this)) continue;
        // validate() stands first so that it runs even after an earlier row failed. In the other
        // order && would skip it, and only the first bad field would show its message.
        valid = row->validate() && valid;
    }
    if (state_.dvbtMode) valid = boardPanel_->validateForSave() && valid;
    return valid;
}

void SettingsDialog::save() {
    // Asked again here, so a call that does not come from the enabled button cannot start a second
    // save.
    if (!saveEnabled(state_, boardPanel_->state()) || !isOpen()) return;
    if (!validateForm()) {
        revealRefusal(true);
        return;
    }
    // Yields either the settings to write or a refusal with its message. A refusal belongs to the
    // whole form, so it appears in the error line and not under a field.
    auto outcome = settingsToSave(state_, boardPanel_->state(), *inputs_.settings);
    if (auto* refusal = std::get_if<SaveRefusal>(&outcome)) {
        state_.error = refusal->message;
        sync();
        revealRefusal(false);
        return;
    }
    // Set before the redraw, which disables the controls, and before the coroutine starts. From
    // here reject() does nothing until saveSucceeded() or saveFailed() clears it.
    state_.saving = true;
    state_.error.reset();
    sync();
    // Everything is moved or copied into the coroutine, so edits or a destroyed dialog cannot
    // change what is being written. The QPointer and the watch are its only way back to the
    // dialog.
    spawn(persist(std::move(std::get<SettingsToSave>(outcome).settings), boardPanel_->state().pairingsToForget,
                  inputs_.settings, operations_, QPointer<SettingsDialog>(this), lifetime_.watch()),
          "settings save");
}

// The order matters: first the store is written, then refused pairings are forgotten, then the
// shared settings are updated. When the write fails none of the later steps run, so the
// application goes on with the settings it had.
QCoro::Task<> SettingsDialog::persist(StationSettings fresh, std::map<std::string, std::string> refusedPairings,
                                      StationSettings* shared, SettingsDialogOperations operations,
                                      QPointer<SettingsDialog> dialog, LifetimeWatch live) {
    std::exception_ptr failure;
    try {
        co_await operations.save(fresh);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Pairings that their boards refused go only now that the operator has saved.
        auto forgetting = forgetRefusedPairings(std::move(refusedPairings));
        co_await std::move(forgetting);
        // Done whether or not the dialog still exists, because the store already holds these
        // values.
        copySavedSettings(fresh, *shared);
        operations.setVerboseDiagnostics(fresh.verboseDiagnostics);
        if (live && dialog) dialog->saveSucceeded();
        co_return;
    }
    if (live && dialog) dialog->saveFailed(failure);
}

void SettingsDialog::saveSucceeded() {
    state_.saving = false;
    sync();
    accept();
}

// A FormatError already says what is wrong with a value, so its message stands alone; other
// failures get a prefix saying that saving failed. The dialog stays open with its edits for
// another try.
void SettingsDialog::saveFailed(std::exception_ptr failure) {
    state_.error = isFormatError(failure) ? formatMessage(failure)
                                          : QStringLiteral("Could not save settings: ") + failureText(failure);
    state_.saving = false;
    sync();
    revealRefusal(false);
}

// With field set, scrolls to the topmost visible field message and focuses its field. Otherwise,
// or when no such message is found, it scrolls to the error line.
void SettingsDialog::revealRefusal(bool field) {
    // After the next layout pass the messages that just appeared have their places in the form.
    QTimer::singleShot(0, this, [this, field] {
        if (!isOpen()) return;
        QWidget* form = scroll_->widget();
        // A refused field's message is named after the field ("callsign-error" under "callsign").
        QLabel* first = nullptr;
        int firstTop = 0;
        // Without field the loop gets an empty list, which leads straight to the error line.
        for (QLabel* label : field ? form->findChildren<QLabel*>() : QList<QLabel*>()) {
            if (label == errorLine_ || !label->objectName().endsWith(QLatin1String("-error"))) continue;
            if (label->text().isEmpty() || !label->isVisibleTo(form)) continue;
            // The labels sit in different parents, so their positions are compared in the form's
            // coordinates. Of messages at 310 and 90, the one at 90 is taken.
            const int top = label->mapTo(form, QPoint(0, 0)).y();
            if (!first || top < firstTop) {
                first = label;
                firstTop = top;
            }
        }
        if (!first) {
            if (errorLine_->isVisibleTo(form)) scroll_->ensureWidgetVisible(errorLine_, 0, 24);
            return;
        }
        QString name = first->objectName();
        // Removes the six characters of the suffix, so "callsign-error" becomes "callsign", the
        // name of the widget to focus.
        name.chop(int(qstrlen("-error")));
        auto* refused = form->findChild<QWidget*>(name);
        if (refused && refused->isVisibleTo(form)) scroll_->ensureWidgetVisible(refused, 0, 24);
        // Scrolled to after its field, so when both do not fit, the message is the one sure to be
        // in view. The margin of 24 pixels keeps it off the edge.
        scroll_->ensureWidgetVisible(first, 0, 24);
        if (refused && refused->isEnabled()) refused->setFocus(Qt::OtherFocusReason);
    });
}

void SettingsDialog::showHelp() {
    // One help window at a time. It deletes itself on closing, so help_ must read as null after
    // that for the next click to open a new one.
    if (help_) {
        help_->raise();
        return;
    }
    const AppVersion running = AppVersion::parse(TELVOR_VERSION, std::string(TELVOR_BUILD_NUMBER));
    auto* dialog = new QDialog(this);
    dialog->setObjectName("help-dialog");
    dialog->setWindowTitle("Using TELVOR");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    auto* text = new QPlainTextEdit(dialog);
    text->setObjectName("help-text");
    text->setReadOnly(true);
    // The text is made from the state at this moment and does not follow later edits.
    text->setPlainText(helpText(state_, boardPanel_->state(), running));
    column->addWidget(text, 1);
    auto* close = new QPushButton("Close", dialog);
    close->setObjectName("help-close");
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(close);
    column->addLayout(row);
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->resize(520, 480);
    help_ = dialog;
    // open() returns at once, so the coroutines and the dialog's updates carry on behind the help
    // window.
    dialog->open();
}

// Collects the report, then lets the user look at it in a dialog of its own. The button stays
// disabled only during the collection.
QCoro::Task<> SettingsDialog::sendDiagnostics() {
    const auto live = lifetime_.watch();
    state_.collectingDiagnostics = true;
    sync();
    // The collector may ask for headers after the dialog and its client are gone; the guarded
    // pointer then reads as null and the request gets no headers.
    QPointer<DvbClient> client = dvbClient_;
    BoardHeaders headers = [client](const QUrl& address) -> std::map<std::string, std::string> {
        if (!client) return {};
        return client->authHeaders(address);
    };
    auto collect = operations_.collectDiagnostics;
    try {
        // The report describes the stored settings, not the unsaved edits in the form.
        auto collected = co_await collect(*inputs_.settings, headers);
        if (!live) co_return;
        // Cleared before the review dialog opens, so the button behind it no longer says that a
        // collection is running.
        state_.collectingDiagnostics = false;
        sync();
        auto* review = new DiagnosticsUploadDialog(std::move(collected), operations_.diagnosticsUpload, {}, this);
        co_await openAndAwait(review);
        // The review dialog is a child of this one. If this dialog is gone, the child went with it
        // and the pointer must not be used.
        if (live) review->deleteLater();
    } catch (...) {
        const auto failure = std::current_exception();
        // Logged even when the dialog has closed; the error line is set only while it is open.
        AppErrorLog::record("Diagnostics failed: " + describeError(failure));
        if (live) state_.error = QStringLiteral("Could not collect diagnostics: ") + q(errorMessage(failure));
    }
    if (!live) co_return;
    // Needed for the path through the catch, which skips the reset above.
    state_.collectingDiagnostics = false;
    sync();
}

QCoro::Task<> SettingsDialog::uploadPhoto() {
    const auto live = lifetime_.watch();
    // Gets the callsign as it now stands in the form, saved or not.
    auto* photo = new PhotoUploadDialog(state_.callsign, operations_.photoActions, this);
    co_await openAndAwait(photo);
    if (!live) co_return;
    // Read before the dialog is released. When this dialog has closed, the function has already
    // returned and the photo dialog is left to its parent.
    const auto answer = photo->answer();
    photo->deleteLater();
    if (answer == PhotoUploadDialogResult::openStreamKey) revealStreamKey();
}

// Makes the key row visible in DVB-T mode too, where sync() would otherwise hide it, and leads the
// user to it.
void SettingsDialog::revealStreamKey() {
    state_.keyRevealed = true;
    sync();
    // After the next frame the field has its place in the form.
    QTimer::singleShot(0, this, [this] {
        if (!isOpen()) return;
        QWidget* form = scroll_->widget();
        const int top = keyField_->mapTo(form, QPoint(0, 0)).y();
        // Places the field about three tenths of the way down the visible area. With the field at
        // 900 and a viewport 600 high, the bar goes to 900 - 180 = 720. A field at 100 would give
        // -80, which the next line raises to 0.
        const int wanted = top - static_cast<int>(std::lround(0.3 * scroll_->viewport()->height()));
        scroll_->verticalScrollBar()->setValue(std::max(0, wanted));
        keyField_->lineEdit()->setFocus(Qt::OtherFocusReason);
    });
}

}  // namespace telvor
