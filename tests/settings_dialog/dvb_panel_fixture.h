// The DVB board block on its own in a window, with the dialog's own board client, fake boards on 127.0.0.N
// port 8087 (the port the block always asks) and a private secure-store service on the real keyring.
#pragma once

#include "core/secure_store.h"
#include "core/station_settings.h"
#include "dvb/dvb_client.h"
#include "fake_board.h"
#include "settings_dialog/dvb_board_panel.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUuid>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace telvor::testing {

using namespace std::chrono_literals;

// A fake board listening on 127.0.0.N:8087, N picked from the test's name; the next N when that one is taken.
inline std::unique_ptr<fake::FakeBoard> boardOn8087() {
    int n = static_cast<int>(fake::loopbackForTest().toIPv4Address() & 0xFF);
    for (int tries = 0; tries < 253; ++tries) {
        auto board = std::make_unique<fake::FakeBoard>();
        // A uuid of its own: pairings stored on the keyring by other tests are never this board's.
        board->identity.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        if (board->listen(fake::loopback(n), 8087)) return board;
        n = n >= 254 ? 2 : n + 1;
    }
    ADD_FAILURE() << "no loopback address with port 8087 free";
    return nullptr;
}

// A loopback address on which nothing listens on port 8087.
inline QString silentHost() {
    for (int n = 254; n > 1; --n) {
        fake::FakeBoard probe;
        if (probe.listen(fake::loopback(n), 8087)) return fake::loopback(n).toString();
    }
    return "127.0.0.254";
}

// The transmitter status reply of a board, with the keys the sections read.
inline fake::Json txStatusReply(const std::string& summary, fake::Json extra = fake::Json::object()) {
    fake::Json status{{"on_air", false},     {"armed", true},
                      {"inhibit", false},    {"summary", summary},
                      {"max_atten_db", -10}, {"safety", {{"max_tx_sec", 300}, {"tot_rem_s", -1}, {"on_air_sec", 0}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) status[it.key()] = it.value();
    return status;
}

inline DvbDevice deviceOf(const fake::FakeBoard& board) {
    return DvbDevice::fromJson(board.description(), board.host().toStdString());
}

class DvbPanelTest : public ::testing::Test {
protected:
    void SetUp() override { QApplication::setFont(QFont("DejaVu Sans", 9)); }

    void TearDown() override {
        window_.reset();
        if (client_) runTask(client_->close());
    }

    static DvbClientOptions quickClient() {
        DvbClientOptions o;
        o.connectLimit = 1500ms;
        o.headLimit = 3s;
        o.bodyLimit = 3s;
        o.discoveryWindow = 600ms;
        return o;
    }

    DvbBoardPanel& open(DvbBoardPanelOptions options = {}, DvbClientOptions clientOptions = quickClient()) {
        client_ = std::make_unique<DvbClient>(clientOptions);
        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        panel_ = new DvbBoardPanel(settings, *client_, std::move(options), window_.get());
        panel_->setDialogError = [this](const std::optional<std::string>& message) { dialogError = message; };
        panel_->onChanged = [this] { ++changes; };
        layout->addWidget(panel_);
        window_->resize(560, 900);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *panel_;
    }

    template <typename T = QWidget>
    T* find(const QString& name) const {
        return findNamed<T>(window_.get(), name);
    }
    bool shown(const QString& name) const { return find(name)->isVisibleTo(window_.get()); }

    static void typeInto(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            // keyClicks knows ASCII only; other characters arrive as key events carrying their text.
            for (const QChar c : text) {
                if (c.unicode() < 0x80) {
                    QTest::keyClick(field, c.toLatin1());
                } else {
                    QTest::sendKeyEvent(QTest::Press, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
                    QTest::sendKeyEvent(QTest::Release, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
                }
            }
        }
    }
    // A check box reacts only on its box and text: it is clicked on its box.
    static void click(QAbstractButton* button) {
        if (qobject_cast<QCheckBox*>(button)) {
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
        } else {
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }
    // Opens the dropdown and clicks the entry, as a person does.
    static void choose(QComboBox* box, int index) {
        ASSERT_GE(index, 0);
        box->showPopup();
        QAbstractItemView* view = box->view();
        ASSERT_TRUE(waitUntil([&] { return view->isVisible(); }));
        view->scrollTo(view->model()->index(index, 0));
        QApplication::processEvents();
        const QRect rect = view->visualRect(view->model()->index(index, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
        waitUntil([&] { return !view->isVisible(); }, 2s);
    }

    // Types the board's host and clicks Connect, then waits for the selection to end.
    void connectTo(const fake::FakeBoard& board) {
        typeInto(find<QLineEdit>("dvb-board-host"), board.host());
        click(find<QPushButton>("dvb-connect"));
        ASSERT_TRUE(waitUntil([&] { return !panel_->state().connecting; }));
    }

    // The answer to a click of `button` shows in the line `result` beside the button (in its row or right under
    // it), not only at the far end of the form.
    void expectAnswerBeside(QWidget* button, const QString& result, const std::string& text) {
        settleLayout();
        auto* line = find<QLabel>(result);
        EXPECT_TRUE(line->isVisibleTo(window_.get())) << result.toStdString();
        EXPECT_EQ(line->text().toStdString(), text);
        const QRect at(line->mapTo(window_.get(), QPoint(0, 0)), line->size());
        const QRect of(button->mapTo(window_.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(at.top() <= of.bottom() + 12 && of.top() <= at.bottom())
            << result.toStdString() << " at y " << at.top() << "-" << at.bottom() << ", its button at y " << of.top()
            << "-" << of.bottom();
        EXPECT_GE(line->width(), 120) << "room to read it";
    }

    // Every picture of the panel also shows its frame: the panel's edge stands out from the window.
    // The window is as high as what it shows: the hint is read once the layout has taken the last change.
    QImage screenshot(const QString& name) {
        settleLayout();
        window_->resize(560, std::max(300, window_->sizeHint().height()));
        const QImage image = saveScreenshot(window_.get(), name);
        const QPoint edge = panel_->mapTo(window_.get(), QPoint(0, panel_->height() / 2));
        EXPECT_GE(contrast(image.pixelColor(edge), stationColors().background), 3) << name.toStdString();
        return image;
    }

    // A private service name on the real keyring, so stored pairings of other runs are never seen.
    ScopedSecureStore store_{QStringLiteral("telvor-test-dvb-panel")};
    StationSettings settings;
    std::optional<std::string> dialogError;
    int changes = 0;
    std::unique_ptr<DvbClient> client_;
    std::unique_ptr<QWidget> window_;
    DvbBoardPanel* panel_ = nullptr;
};

}  // namespace telvor::testing
