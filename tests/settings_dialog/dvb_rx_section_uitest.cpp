// The receiver section: what each source shows, the bandwidth cap of the RTL-SDR, the gain's first text, and the
// RTL-SDR finder running the fake onair-cli.
#include "core/environment.h"
#include "dvb_panel_fixture.h"
#include "settings_dialog/dvb_controls.h"
#include "settings_dialog/dvb_rx_section.h"
#include "support/fixtures.h"

#include <QLabel>
#include <QListWidget>
#include <QToolButton>

using namespace telvor;
using namespace telvor::testing;
using fake::FakeBoard;

namespace {

QString fakeCli() { return fixtureProgram("fake_onair_cli", "onair-cli"); }

// Replaces the panel's RTL-SDR lister with one that runs the given program. The coroutine reads
// its capture from the closure, so the options must keep that closure alive until the task has
// ended.
DvbBoardPanelOptions listingWith(QString program) {
    DvbBoardPanelOptions options;
    options.listRtlSdrs = [program]() -> QCoro::Task<std::vector<OnAirDevice>> {
        co_return co_await listRtlSdrDevices(program, std::chrono::seconds(20));
    };
    return options;
}

}  // namespace

// Adds what these tests repeat on top of the panel fixture: reading the bandwidth menu and
// starting the finder.
class DvbRxSectionTest : public DvbPanelTest {
protected:
    QStringList bandwidths() {
        auto* box = find<QComboBox>("dvb-rx-bw");
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
    // Returns when the search has ended or a modal window is up. With several dongles the flag
    // stays set while the chooser waits for an answer, so callers wait once more for what they
    // expect. The 25 s outlast the 20 s given to the lister, which lets its own failure arrive
    // first.
    void findDongles() {
        click(find<QToolButton>("dvb-rtl-find"));
        ASSERT_TRUE(
            waitUntil([&] { return !panel_->state().findingRtlSdrs || QApplication::activeModalWidget(); }, 25s));
    }
};

TEST_F(DvbRxSectionTest, AutomaticFollowsTheBoardsReceiver) {
    struct Case {
        const char* name;
        bool rx;
        bool boardIq;
    };
    for (const Case& c : {Case{"board with a receiver", true, false}, Case{"Pluto without a receiver", false, true}}) {
        SCOPED_TRACE(c.name);
        auto board = boardOn8087();
        // Set before connecting, because the automatic source is resolved from the identity the
        // board reports.
        board->identity.rxPresent = c.rx;
        settings.dvbtRx = DvbIqReceive(DvbRxSource::automatic, 1255, 6, std::nullopt, "", "", false, std::nullopt);
        open();
        connectTo(*board);
        // The menu keeps naming the automatic choice; only the explanation and the rows below it
        // tell which way of receiving was picked.
        EXPECT_EQ(find<QComboBox>("dvb-rx-source")->currentText(), "SDR Transmitter");
        EXPECT_EQ(find<QLabel>("dvb-rx-explanation")->text(),
                  c.boardIq
                      ? "The board's raw IQ samples are demodulated on this computer. Receive pauses while the board "
                        "transmits."
                      : "The board demodulates DVB-T and sends its stream; the app tunes the board's receiver to this "
                        "frequency and bandwidth.");
        // Gain, 8-bit samples and the OnAir note belong to demodulating on this computer, the
        // input port to the board's own receiver, so one group replaces the other.
        EXPECT_EQ(shown("dvb-rx-gain"), c.boardIq);
        EXPECT_EQ(shown("dvb-rx-eight-bit"), c.boardIq);
        EXPECT_EQ(shown("settings-rx-port"), !c.boardIq);
        EXPECT_EQ(shown("dvb-onair-note"), c.boardIq);
        // Neither outcome of the automatic source caps the bandwidth: all nine entries are offered
        // and the stored 6 MHz stays selected.
        EXPECT_EQ(bandwidths().size(), 9);
        EXPECT_EQ(find<QComboBox>("dvb-rx-bw")->currentText(), "6 MHz");
        if (c.boardIq) screenshot("dvb-receiver-board-iq");
    }
}

TEST_F(DvbRxSectionTest, AnRtlSourceCapsTheBandwidthAndHidesTheTransmitter) {
    settings.dvbtRx = DvbIqReceive(DvbRxSource::automatic, 1255, 6, std::nullopt, "", "", false, std::nullopt);
    auto& panel = open();
    EXPECT_TRUE(shown("dvb-tx-section"));
    // Entries are chosen by position: 2 is the RTL-SDR on USB, 3 the one reached over the network
    // and 0 the automatic source.
    choose(find<QComboBox>("dvb-rx-source"), 2);
    EXPECT_EQ(panel.state().rxSource, DvbRxSource::rtlSdr);
    // The stored 6 MHz is above what this source takes, so the panel's value itself is lowered to
    // 2, not just the menu's list.
    EXPECT_EQ(panel.state().rxBandwidthMhz, 2.0);
    EXPECT_EQ(bandwidths(), (QStringList{"1 MHz", "1.7 MHz", "2 MHz"}));
    EXPECT_EQ(find<QComboBox>("dvb-rx-bw")->currentText(), "2 MHz");
    // The key carries the source and the bandwidth, so it differs once either changes.
    EXPECT_EQ(find<QComboBox>("dvb-rx-bw")->property("identityKey").toString(), "dvb-rx-bw-rtlSdr-2");
    EXPECT_FALSE(shown("dvb-tx-section"));
    EXPECT_TRUE(shown("dvb-rtl-device"));
    EXPECT_FALSE(shown("dvb-rtl-tcp"));
    EXPECT_FALSE(shown("dvb-rx-eight-bit"));
    EXPECT_EQ(find<QLabel>("dvb-rx-explanation")->text(),
              "The RTL-SDR samples at up to 2.4 Msps, so it can receive DVB-T channels up to 2 MHz wide.");
    screenshot("dvb-receiver-rtl-sdr");
    // The two RTL-SDR sources share the cap but each shows its own field for reaching the device.
    choose(find<QComboBox>("dvb-rx-source"), 3);
    EXPECT_TRUE(shown("dvb-rtl-tcp"));
    EXPECT_FALSE(shown("dvb-rtl-device"));
    choose(find<QComboBox>("dvb-rx-source"), 0);
    EXPECT_EQ(panel.state().rxBandwidthMhz, 2.0) << "switching back keeps the narrower bandwidth";
    EXPECT_EQ(bandwidths().size(), 9);
    EXPECT_TRUE(shown("dvb-tx-section"));
}

TEST_F(DvbRxSectionTest, FirstTextsAndWhatIsSaved) {
    struct Case {
        std::optional<double> gain;
        QString text;
    };
    for (const Case& c : {Case{30.0, "30"}, Case{12.5, "12.5"}, Case{std::nullopt, ""}}) {
        // A stored gain of nothing must come back as nothing: it is shown as an empty field and
        // saved as no value, not as 0 dB. Whole gains lose their decimals while the frequency
        // keeps three, so 1255.25 reads "1255.250".
        settings.dvbtRx = DvbIqReceive(DvbRxSource::boardIq, 1255.25, 2, c.gain, "", "", false, std::nullopt);
        auto& panel = open();
        EXPECT_EQ(find<QLineEdit>("dvb-rx-gain")->text(), c.text);
        EXPECT_EQ(find<QLineEdit>("dvb-rx-frequency")->text(), "1255.250");
        // A fresh record, so the gain found in it can only have come from the panel.
        StationSettings saved;
        ASSERT_TRUE(panel.state().applyTo(saved));
        EXPECT_EQ(saved.dvbtRx.gainDb(), c.gain);
    }
    // Typed numbers are what is stored; text that does not read stops the save.
    settings.dvbtRx = DvbIqReceive(DvbRxSource::rtlSdr, 1255, 2, std::nullopt, "", "", false, 2);
    auto& panel = open();
    typeInto(find<QLineEdit>("dvb-rx-frequency"), "438.5");
    typeInto(find<QLineEdit>("dvb-rtl-device"), " 00000001 ");
    // The frequency and device typed before are fine; this one text alone makes applyTo() refuse.
    typeInto(find<QLineEdit>("dvb-rx-gain"), "abc");
    StationSettings saved;
    EXPECT_FALSE(panel.state().applyTo(saved));
    typeInto(find<QLineEdit>("dvb-rx-gain"), "");
    ASSERT_TRUE(panel.state().applyTo(saved));
    // The device is kept as text: the blanks around it go, but its leading zeros stay, since they
    // are part of the serial. The input port 2 survives although this source does not use it.
    EXPECT_EQ(saved.dvbtRx, DvbIqReceive(DvbRxSource::rtlSdr, 438.5, 2, std::nullopt, "00000001", "", false, 2));
}

// The port is optional in the stored record. With none stored neither segment may look selected,
// and the panel holds a port once the operator picks one.
TEST_F(DvbRxSectionTest, TheReceiveInputShowsNoSegmentWithoutAStoredPort) {
    settings.dvbtRx = DvbIqReceive(DvbRxSource::automatic, 1255, 6, std::nullopt, "", "", false, std::nullopt);
    auto& panel = open();
    auto* one = find<QPushButton>("settings-rx-port-1");
    auto* two = find<QPushButton>("settings-rx-port-2");
    EXPECT_FALSE(one->isChecked());
    EXPECT_FALSE(two->isChecked());
    click(two);
    EXPECT_EQ(panel.state().rxPort, 2);
    click(two);  // the selected segment stays selected
    EXPECT_TRUE(two->isChecked());
    EXPECT_FALSE(one->isChecked());
    EXPECT_EQ(panel.state().rxPort, 2);
}

TEST_F(DvbRxSectionTest, TheFinderFillsTheField) {
    settings.dvbtRx = DvbIqReceive(DvbRxSource::rtlSdr, 1255, 2, std::nullopt, "", "", false, std::nullopt);
    {
        // One dongle without a serial is entered by its index; the program is found through TELVOR_ONAIR_CLI.
        const ScopedEnvironment cli("TELVOR_ONAIR_CLI", fakeCli().toStdString());
        // The fields are parted by tabs: index, driver, name and serial, with a dash where the
        // dongle has no serial. That is why the field ends up with the index 3.
        const ScopedEnvironment devices("FAKE_ONAIR_DEVICES", "3\trtlsdr\tNooElec NESDR\t-\n");
        // Opened without a lister of its own, so this block goes through the panel's default one
        // and the environment variable.
        auto& panel = open();
        findDongles();
        // findDongles() also returns for a modal window, so the end of the search is waited for on
        // its own.
        ASSERT_TRUE(waitUntil([&] { return !panel.state().findingRtlSdrs; }));
        EXPECT_EQ(find<QLineEdit>("dvb-rtl-device")->text(), "3");
        EXPECT_FALSE(dialogError);
    }
    {
        const ScopedEnvironment devices("FAKE_ONAIR_DEVICES", "");
        auto& panel = open(listingWith(fakeCli()));
        findDongles();
        ASSERT_TRUE(waitUntil([&] { return !panel.state().findingRtlSdrs; }));
        // The same answer goes two ways: to the dialog's error line and to a label beside the
        // button that was pressed.
        EXPECT_EQ(dialogError, DvbRxSection::kNoRtlSdr);
        expectAnswerBeside(find("dvb-rtl-find"), "dvb-rtl-find-result", DvbRxSection::kNoRtlSdr);
        screenshot("dvb-rtl-none-found");
    }
    {
        // A program that cannot be found has to read differently from a search that found nothing,
        // and it names the variable that helps.
        auto& panel = open(listingWith("/nonexistent/onair-cli"));
        findDongles();
        ASSERT_TRUE(waitUntil([&] { return !panel.state().findingRtlSdrs; }));
        EXPECT_EQ(dialogError,
                  "Could not list RTL-SDRs. The OnAir receiver (onair-cli) is missing; set TELVOR_ONAIR_CLI.");
        expectAnswerBeside(find("dvb-rtl-find"), "dvb-rtl-find-result",
                           "Could not list RTL-SDRs. The OnAir receiver (onair-cli) is missing; set TELVOR_ONAIR_CLI.");
    }
}

TEST_F(DvbRxSectionTest, TwoDonglesOpenTheChooser) {
    // The field starts with a text no dongle has, which shows whether dismissing the chooser
    // leaves it alone.
    settings.dvbtRx = DvbIqReceive(DvbRxSource::rtlSdr, 1255, 2, std::nullopt, "kept", "", false, std::nullopt);
    auto& panel = open(listingWith(fakeCli()));  // the fake lists two dongles by default
    findDongles();
    ASSERT_TRUE(waitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    auto* chooser = QApplication::activeModalWidget();
    EXPECT_EQ(chooser->windowTitle(), "RTL-SDR");
    auto* list = findNamed<QListWidget>(chooser, "rtl-sdr-list");
    ASSERT_EQ(list->count(), 2);
    // Each row ends with what will be entered in the field: the serial where there is one,
    // otherwise the index.
    EXPECT_EQ(list->item(0)->text(), "Generic RTL2832U OEM (00000001)");
    EXPECT_EQ(list->item(1)->text(), "NooElec NESDR (1)");
    QTest::keyClick(chooser, Qt::Key_Escape);  // dismissed
    // The search counts as running until the chooser is answered, so a cleared flag also means the
    // dialog is done with it.
    ASSERT_TRUE(waitUntil([&] { return !panel.state().findingRtlSdrs; }));
    EXPECT_EQ(find<QLineEdit>("dvb-rtl-device")->text(), "kept");

    findDongles();
    ASSERT_TRUE(waitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    list = findNamed<QListWidget>(QApplication::activeModalWidget(), "rtl-sdr-list");
    // Item rectangles are given in the viewport's coordinates, so the click goes to the viewport
    // and not to the list. One click takes the row and closes the chooser.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    ASSERT_TRUE(waitUntil([&] { return !panel.state().findingRtlSdrs; }));
    EXPECT_EQ(find<QLineEdit>("dvb-rtl-device")->text(), "1");

    // From the keyboard alone: the list has the focus, Down moves to the second dongle and Return takes it; Up
    // and Return the first.
    for (const auto& [key, device] : {std::pair{Qt::Key_Down, "1"}, std::pair{Qt::Key_Up, "00000001"}}) {
        findDongles();
        ASSERT_TRUE(waitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
        list = findNamed<QListWidget>(QApplication::activeModalWidget(), "rtl-sdr-list");
        // Keys sent before the list has the focus would not prove that it works from the keyboard
        // alone.
        ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }));
        // Up needs a row to leave: Down goes to the second dongle first, and Up then returns to
        // the first, whose serial is expected.
        if (key == Qt::Key_Up) QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, key);
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !panel.state().findingRtlSdrs; }));
        EXPECT_EQ(find<QLineEdit>("dvb-rtl-device")->text(), device);
    }
}
