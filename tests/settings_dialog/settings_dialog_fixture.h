// The settings dialog as a test opens it: a preferences file of the test's own, the session's real keyring
// under a service name of the test's own, scripted device listing, encoder probes, diagnostics and an update
// checker that never leaves the machine; and the helpers that drive it as a person would.
#pragma once

#include "settings_dialog/settings_dialog.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace telvor::testing {

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A gate a scripted operation waits on until the test opens it.
using Gate = std::shared_ptr<SharedPromise<>>;
inline Gate newGate() { return std::make_shared<SharedPromise<>>(); }

class SettingsDialogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString prefsPath;
    StationSettings shared;
    std::unique_ptr<SettingsDialog> dialog;

    // Scripted services.
    DshowDevices devices{
        {{"cam-a", "Camera A"}, {"cam-b", "Camera B"}}, {{"mic-a", "Mic A"}, {"mic-b", "Mic B"}}, QString()};
    bool devicesFail = false;
    int scans = 0;
    Gate scanGate;
    bool nvenc = false;
    bool amf = false;
    std::vector<QString> speakerList{"Speakers", "Headphones"};
    std::vector<double> previewed;
    Gate saveGate;
    std::vector<bool> verboseSet;
    std::exception_ptr collectFailure;
    std::optional<ScopedPreferencesFile> prefsFile;
    std::optional<ScopedSecureStore> secureStore;
    // The dialog opened by a press that lacked what its transmission needs.
    bool markNeeded = false;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        prefsPath = dir.path() + "/telvor_zaviredud.json";
        prefsFile.emplace(prefsPath);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        secureStore.emplace(QStringLiteral("telvor-test-%1-%2.%3")
                                .arg(::getpid())
                                .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name())));
        QApplication::setFont(QFont("DejaVu Sans", 9));
    }
    void TearDown() override {
        dialog.reset();
        spinFor(std::chrono::milliseconds(20));
        try {
            runTask(SecureStore::remove(StationSettings::streamKeyEntry));
        } catch (...) {}
        prefsFile.reset();
        secureStore.reset();
    }

    SettingsDialogOperations operations() {
        SettingsDialogOperations o;
        o.listDevices = [this]() -> QCoro::Task<DshowDevices> {
            ++scans;
            if (scanGate) {
                auto gate = scanGate;
                co_await gate->result();
            }
            if (devicesFail) throw StateError("ffmpeg: not found");
            co_return devices;
        };
        o.nvencAvailable = [this]() -> QCoro::Task<bool> { co_return nvenc; };
        o.amfAvailable = [this]() -> QCoro::Task<bool> { co_return amf; };
        o.setVerboseDiagnostics = [this](bool on) { verboseSet.push_back(on); };
        o.save = [this](StationSettings settings) -> QCoro::Task<> {
            if (saveGate) {
                auto gate = saveGate;
                co_await gate->result();
            }
            co_await settings.save();
        };
        o.collectDiagnostics = [this](StationSettings, BoardHeaders) -> QCoro::Task<CollectedDiagnostics> {
            if (collectFailure) std::rethrow_exception(collectFailure);
            co_return CollectedDiagnostics{"report text", dir.path() + "/diagnostics.txt", "0.1.0", "Linux"};
        };
        o.updateActions.installerEdition = [] { return false; };
        return o;
    }

    SettingsDialogInputs inputs() {
        SettingsDialogInputs in;
        in.settings = &shared;
        in.speakerNames = [this]() -> QCoro::Task<std::vector<QString>> { co_return speakerList; };
        in.previewSpeakerVolume = [this](double v) { previewed.push_back(v); };
        // A checker that never leaves the machine: its fetch fails at once.
        in.updateChecker = UpdateChecker({
            .fetch = [](QUrl, std::optional<std::string>,
                        std::chrono::milliseconds) -> QCoro::Task<UpdateHttpResponse> {
                throw StateError("offline");
                co_return UpdateHttpResponse{};
            },
        });
        in.installUpdate = [](QString, WindowsUpdateAsset) -> QCoro::Task<> { co_return; };
        in.markNeeded = markNeeded;
        return in;
    }

    SettingsDialog* open(SettingsDialogOperations ops) {
        dialog = std::make_unique<SettingsDialog>(inputs(), std::move(ops));
        dialog->resize(620, 900);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog.get();
    }
    SettingsDialog* open() {
        auto* d = open(operations());
        EXPECT_TRUE(waitUntil([d] { return !d->draft().scanningDevices; }));
        return d;
    }

    template <typename T = QWidget>
    T* named(const QString& name) {
        return findNamed<T>(dialog.get(), name);
    }
    void click(const QString& name) {
        auto* b = named<QAbstractButton>(name);
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        // A click lands where the widget is on screen: let pending layouts settle and scroll it into view first.
        QApplication::processEvents();
        QApplication::processEvents();
        if (auto* scroll = dialog->findChild<QScrollArea*>("settings-scroll"); scroll && scroll->isAncestorOf(b)) {
            scroll->ensureWidgetVisible(b, 10, 10);
        }
        // A check box reacts to its indicator and text, not to the empty rest of its row.
        const QPoint at = qobject_cast<QCheckBox*>(b) ? QPoint(8, b->height() / 2) : b->rect().center();
        QTest::mouseClick(b, Qt::LeftButton, {}, at);
    }
    void typeInto(const QString& name, const QString& text, bool clear = true) {
        auto* edit = named<QLineEdit>(name);
        if (clear) {
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Backspace);
        }
        QTest::keyClicks(edit, text);
    }
    // Chooses the entry whose text is `text` the way the keyboard does on a focused combo box.
    void choose(const QString& name, const QString& text) {
        auto* combo = named<QComboBox>(name);
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString() << " not in " << name.toStdString();
        combo->setFocus();
        int steps = index - combo->currentIndex();
        if (combo->currentIndex() < 0) {
            QTest::keyClick(combo, Qt::Key_Home);
            steps = index;
        }
        for (; steps > 0; --steps) QTest::keyClick(combo, Qt::Key_Down);
        for (; steps < 0; ++steps) QTest::keyClick(combo, Qt::Key_Up);
        ASSERT_EQ(combo->currentIndex(), index);
    }
    QString errorLine() {
        auto* line = named<QLabel>("error-line");
        return line->isVisibleTo(dialog.get()) ? line->text() : QString();
    }
    bool shown(const QString& name) { return named(name)->isVisibleTo(dialog.get()); }
    Json storedPrefs() { return parseJson(readFile(prefsPath).toStdString()).value_or(Json()); }
    static std::optional<std::string> storedKey() {
        return runTask(SecureStore::read(StationSettings::streamKeyEntry));
    }
    void expectClosed() {
        EXPECT_TRUE(waitUntil([this] { return !dialog->isVisible(); }));
    }
};

}  // namespace telvor::testing
