/*
 * Builds the controls for choosing where DVB-T comes from and how it is tuned, and keeps them in
 * step with the state shared with the panel. The constructor creates and wires the widgets once. A
 * user's edit writes its field of the state; choices also call the panel's changed(), while typed
 * text is stored quietly. sync() goes the other way: it copies the state into the widgets, shows
 * the rows that fit the source and locks the inputs during a save. The dongle search is a
 * coroutine that reports through the same state plus one text of its own, so its progress and
 * result also reach the screen through sync().
 */
#include "settings_dialog/dvb_rx_section.h"

#include "services/dialog_wait.h"
#include "settings_dialog/dvb_board_panel.h"
#include "settings_dialog/dvb_controls.h"
#include "widgets/switch_row.h"
#include "settings_dialog/dvb_panel_state.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

namespace {

// Stacks a label over a line edit and hands the edit back through `field`. The busy indicator and
// the button may be created without a parent, because the row adopts them here; they sit to the
// right of the edit in that order, and the edit takes the spare width. The caller still has to add
// the returned row to a layout, and can hide the label, edit and extras together by hiding the
// row.
QWidget* fieldRow(QWidget* parent, const QString& label, QLineEdit*& field, const QString& objectName,
                  QToolButton* trailing = nullptr, QWidget* busy = nullptr) {
    auto* row = new QWidget(parent);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(label, row));
    auto* line = new QHBoxLayout;
    field = new QLineEdit(row);
    field->setObjectName(objectName);
    line->addWidget(field, 1);
    if (busy) {
        busy->setParent(row);
        line->addWidget(busy);
    }
    if (trailing) {
        trailing->setParent(row);
        line->addWidget(trailing);
    }
    column->addLayout(line);
    return row;
}

}  // namespace

// Keeps the order of the receiver's table, so a position in the result can serve as the combo box
// index. For an RTL source an entry of exactly 2.0 stays and anything above it drops out.
std::vector<double> dvbRxBandwidths(bool rtlSource) {
    std::vector<double> values;
    for (const double mhz : DvbIqReceive::bandwidths) {
        if (!rtlSource || mhz <= 2.0) values.push_back(mhz);
    }
    return values;
}

// A dongle without a serial at index 1 reads "Name (1)".
QString rtlSdrEntry(const OnAirDevice& device) {
    const std::string which = device.serial.empty() ? std::to_string(device.index) : device.serial;
    return QString::fromStdString(device.name + " (" + which + ")");
}

// The panel and its state are held by reference, so both must outlive this widget. The bandwidth
// list, the explanation and the typed fields stay empty until sync() runs.
DvbRxSection::DvbRxSection(DvbBoardPanel& panel, QWidget* parent)
    : QWidget(parent), panel_(panel), state_(panel.state()) {
    setObjectName("dvb-rx-section");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    column->addWidget(dvbSectionTitle(this, Glyph::satellite, "Receiver", "dvb-rx-title"));

    column->addWidget(new QLabel("Receive DVB-T from", this));
    source_ = new QComboBox(this);
    source_->setObjectName("dvb-rx-source");
    // The box index is the enum's number: it is cast to DvbRxSourceValue here and in the handler
    // below, and sync() selects by the same number. Sorting or leaving out entries would break
    // that link.
    for (std::size_t i = 0; i < DvbRxSource::names.size(); ++i) {
        const DvbRxSource source(static_cast<DvbRxSourceValue>(i));
        source_->addItem(QString::fromLatin1(source.label().data(), static_cast<int>(source.label().size())));
    }
    column->addWidget(source_);
    // Qt emits activated only when the user picks an entry, so the setCurrentIndex() in sync()
    // does not come back here.
    connect(source_, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        state_.setRxSource(DvbRxSource(static_cast<DvbRxSourceValue>(i)));
        panel_.changed();
    });

    explanation_ = plainLabel({}, "dvb-rx-explanation", this);
    makeSmall(explanation_);
    column->addWidget(explanation_);

    column->addWidget(fieldRow(this, "RX frequency (MHz)", frequency_, "dvb-rx-frequency"));
    frequency_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    // textEdited fires for typing but not for setText(), which lets sync() write the field freely.
    // The text is stored unparsed and changed() is not called, so a half-typed number is left
    // alone.
    connect(frequency_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.rxFrequency = text; });

    port_ = new DvbPortSelector("settings-rx-port", "RX input", "RX", this);
    port_->onChanged = [this](int port) {
        state_.rxPort = port;
        panel_.changed();
    };
    column->addWidget(port_);

    column->addWidget(new QLabel("RX bandwidth", this));
    bandwidth_ = new QComboBox(this);
    bandwidth_->setObjectName("dvb-rx-bw");
    column->addWidget(bandwidth_);
    connect(bandwidth_, &QComboBox::activated, this, [this](int i) {
        // The index refers to bandwidths_, the list sync() last filled the box from, and not to
        // the receiver's full table, which can be longer.
        if (i < 0 || i >= static_cast<int>(bandwidths_.size())) return;
        state_.rxBandwidthMhz = bandwidths_[static_cast<std::size_t>(i)];
        panel_.changed();
    });

    gainRow_ = fieldRow(this, "RX gain (dB, empty for automatic)", gain_, "dvb-rx-gain");
    gain_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    column->addWidget(gainRow_);
    connect(gain_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.rxGain = text; });

    find_ = new QToolButton;
    find_->setObjectName("dvb-rtl-find");
    find_->setIcon(glyphIcon(Glyph::usb));
    find_->setToolTip("Find RTL-SDRs");
    findBusy_ = dvbBusyIndicator(nullptr, "dvb-rtl-find-busy");
    rtlDeviceRow_ = fieldRow(this, "RTL-SDR serial or index (empty for the only one)", rtlDevice_, "dvb-rtl-device",
                             find_, findBusy_);
    // The finder's answer right under its button.
    findAnswer_ = plainLabel({}, "dvb-rtl-find-result", rtlDeviceRow_);
    setFailureLook(findAnswer_, true);
    findAnswer_->setWordWrap(true);
    findAnswer_->hide();
    // The row's own layout is the vertical one from fieldRow(), so the answer lands below the edit
    // line and disappears with the row when another source is chosen.
    rtlDeviceRow_->layout()->addWidget(findAnswer_);
    column->addWidget(rtlDeviceRow_);
    connect(rtlDevice_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.rtlDevice = text; });
    // sync() disables the button while findingRtlSdrs is set, which keeps a click from starting a
    // second search beside a running one.
    connect(find_, &QToolButton::clicked, this, [this] { spawn(findRtlSdrs(), "RTL-SDR listing"); });

    rtlTcpRow_ = fieldRow(this, "rtl_tcp server (host or host:port)", rtlTcp_, "dvb-rtl-tcp");
    column->addWidget(rtlTcpRow_);
    connect(rtlTcp_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.rtlTcp = text; });

    eightBit_ =
        new SwitchRow("dvb-rx-eight-bit", "8-bit samples", "Halves the network traffic. Needs Rizeze firmware.", this);
    column->addWidget(eightBit_);
    connect(eightBit_, &SwitchRow::toggled, this, [this](bool on) {
        state_.rxEightBit = on;
        panel_.changed();
    });

    note_ = plainLabel(
        "DVB-T is demodulated by OnAir (onair-cli), the external receiver program, by its author; "
        "see the OnAir project's web page.\nOnAir's contributors are listed on the project's contributors page.",
        "dvb-onair-note", this);
    makeSmall(note_);
    column->addWidget(note_);
}

// A search that is still suspended checks live.exists() when it resumes and leaves without
// touching the destroyed section.
DvbRxSection::~DvbRxSection() { lifetime_.close(); }

// The callback is optional. Without it the message is dropped here, and the finder's result shows
// only under its button.
void DvbRxSection::setDialogError(const std::optional<std::string>& message) {
    if (panel_.setDialogError) panel_.setDialogError(message);
}

// Repeating this is harmless, as it only reads the shared state. Three cases steer what is shown:
// the board demodulates (`local` is false), the board's IQ samples are demodulated here (`local`
// and `boardIq`), or an RTL source is used.
void DvbRxSection::sync() {
    const auto& s = state_;
    const bool saving = s.saving;
    const bool rtl = DvbPanelState::isRtlSource(s.rxSource);
    const bool local = s.localDemodulation();
    const bool boardIq = s.boardIq();
    {
        const QSignalBlocker block(source_);
        source_->setCurrentIndex(static_cast<int>(s.rxSource.value()));
        source_->setProperty("identityKey",
                             QString::fromLatin1(s.rxSource.name().data(), static_cast<int>(s.rxSource.name().size())));
        source_->setEnabled(!saving);
    }
    if (!local) {
        explanation_->setText(
            "The board demodulates DVB-T and sends its stream; the app tunes the board's receiver to "
            "this frequency and bandwidth.");
    } else if (boardIq) {
        explanation_->setText(
            "The board's raw IQ samples are demodulated on this computer. Receive pauses while the "
            "board transmits.");
    } else {
        explanation_->setText(
            "The RTL-SDR samples at up to 2.4 Msps, so it can receive DVB-T channels up to 2 MHz wide.");
    }
    // setText() moves the cursor to the end, so writing an unchanged text would disturb someone
    // typing in the middle. The gain, device and server fields below follow the same rule.
    if (frequency_->text() != s.rxFrequency) frequency_->setText(s.rxFrequency);
    frequency_->setEnabled(!saving);

    port_->setVisible(!local);
    port_->setValue(s.rxPort);
    port_->setEnabled(!saving);

    {
        // The last entry is the fallback when the state's bandwidth is not offered. With 6 MHz in
        // the state and an RTL source, no kept entry equals 6, so the widest remaining one is
        // selected; the state itself is not changed here.
        bandwidths_ = dvbRxBandwidths(rtl);
        int current = static_cast<int>(bandwidths_.size()) - 1;
        for (std::size_t i = 0; i < bandwidths_.size(); ++i) {
            if (bandwidths_[i] == s.rxBandwidthMhz) current = static_cast<int>(i);
        }
        // The items depend on the source, and the source's name is part of the key, so switching
        // sources refills the box. The index is set after that, because clearing and adding items
        // moves the selection.
        const QString key = "dvb-rx-bw-" +
                            QString::fromLatin1(s.rxSource.name().data(), static_cast<int>(s.rxSource.name().size())) +
                            "-" + mhzText(s.rxBandwidthMhz);
        const QSignalBlocker block(bandwidth_);
        if (bandwidth_->property("identityKey").toString() != key) {
            bandwidth_->clear();
            for (const double mhz : bandwidths_) bandwidth_->addItem(mhzText(mhz) + " MHz");
            bandwidth_->setProperty("identityKey", key);
        }
        bandwidth_->setCurrentIndex(current);
        bandwidth_->setEnabled(!saving);
    }

    gainRow_->setVisible(local);
    if (gain_->text() != s.rxGain) gain_->setText(s.rxGain);
    gain_->setEnabled(!saving);
    rtlDeviceRow_->setVisible(local && s.rxSource == DvbRxSource::rtlSdr);
    if (rtlDevice_->text() != s.rtlDevice) rtlDevice_->setText(s.rtlDevice);
    rtlDevice_->setEnabled(!saving);
    find_->setEnabled(!saving && !s.findingRtlSdrs);
    findBusy_->setVisible(s.findingRtlSdrs);
    findAnswer_->setText(findAnswerText_ ? QString::fromStdString(*findAnswerText_) : QString());
    findAnswer_->setVisible(findAnswerText_.has_value());
    rtlTcpRow_->setVisible(local && s.rxSource == DvbRxSource::rtlTcp);
    if (rtlTcp_->text() != s.rtlTcp) rtlTcp_->setText(s.rtlTcp);
    rtlTcp_->setEnabled(!saving);
    eightBit_->setVisible(local && boardIq);
    eightBit_->setChecked(s.rxEightBit);
    eightBit_->setSwitchEnabled(!saving);
    note_->setVisible(local);
}

// Marks the search as running, drops the previous answer and then acts on the number of dongles:
// none gives a message, one is taken without asking, several open a chooser. After each co_await
// the section may be gone, so live.exists() has to be checked before any member is used.
QCoro::Task<> DvbRxSection::findRtlSdrs() {
    const auto live = lifetime_.watch();
    state_.findingRtlSdrs = true;
    findAnswerText_.reset();
    setDialogError(std::nullopt);
    panel_.changed();
    try {
        // One branch each: GCC 12 mishandles co_await inside a conditional expression.
        const auto list = panel_.options().listRtlSdrs;
        std::vector<OnAirDevice> devices;
        // A listing function from the panel's options takes precedence over listRtlSdrDevices().
        // `list` is a local copy, which keeps the callable alive while its coroutine is suspended.
        if (list) {
            devices = co_await list();
        } else {
            devices = co_await listRtlSdrDevices();
        }
        if (!live.exists()) co_return;
        if (devices.empty()) {
            findAnswerText_ = kNoRtlSdr;
            setDialogError(std::string(kNoRtlSdr));
        } else if (devices.size() == 1) {
            state_.rtlDevice = QString::fromStdString(devices.front().selector());
        } else {
            auto* chooser = new QDialog(this);
            chooser->setObjectName("rtl-sdr-chooser");
            chooser->setWindowTitle("RTL-SDR");
            auto* layout = new QVBoxLayout(chooser);
            auto* entries = new QListWidget(chooser);
            entries->setObjectName("rtl-sdr-list");
            for (const auto& device : devices) entries->addItem(rtlSdrEntry(device));
            layout->addWidget(entries);
            int chosen = -1;
            // `chosen` is captured by reference and lives in this coroutine while the dialog is
            // open. It stays -1 when the dialog is closed without a choice, and the device text is
            // then left as it was. A click that also activates the item stores the same row twice,
            // which does no harm.
            const auto choose = [chooser, entries, &chosen](QListWidgetItem* item) {
                chosen = entries->row(item);
                chooser->accept();
            };
            connect(entries, &QListWidget::itemClicked, chooser, choose);
            // The keyboard chooses too: arrows move through the dongles, Return takes one.
            connect(entries, &QListWidget::itemActivated, chooser, choose);
            entries->setCurrentRow(0);
            entries->setFocus(Qt::OtherFocusReason);
            co_await openAndAwait(chooser);
            // The chooser is a child of this section and is destroyed with it, so this check must
            // come before the chooser is used again.
            if (!live.exists()) co_return;
            chooser->deleteLater();
            if (chosen >= 0 && chosen < static_cast<int>(devices.size())) {
                state_.rtlDevice = QString::fromStdString(devices[static_cast<std::size_t>(chosen)].selector());
            }
        }
    } catch (const std::exception&) {
        if (!live.exists()) co_return;
        findAnswerText_ = kCannotList;
        setDialogError(std::string(kCannotList));
    }
    // An empty list, a dismissed chooser and a failed listing all arrive here too, so the button
    // is released after each of them.
    state_.findingRtlSdrs = false;
    panel_.changed();
}

}  // namespace telvor
