/*
 * Edits the board's transmit settings and operates its transmitter. Frequency, mode, profile and
 * levels are copies in the state shared with the panel: a handler changes the copy, and sync()
 * paints the state back into the widgets. The time-out timer, TX inhibit and the stop button act
 * on the board at once, through coroutines that take the result from the board's reply. Those
 * coroutines can outlive both the section and the selection, so they check that the section still
 * exists after an await and that the same board is still selected before they store its reply. The
 * free functions derive the choices and texts that sync() shows.
 */
#include "settings_dialog/dvb_tx_section.h"

#include "core/operator_texts.h"
#include "dvb/dvb_client.h"
#include "services/dialog_wait.h"
#include "settings_dialog/dvb_board_panel.h"
#include "settings_dialog/dvb_controls.h"
#include "widgets/literal_text.h"
#include "widgets/switch_row.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

namespace telvor {

namespace {

// The station's two channels.
constexpr double kLowerChannelMhz = 435.25;
constexpr double kUpperChannelMhz = 437.75;

// Puts a hyphen before "QAM" when something precedes it: "16QAM" becomes "16-QAM". A name without
// it, such as "QPSK", gives -1 and passes through unchanged.
QString modulationText(std::string_view modulation) {
    QString text = QString::fromLatin1(modulation.data(), static_cast<int>(modulation.size()));
    const int qam = text.indexOf("QAM");
    if (qam > 0) text.insert(qam, '-');
    return text;
}

// Picks out the profiles whose entry in the list depends on the intelProfiles set in the panel
// state.
bool intelFamily(DvbProfile profile) {
    return profile.encoder() == DvbEncoder::vaapi || profile.encoder() == DvbEncoder::qsv;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// Offers whole minutes from 1 to 60, Off if allowed, and the current value in any case, so the box
// can always select what the board has. The set sorts and removes duplicates: a current value of
// 90 gives 60, 90, 120 and so on, while 120 adds nothing. A current 0 brings in Off even when
// `allowOff` is false.
std::vector<int> dvbTimeoutChoices(int current, bool allowOff) {
    std::set<int> values;
    if (allowOff) values.insert(0);
    for (int seconds = 60; seconds <= 3600; seconds += 60) values.insert(seconds);
    values.insert(current);
    return {values.begin(), values.end()};
}

QString dvbTimeoutChoiceText(int seconds) {
    // This test has to come first, because 0 also divides evenly by 60 and would read "0 min". Of
    // the other values, 120 gives "2 min" and 90 gives "90 s".
    if (seconds == 0) return "Off";
    if (seconds % 60 == 0) return QString::number(seconds / 60) + " min";
    return QString::number(seconds) + " s";
}

// Compares the rate of the configured mode with what the profile needs, both in kbps. With
// 2,000,000 bps of video the need is (2,000,000 + 96,000) * 1.08 / 1000 = 2263.68, shown as 2264;
// a capacity of 2200 is below that and sets the warning. The comparison uses the unrounded values,
// so a warning can appear although both printed numbers are equal.
DvbCapacity dvbCapacityLine(const DvbTxConfig& config, DvbProfile profile) {
    std::int64_t mux = 0;
    try {
        mux = config.muxrateBps();
    } catch (const std::exception&) {
        // A mode whose rate cannot be worked out counts as no capacity, so the line warns instead
        // of letting the exception escape into sync().
        mux = 0;
    }
    const double capacity = static_cast<double>(mux) / 1000.0;
    const double need = (static_cast<double>(profile.videoBitrateFor(mux)) + 96000.0) * 1.08 / 1000.0;
    DvbCapacity line;
    line.text = "Channel capacity " + QString::number(std::llround(capacity)) +
                " kbps; the selected profile needs about " + QString::number(std::llround(need)) + " kbps.";
    line.warning = capacity < need;
    if (line.warning) line.text += " Choose a lower profile or a faster mode, or the picture will break up.";
    return line;
}

// Lists the profiles in enum order and skips those that cannot be used here, except the selected
// one, which stays so that the box can still show it. Positions in the result therefore differ
// from the enum's numbers as soon as one is skipped.
std::vector<std::pair<DvbProfile, QString>> dvbProfileEntries(const DvbPanelState& s) {
    std::int64_t mux = defaultMuxRateBps;
    try {
        // If the mode gives no rate, `mux` keeps the default and the labels are built from that,
        // unlike dvbCapacityLine(), which falls back to 0.
        mux = s.txConfig.muxrateBps();
    } catch (const std::exception&) {}
    std::vector<std::pair<DvbProfile, QString>> entries;
    for (std::size_t i = 0; i < DvbProfile::names.size(); ++i) {
        const DvbProfile profile(static_cast<DvbProfileValue>(i));
        const bool available = dvbProfileAvailable(profile, s.amfAvailable, s.intelProfiles, s.nvencAvailable);
        if (!available && profile != s.profile) continue;
        QString text = QString::fromStdString(profile.displayLabel(s.hevc, mux));
        if (intelFamily(profile) && !s.intelProfiles.contains(profile)) text += " (unavailable)";
        entries.emplace_back(profile, text);
    }
    return entries;
}

// Appends the row to the section's layout straight away, so the order of the calls is the order on
// screen, and the constructor must have set the layout before. The label is also part of the
// object names: "Bandwidth" gives "dvb-Bandwidth" and "dvb-Bandwidth-help". The box and the help
// stay empty until syncPicker() fills them.
DvbTxSection::Picker DvbTxSection::makePicker(const QString& label) {
    Picker picker;
    picker.row = new QWidget(this);
    auto* column = new QVBoxLayout(picker.row);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(label, picker.row));
    picker.box = new QComboBox(picker.row);
    picker.box->setObjectName("dvb-" + label);
    column->addWidget(picker.box);
    picker.help = plainLabel({}, "dvb-" + label + "-help", picker.row);
    makeSmall(picker.help);
    column->addWidget(picker.help);
    layout()->addWidget(picker.row);
    return picker;
}

// The panel and its state are kept by reference and must outlive the section. Only the frequency
// gets its value here; the other controls wait for sync(). The combo boxes and the frequency field
// are wired to activated and textEdited, which Qt emits for user input only, so sync() can set
// them without triggering the handlers.
DvbTxSection::DvbTxSection(DvbBoardPanel& panel, QWidget* parent)
    : QWidget(parent), panel_(panel), state_(panel.state()) {
    setObjectName("dvb-tx-section");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(divider(this));
    column->addWidget(dvbSectionTitle(this, Glyph::tower, "Transmitter", "dvb-tx-title"));
    summary_ = plainLabel({}, "dvb-tx-summary", this);
    column->addWidget(summary_);

    // TX frequency with its channel menu.
    column->addWidget(new QLabel("TX frequency", this));
    auto* frequencyRow = new QHBoxLayout;
    frequency_ = new QLineEdit(state_.frequency, this);
    frequency_->setObjectName("dvb-tx-frequency");
    frequency_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    frequencyRow->addWidget(frequency_, 1);
    frequencyRow->addWidget(new QLabel("MHz", this));
    channels_ = new QToolButton(this);
    channels_->setObjectName("dvb-tx-channels");
    channels_->setIcon(glyphIcon(Glyph::list));
    channels_->setToolTip("TELVOR channels");
    channels_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(channels_);
    menu->setObjectName("dvb-tx-channel-menu");
    for (const auto& [name, mhz] : {std::pair{"Lower", kLowerChannelMhz}, std::pair{"Upper", kUpperChannelMhz}}) {
        QAction* action = menu->addAction(literalText(QString(name) + " " + threeDecimals(mhz) + " MHz"));
        action->setObjectName(QString("dvb-tx-channel-") + QString(name).toLower());
        // The handler runs long after the loop has ended, so it captures this plain copy by value;
        // capturing the structured binding itself is not portable before C++20.
        const double value = mhz;
        connect(action, &QAction::triggered, this, [this, value] {
            // The text and the number in txConfig are two forms of one frequency, so a channel
            // choice sets both and clears an earlier error.
            state_.frequency = threeDecimals(value);
            state_.txConfig = state_.txConfig.copyWith({.frequencyMhz = value});
            frequencyInvalid_ = false;
            panel_.changed();
        });
    }
    channels_->setMenu(menu);
    frequencyRow->addWidget(channels_);
    column->addLayout(frequencyRow);
    auto* frequencyHelp = plainLabel(
        "TELVOR inputs: " + threeDecimals(kLowerChannelMhz) + " or " + threeDecimals(kUpperChannelMhz) + " MHz",
        "dvb-tx-frequency-help", this);
    makeSmall(frequencyHelp);
    column->addWidget(frequencyHelp);
    frequencyError_ = plainLabel("Enter 70-6000 MHz.", "dvb-tx-frequency-error", this);
    setFailureLook(frequencyError_, true);
    column->addWidget(frequencyError_);
    connect(frequency_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The error label is hidden directly because no changed() follows. The text is kept
        // whatever it says, while txConfig follows only if the text parses; until then it holds
        // the last number that did. validate() judges the text, not that number.
        state_.frequency = text;
        frequencyInvalid_ = false;
        frequencyError_->setVisible(false);
        if (const auto value = parseDecimal(text)) state_.txConfig = state_.txConfig.copyWith({.frequencyMhz = *value});
        // Typing changes the copy without rebuilding the section.
    });

    bandwidth_ = makePicker("Bandwidth");
    modulation_ = makePicker("Modulation");
    fec_ = makePicker("Code rate (FEC)");
    guard_ = makePicker("Guard interval");
    // sync() lists the whole table in its own order, so the box index addresses
    // DvbTxConfig::bandwidths directly. The next three pickers rely on the same match; filtering
    // their entries would need a separate index list such as profiles_.
    connect(bandwidth_.box, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        state_.txConfig =
            state_.txConfig.copyWith({.bandwidthMhz = DvbTxConfig::bandwidths[static_cast<std::size_t>(i)]});
        panel_.changed();
    });
    connect(modulation_.box, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        state_.txConfig = state_.txConfig.copyWith(
            {.modulation = std::string(DvbTxConfig::modulations[static_cast<std::size_t>(i)])});
        panel_.changed();
    });
    connect(fec_.box, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        state_.txConfig =
            state_.txConfig.copyWith({.fecRate = std::string(DvbTxConfig::fecRates[static_cast<std::size_t>(i)])});
        panel_.changed();
    });
    connect(guard_.box, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        state_.txConfig = state_.txConfig.copyWith(
            {.guardInterval = std::string(DvbTxConfig::guardIntervals[static_cast<std::size_t>(i)])});
        panel_.changed();
    });

    port_ = new DvbPortSelector("settings-tx-port", "TX output", "TX", this);
    port_->onChanged = [this](int port) {
        state_.txConfig = state_.txConfig.copyWith({.rfPort = port});
        panel_.changed();
    };
    column->addWidget(port_);

    // The time-out block.
    timeoutBlock_ = new QWidget(this);
    // The block has two forms, and sync() shows one at a time: a single line while the timer's
    // value is unknown, and the picker with its help, switch and error once it is known.
    auto* timeoutColumn = new QVBoxLayout(timeoutBlock_);
    timeoutColumn->setContentsMargins(0, 0, 0, 0);
    timeoutLine_ = plainLabel({}, "dvb-tx-timeout-line", timeoutBlock_);
    timeoutColumn->addWidget(timeoutLine_);
    timeoutPickerRow_ = new QWidget(timeoutBlock_);
    auto* pickerColumn = new QVBoxLayout(timeoutPickerRow_);
    pickerColumn->setContentsMargins(0, 0, 0, 0);
    pickerColumn->addWidget(new QLabel("TX time-out timer", timeoutPickerRow_));
    auto* pickerRow = new QHBoxLayout;
    timeoutBox_ = new QComboBox(timeoutPickerRow_);
    timeoutBox_->setObjectName("dvb-tx-timeout");
    pickerRow->addWidget(timeoutBox_, 1);
    timeoutBusy_ = dvbBusyIndicator(timeoutPickerRow_, "dvb-tx-timeout-busy");
    pickerRow->addWidget(timeoutBusy_);
    pickerColumn->addLayout(pickerRow);
    timeoutHelp_ = plainLabel({}, "dvb-tx-timeout-help", timeoutPickerRow_);
    makeSmall(timeoutHelp_);
    // Limits the help to three lines of its own font plus 4 pixels, so a longer text cannot push
    // the controls below further down.
    timeoutHelp_->setMaximumHeight(timeoutHelp_->fontMetrics().lineSpacing() * 3 + 4);
    pickerColumn->addWidget(timeoutHelp_);
    allowOff_ = new SwitchRow("dvb-tx-timeout-off", "Allow turning the time-out timer off", {}, timeoutPickerRow_);
    pickerColumn->addWidget(allowOff_);
    timeoutError_ = plainLabel({}, "dvb-tx-timeout-error", timeoutPickerRow_);
    makeSmall(timeoutError_);
    pickerColumn->addWidget(timeoutError_);
    timeoutColumn->addWidget(timeoutPickerRow_);
    column->addWidget(timeoutBlock_);
    // The seconds travel as item data, so the label never has to be parsed back. The box already
    // shows the new choice at this point, but the state keeps the old value until the board has
    // answered.
    connect(timeoutBox_, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        spawn(setTxTimeout(timeoutBox_->itemData(i).toInt()), "time-out change");
    });
    // This only adds Off to the choices. Nothing is sent to the board until Off is picked in the
    // box.
    connect(allowOff_, &SwitchRow::toggled, this, [this](bool on) {
        state_.allowTimeoutOff = on;
        panel_.changed();
    });

    capacity_ = plainLabel({}, "dvb-capacity", this);
    column->addWidget(capacity_);

    column->addWidget(new QLabel("Transmission profile", this));
    profile_ = new QComboBox(this);
    profile_->setObjectName("dvb-profile");
    column->addWidget(profile_);
    auto* profileHelp = plainLabel("Video plus 96 kbps stereo audio", "dvb-profile-help", this);
    makeSmall(profileHelp);
    column->addWidget(profileHelp);
    connect(profile_, &QComboBox::activated, this, [this](int i) {
        // Unavailable profiles are left out of the box, so the index goes through profiles_ and
        // must not be cast to the enum.
        if (i < 0 || i >= static_cast<int>(profiles_.size())) return;
        state_.profile = profiles_[static_cast<std::size_t>(i)];
        panel_.changed();
    });

    hevc_ =
        new SwitchRow("dvb-hevc", "H.265 (experimental)",
                      "Use HEVC Main with this profile. Requires a compatible receiver; RTMP also requires enhanced "
                      "RTMP support on the board.",
                      this);
    lowLatency_ =
        new SwitchRow("dvb-low-latency", "Low latency",
                      "Smaller receive buffer (about 0.3 s instead of 0.9 s) and low-latency transmit encoding "
                      "at up to 1350 kbps. ON may stutter on a weak signal.",
                      this);
    udp_ = new SwitchRow("dvb-udp", "Send over UDP",
                         "MPEG-TS to the board's UDP port 5000 instead of RTMP. The board keys up when the stream "
                         "arrives and unkeys when it stops.",
                         this);
    showSummary_ =
        new SwitchRow("dvb-show-summary", "Show last transmission summary",
                      "After PTT is released, show the board's report of the transmission for 30 seconds.", this);
    for (auto* s : {hevc_, lowLatency_, udp_, showSummary_}) column->addWidget(s);
    connect(hevc_, &SwitchRow::toggled, this, [this](bool on) {
        state_.hevc = on;
        panel_.changed();
    });
    connect(lowLatency_, &SwitchRow::toggled, this, [this](bool on) {
        state_.lowLatency = on;
        probeIntelProfiles();
        panel_.changed();
    });
    connect(udp_, &SwitchRow::toggled, this, [this](bool on) {
        state_.udp = on;
        panel_.changed();
    });
    connect(showSummary_, &SwitchRow::toggled, this, [this](bool on) {
        state_.showTxSummary = on;
        panel_.changed();
    });

    latency_ = plainLabel({}, "dvb-latency", this);
    makeSmall(latency_);
    column->addWidget(latency_);

    attenuation_ = new DvbGainSlider("dvb-attenuation", "TX attenuation", 89, this);
    iqGain_ = new DvbGainSlider("dvb-iq-gain", "FPGA IQ gain", 32, this);
    column->addWidget(attenuation_);
    column->addWidget(iqGain_);
    attenuation_->onChanged = [this](double value) {
        state_.attenuationDb = value;
        panel_.changed();
    };
    iqGain_->onChanged = [this](double value) {
        state_.iqGainDb = value;
        panel_.changed();
    };
    inhibit_ = new SwitchRow("dvb-inhibit", "TX inhibit", "Lock out RF transmission on the board.", this);
    column->addWidget(inhibit_);
    connect(inhibit_, &SwitchRow::toggled, this, [this](bool on) {
        panel_.changed();  // the switch shows the board's flag until the board answers
        spawn(setDvbInhibit(on), "TX inhibit");
    });

    auto* stopRow = new QHBoxLayout;
    stopRow->addStretch(1);
    stop_ = new QPushButton(glyphIcon(Glyph::stop), "Stop board transmission", this);
    stop_->setObjectName("dvb-stop");
    stopRow->addWidget(stop_);
    column->addLayout(stopRow);
    connect(stop_, &QPushButton::clicked, this, [this] { spawn(stopDvbTx(), "board stop"); });
}

// Requests to the board may still be pending now. When they resume, live.exists() tells them to
// leave without using the section.
DvbTxSection::~DvbTxSection() { lifetime_.close(); }

// Refills a box only when its items or the key of the current choice differ from the last fill,
// then sets the selection from the state in every case. A `current` of -1 means the configured
// value is not in the table, and the box shows no selection. `enabled` may be shorter than
// `entries`: items past its end count as enabled, so an empty list enables them all.
void DvbTxSection::syncPicker(Picker& picker, const QString& label, const QStringList& entries, int current,
                              const std::vector<bool>& enabled, const QString& help) {
    const QSignalBlocker block(picker.box);
    const QString key =
        "dvb-" + label + "-" + (current >= 0 && current < entries.size() ? entries[current] : QString());
    QStringList shown;
    for (int i = 0; i < picker.box->count(); ++i) shown << picker.box->itemText(i);
    if (shown != entries || picker.box->property("identityKey").toString() != key) {
        picker.box->clear();
        picker.box->addItems(entries);
        picker.box->setProperty("identityKey", key);
    }
    picker.box->setCurrentIndex(current);
    for (int i = 0; i < entries.size(); ++i) {
        // Single items can be disabled only through the item model, which is a QStandardItemModel
        // in a plain QComboBox. With another model the cast gives null and the entries stay
        // selectable.
        if (auto* model = qobject_cast<QStandardItemModel*>(picker.box->model())) {
            if (auto* item = model->item(i))
                item->setEnabled(i >= static_cast<int>(enabled.size()) || enabled[static_cast<std::size_t>(i)]);
        }
    }
    picker.box->setEnabled(!state_.saving);
    picker.help->setText(help);
    picker.help->setVisible(!help.isEmpty());
}

// Returns false only when the transmitter is shown and its frequency text does not pass
// parseTxFrequency(). The result is kept in frequencyInvalid_, and the error label follows at the
// next sync().
bool DvbTxSection::validate() {
    // A hidden field is not checked: the save keeps the opened frequency for a text no board takes.
    frequencyInvalid_ = state_.transmitterShown() && !parseTxFrequency(state_.frequency);
    return !frequencyInvalid_;
}

void DvbTxSection::probeIntelProfiles() { state_.intelProfiles.clear(); }

// Copies the state into the widgets and writes nothing back to it, so it can run after any change.
// The board's status may be missing; then the summary, time-out block, latency line, level sliders
// and inhibit switch are hidden, while the mode and profile remain editable as local copies.
void DvbTxSection::sync() {
    const auto& s = state_;
    const auto& config = s.txConfig;
    const bool saving = s.saving;
    const auto& status = s.txStatus;

    summary_->setVisible(status.has_value());
    if (status)
        summary_->setText(status->summary.empty() ? "Transmitter ready" : QString::fromStdString(status->summary));

    // An unchanged text is not written again, because setText() would throw the cursor to the end
    // while someone is typing.
    if (frequency_->text() != s.frequency) frequency_->setText(s.frequency);
    frequency_->setEnabled(!saving);
    channels_->setEnabled(!saving);
    frequencyError_->setVisible(frequencyInvalid_);

    {
        QStringList entries;
        int current = -1;
        for (std::size_t i = 0; i < DvbTxConfig::bandwidths.size(); ++i) {
            entries << QString::fromStdString(DvbTxConfig::bandwidthName(DvbTxConfig::bandwidths[i]));
            if (DvbTxConfig::bandwidths[i] == config.bandwidthMhz()) current = static_cast<int>(i);
        }
        const bool keepsReceiving = config.bandwidthMhz() == 2.0 || config.bandwidthMhz() == 6.0;
        syncPicker(bandwidth_, "Bandwidth", entries, current, {},
                   keepsReceiving ? QString() : "Only 2 and 6 MHz keep the board receiving while it transmits.");
    }
    {
        QStringList entries;
        std::vector<bool> enabled;
        int current = -1;
        // Without a status nothing is known about the board's FPGA, so no modulation is ruled out.
        const bool qam = !status || status->fpgaV5;
        for (std::size_t i = 0; i < DvbTxConfig::modulations.size(); ++i) {
            const std::string_view m = DvbTxConfig::modulations[i];
            entries << modulationText(m);
            const bool isCurrent = m == config.modulation();
            if (isCurrent) current = static_cast<int>(i);
            // On a board limited to QPSK, a configured QAM mode stays enabled next to QPSK, so the
            // current setting does not look impossible; the other modes are greyed out. They are
            // disabled and not removed, because the handler uses the box index as the table
            // position.
            enabled.push_back(qam || m == "QPSK" || isCurrent);
        }
        syncPicker(modulation_, "Modulation", entries, current, enabled,
                   qam ? QString() : "This board's FPGA sends QPSK only.");
    }
    {
        QStringList entries;
        int current = -1;
        for (std::size_t i = 0; i < DvbTxConfig::fecRates.size(); ++i) {
            entries << QString::fromLatin1(DvbTxConfig::fecRates[i].data(),
                                           static_cast<int>(DvbTxConfig::fecRates[i].size()));
            if (DvbTxConfig::fecRates[i] == config.fecRate()) current = static_cast<int>(i);
        }
        syncPicker(fec_, "Code rate (FEC)", entries, current, {}, {});
    }
    {
        QStringList entries;
        int current = -1;
        for (std::size_t i = 0; i < DvbTxConfig::guardIntervals.size(); ++i) {
            entries << QString::fromLatin1(DvbTxConfig::guardIntervals[i].data(),
                                           static_cast<int>(DvbTxConfig::guardIntervals[i].size()));
            if (DvbTxConfig::guardIntervals[i] == config.guardInterval()) current = static_cast<int>(i);
        }
        syncPicker(guard_, "Guard interval", entries, current, {}, {});
    }

    // With no status to say whether the port can be chosen, the selector appears only for a
    // configured port 2, so that this setting is not hidden from the user.
    port_->setVisible(status ? status->rfPortSelect : config.rfPort() == 2);
    port_->setValue(config.rfPort());
    port_->setEnabled(!saving);

    // The time-out block, with a status only.
    timeoutBlock_->setVisible(status.has_value());
    // No value means the timer has not been read or the pairing was refused. The single line then
    // shows the error if there is one, and otherwise the hint to pair.
    const bool known = s.txTimeoutSec.has_value();
    timeoutLine_->setVisible(!known);
    timeoutPickerRow_->setVisible(known);
    if (!known) {
        if (s.txTimeoutError) {
            timeoutLine_->setText(QString::fromStdString(*s.txTimeoutError));
            setFailureLook(timeoutLine_, true);
            // The label keeps whatever font it was given last, so an error has to undo the smaller
            // font of the pairing hint.
            timeoutLine_->setFont(font());
        } else {
            timeoutLine_->setText("Pair with the board to change its TX time-out timer.");
            setFailureLook(timeoutLine_, false);
            // The size is taken from the section's font and not from the label's own, so repeated
            // calls do not shrink the text further each time.
            QFont small = font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            timeoutLine_->setFont(small);
        }
    } else {
        const int current = *s.txTimeoutSec;
        const auto values = dvbTimeoutChoices(current, s.allowTimeoutOff);
        // The choices depend on the first two parts of the key. The generation grows when a change
        // has finished or was declined, which forces a refill even if the value is the same as
        // before.
        const QString key = QString("dvb-tx-timeout-%1-%2-%3")
                                .arg(current)
                                .arg(s.allowTimeoutOff ? "true" : "false")
                                .arg(s.txTimeoutGeneration);
        const QSignalBlocker block(timeoutBox_);
        if (timeoutBox_->property("identityKey").toString() != key) {
            timeoutBox_->clear();
            for (const int v : values) timeoutBox_->addItem(dvbTimeoutChoiceText(v), v);
            timeoutBox_->setProperty("identityKey", key);
        }
        // dvbTimeoutChoices() always includes the current value, so findData() has an entry to
        // find.
        timeoutBox_->setCurrentIndex(timeoutBox_->findData(current));
        timeoutBox_->setEnabled(!saving && !s.txTimeoutBusy);
        timeoutBusy_->setVisible(s.txTimeoutBusy);
        QString help;
        if (current != 0) {
            help = "The board stops transmitting after this long on the air. Applies immediately.";
            // The remaining time is added only when the board reports zero or more; a negative
            // number leaves the help without a countdown.
            if (status && status->safety && status->safety->totRemS >= 0) {
                help += " Time left now: " + QString::fromStdString(dvbTotCountdown(status->safety->totRemS)) + ".";
            }
        } else {
            help = "The board transmits until you stop it.";
        }
        timeoutHelp_->setText(help);
        allowOff_->setChecked(s.allowTimeoutOff);
        // While the timer is off the switch is locked, because Off is the value in use and stays
        // in the list regardless.
        allowOff_->setSwitchEnabled(!saving && !s.txTimeoutBusy && current != 0);
        timeoutError_->setVisible(s.txTimeoutError.has_value());
        timeoutError_->setText(s.txTimeoutError ? QString::fromStdString(*s.txTimeoutError) : QString());
    }

    const DvbCapacity line = dvbCapacityLine(config, s.profile);
    capacity_->setText(line.text);
    setFailureLook(capacity_, line.warning);

    {
        const auto entries = dvbProfileEntries(s);
        QStringList texts;
        // profiles_ is rebuilt in the same pass as the texts, so index i means the same profile in
        // both. The size before push_back is the index the profile is about to get: with two
        // entries already stored, the selected one becomes 2.
        profiles_.clear();
        int current = -1;
        for (const auto& [profile, text] : entries) {
            if (profile == s.profile) current = static_cast<int>(profiles_.size());
            profiles_.push_back(profile);
            texts << text;
        }
        const QSignalBlocker block(profile_);
        QStringList shown;
        for (int i = 0; i < profile_->count(); ++i) shown << profile_->itemText(i);
        // The labels also depend on H.265 and on the mode's rate, so they can change while the
        // profiles stay the same. Comparing texts catches both cases.
        if (shown != texts) {
            profile_->clear();
            profile_->addItems(texts);
        }
        profile_->setCurrentIndex(current);
        profile_->setEnabled(!saving);
    }

    hevc_->setChecked(s.hevc);

    hevc_->setSwitchEnabled(!saving);
    lowLatency_->setChecked(s.lowLatency);
    lowLatency_->setSwitchEnabled(!saving);
    udp_->setChecked(s.udp);
    udp_->setSwitchEnabled(!saving);
    showSummary_->setChecked(s.showTxSummary);
    showSummary_->setSwitchEnabled(!saving);

    const auto latency = status ? status->latencySummary() : std::nullopt;
    latency_->setVisible(latency.has_value());
    latency_->setText(latency ? QString::fromStdString(*latency) : QString());

    attenuation_->setVisible(status.has_value());
    iqGain_->setVisible(status.has_value());
    inhibit_->setVisible(status.has_value());
    if (status) {
        // The clamp keeps the upper end of the slider between -89 and 0 dB. A reported -10 gives a
        // range of -89 to -10, and a reported +5 is cut to 0.
        const double maxAtten = std::clamp(status->maxAttenDb, -89.0, 0.0);
        attenuation_->set(s.attenuationDb, -89.0, maxAtten, !saving);
        iqGain_->set(s.iqGainDb, -12.0, 20.0, !saving);
        // The state keeps no copy of this switch: it shows the flag from the last status, so a
        // refused change falls back to the old position here.
        inhibit_->setChecked(status->inhibit);
        inhibit_->setSwitchEnabled(!saving && !s.connecting);
    }
    // This depends on the board and not on its status, so the button stays available when no
    // status has been received.
    stop_->setVisible(s.board && s.board->txPresent());
    stop_->setEnabled(!saving);
}

// Reads the timer for the given board and drops the reply if another one has been selected
// meanwhile. The board is taken by value, because a reference could dangle while the coroutine is
// suspended.
QCoro::Task<> DvbTxSection::loadTxTimeout(DvbDevice board) {
    const auto live = lifetime_.watch();
    // C++ forbids co_await inside a catch block, so the exception is carried out of it and
    // txTimeoutFailed() is awaited afterwards.
    std::exception_ptr error;
    try {
        const int seconds = co_await panel_.client().txTimeout(board);
        if (!live.exists()) co_return;
        if (panel_.stillSelected(board)) {
            state_.txTimeoutSec = seconds;
            // A board that already runs without a time-out turns the permission on, so the switch
            // agrees with the Off shown in the box.
            if (seconds == 0) state_.allowTimeoutOff = true;
            panel_.changed();
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && live.exists()) co_await txTimeoutFailed(board, "Could not read the time-out timer", error);
}

// Turns a failed read or change into the text shown with the timer. An ordinary failure keeps the
// known value and shows the prefix with the message. A refused pairing also drops the token and
// the value, so sync() falls back to the single line. If another board is selected by now, nothing
// happens.
QCoro::Task<> DvbTxSection::txTimeoutFailed(DvbDevice board, std::string prefix, std::exception_ptr error) {
    const auto live = lifetime_.watch();
    if (!panel_.stillSelected(board)) co_return;
    bool pairingLost = false;
    std::string message;
    try {
        // Rethrowing is how a stored exception can be sorted by type. The API exception has to be
        // caught ahead of the general one, because only it can say whether the board demands
        // authorisation.
        std::rethrow_exception(error);
    } catch (const DvbApiException& e) {
        pairingLost = e.authRequired();
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    if (pairingLost) {
        // The token went to this board's host only, so the refusal is the paired board's own word; the
        // stored pairing goes when the dialog saves.
        std::optional<SdrPairing> stored;
        try {
            stored = co_await StationSettings::loadBoardPairing(board.uuid());
        } catch (const std::exception&) {
            // The board refuses the token either way; the panel reads the pairing again below.
        }
        // Loading the pairing suspended the coroutine, so both the section and the selection have
        // to be checked again before the state is changed.
        if (!live.exists() || !panel_.stillSelected(board)) co_return;
        // The stored pairing is marked for removal only if it is usable for this uuid and host,
        // which leaves one that does not match this board untouched.
        if (stored && state_.pairingUsableWith(*stored, board.uuid(), board.host()))
            panel_.forgetOnSave(board.uuid(), *stored);
        panel_.useToken(board, std::string());
        state_.txTimeoutSec.reset();
        ++state_.pairingGeneration;
        state_.txTimeoutError = "The board no longer accepts this app. Pair it again above.";
    } else {
        state_.txTimeoutError = prefix + ": " + message;
    }
    panel_.changed();
}

// Sends a new time-out to the board at once, without waiting for the dialog to be saved. Picking
// the value already in force ends here. While on air the user is asked first; after that the timer
// is marked busy, the value is sent and the status is read again. `board` is a copy, since the
// selection can change during any of the awaits.
QCoro::Task<> DvbTxSection::setTxTimeout(int seconds) {
    if (!state_.board || state_.txTimeoutSec == seconds) co_return;
    const auto live = lifetime_.watch();
    const DvbDevice board = *state_.board;
    if (state_.txStatus && state_.txStatus->onAir) {
        const double onAir = state_.txStatus->safety ? state_.txStatus->safety->onAirSec : 0.0;
        const QString length = QString::fromStdString(dvbTimeoutLength(seconds));
        // Missing safety data counts as 0 s on air, which leads to the cautious wording. With 150
        // s on air, choosing 120 s says that transmission stops at once, and choosing 300 s uses
        // the conditional text. The first test keeps Off out, since any time on air is at least 0.
        const QString rest = seconds >= 1 && onAir >= seconds
                                 ? "It has been on the air longer than that, so transmission stops at once."
                                 : "If it is shorter than the time already on the air, transmission stops at once.";
        auto* question = new QMessageBox(QMessageBox::NoIcon, "Change the time-out while on air?",
                                         "The board applies the new time-out (" + length + ") immediately. " + rest,
                                         QMessageBox::NoButton, this);
        question->setObjectName("dvb-timeout-question");
        question->setTextFormat(Qt::PlainText);
        QPushButton* cancel = question->addButton("Cancel", QMessageBox::RejectRole);
        cancel->setObjectName("dvb-timeout-cancel");
        QPushButton* change = question->addButton("Change", QMessageBox::AcceptRole);
        change->setObjectName("dvb-timeout-change");
        co_await openAndAwait(question);
        // The message box is a child of this section, so it may only be read or deleted once the
        // section is known to exist.
        if (!live.exists()) co_return;
        const bool yes = question->clickedButton() == change;
        question->deleteLater();
        if (!yes || !panel_.stillSelected(board)) {
            // Nothing was sent. The new generation makes sync() refill the box, which puts the
            // unchanged value back in place of the declined one.
            ++state_.txTimeoutGeneration;
            panel_.changed();
            co_return;
        }
    }
    // Locks the box and the Off switch in sync(), so no second change can start from them while
    // this one is pending.
    state_.txTimeoutBusy = true;
    state_.txTimeoutError.reset();
    panel_.changed();
    std::exception_ptr error;
    try {
        const int stored = co_await panel_.client().setTxTimeout(board, seconds);
        if (!live.exists()) co_return;
        if (panel_.stillSelected(board)) {
            // The value the board reports as stored counts, not the one requested. If 90 was sent
            // and 120 comes back, the box shows 120 and the text below explains the difference.
            state_.txTimeoutSec = stored;
            if (stored != seconds) state_.txTimeoutError = "The board stored " + dvbTimeoutLength(stored) + " instead.";
            // A shorter time-out can end the transmission, and the help shows the time left, so
            // the status is fetched anew. This suspends again, hence the repeated checks.
            DvbTxStatus status = co_await panel_.client().txStatus(board);
            if (!live.exists()) co_return;
            if (panel_.stillSelected(board)) state_.txStatus = std::move(status);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!live.exists()) co_return;
    if (error) {
        co_await txTimeoutFailed(board, "Could not change the time-out timer", error);
        if (!live.exists()) co_return;
    }
    // Success and failure both end here, so the controls are unlocked in either case.
    state_.txTimeoutBusy = false;
    ++state_.txTimeoutGeneration;
    panel_.changed();
}

// Asks the board to stop and then reads its status, so the display follows what the board reports
// and does not assume that the stop took effect. An error goes to boardError, which belongs to the
// panel's state and not to this section.
QCoro::Task<> DvbTxSection::stopDvbTx() {
    if (!state_.board) co_return;
    const auto live = lifetime_.watch();
    const DvbDevice board = *state_.board;
    try {
        co_await panel_.client().stopTx(board);
        if (!live.exists()) co_return;
        DvbTxStatus status = co_await panel_.client().txStatus(board);
        if (!live.exists()) co_return;
        if (panel_.stillSelected(board)) state_.txStatus = std::move(status);
    } catch (const std::exception& e) {
        // The state is reached through the section, so even the error may be stored only while the
        // section exists.
        if (!live.exists()) co_return;
        state_.boardError = std::string(operator_text::dvbStopFailedPrefix) + e.what();
    }
    panel_.changed();
}

// Works like stopDvbTx(), with the switch depending on the status read afterwards. If the request
// fails, txStatus still holds the old flag, and the next sync() returns the switch to it.
QCoro::Task<> DvbTxSection::setDvbInhibit(bool on) {
    if (!state_.board) co_return;
    const auto live = lifetime_.watch();
    const DvbDevice board = *state_.board;
    try {
        co_await panel_.client().setInhibit(board, on);
        if (!live.exists()) co_return;
        DvbTxStatus status = co_await panel_.client().txStatus(board);
        if (!live.exists()) co_return;
        if (panel_.stillSelected(board)) state_.txStatus = std::move(status);
    } catch (const std::exception& e) {
        if (!live.exists()) co_return;
        state_.boardError = std::string("Could not change TX inhibit: ") + e.what();
    }
    panel_.changed();
}

}  // namespace telvor
