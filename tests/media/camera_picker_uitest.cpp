// The camera picker driven as a person would: against the test capture backend with real FFmpeg
// snapshots, and with scripted listings and snapshots for the failures, the cache and a refresh that
// overtakes an older pass. Screenshots are kept as artefacts.
#include "core/environment.h"
#include "media/device_picker.h"

#include "core/child_process.h"
#include "core/errors.h"
#include "media/camera.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"

#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace telvor {
namespace {

using namespace std::chrono_literals;

// The cameras once the test lets the listing answer, so that the dialog is seen while it loads.
QCoro::Task<std::vector<CaptureDevice>> camerasAfter(SharedResult<> answer) {
    co_await answer;
    std::vector<CaptureDevice> cameras = co_await cameraDevices();
    co_return cameras;
}
using detail::CameraTilePicture;
using testing::findNamed;
using testing::spinFor;
using testing::waitUntil;
using Showing = CameraTilePicture::Showing;

// JPEG is lossy even at quality 95, so the colour that comes back may differ slightly from the one
// filled in. Tests compare it with near(), not for equality.
QByteArray solidJpeg(QColor color, QSize size = QSize(160, 120)) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes;
}

QColor centreColour(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

// Each channel may differ by up to 39. That absorbs compression and scaling but still separates
// the colours used here: red and green are 255 apart in two channels.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

void saveArtefact(QWidget* widget, const QString& name) { testing::saveScreenshot(widget, name); }

// The order matters: snapshots are asked for in list order, and tests match request numbers to
// these cameras. The third name is long enough to force a shortened label.
const std::vector<CaptureDevice> threeCameras = {
    {"cam-a", "Desk camera"}, {"cam-b", "Window camera"}, {"cam-c", "A camera with a very long name that cannot fit"}};

// A missing tile throws instead of passing for one of the states, so tests first wait until the
// listing has produced the tiles.
Showing showingOf(const CameraPickerDialog& dialog, const QString& id) {
    auto* tile = dialog.tile(id);
    if (!tile) throw std::runtime_error("no tile for " + id.toStdString());
    return tile->picture()->showing();
}

// Snapshots that answer when the test says so, one promise per call.
struct ScriptedSnapshots {
    std::vector<QString> asked;
    std::vector<std::shared_ptr<SharedPromise<std::optional<QByteArray>>>> answers;

    std::function<QCoro::Task<std::optional<QByteArray>>(QString)> function() {
        return [this](QString id) -> QCoro::Task<std::optional<QByteArray>> {
            // The id and its promise are both stored before the first wait, so asked[i] and
            // answers[i] belong to the same request and asked.size() counts the requests made so
            // far. After the wait only the coroutine's own local is used.
            asked.push_back(id);
            auto answer = std::make_shared<SharedPromise<std::optional<QByteArray>>>();
            answers.push_back(answer);
            auto result = answer->result();
            co_return co_await result;
        };
    }
    // An index that was not asked for yet throws, so a test waits for asked to grow before it
    // answers.
    void answer(std::size_t index, std::optional<QByteArray> jpeg) { answers.at(index)->resolve(std::move(jpeg)); }
    // What the test left unanswered ends empty, so no refresh waits on it after the test.
    ~ScriptedSnapshots() {
        // This also reaches promises the test has answered already, so resolve() has to accept a
        // second call, and the first answer has to stand.
        for (const auto& pending : answers) pending->resolve(std::nullopt);
    }
};

std::function<QCoro::Task<std::vector<CaptureDevice>>()> listing(std::vector<CaptureDevice> devices) {
    return [devices]() -> QCoro::Task<std::vector<CaptureDevice>> { co_return devices; };
}

class CameraPickerTest : public ::testing::Test {
protected:
    void open(CameraPickerDialog& dialog) {
        // The size hint is applied explicitly because the layout test expects an exact body size.
        dialog.resize(dialog.sizeHint());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
    // The dialogs are locals of the test bodies and die before this fixture member. The function
    // given to them captures its address, so it has to outlive them.
    ScriptedSnapshots snapshots;
};

TEST_F(CameraPickerTest, ShowsTheTestCamerasWithRealSnapshotsAndAnswersTheTappedOne) {
    const ScopedEnvironment capture(testCaptureVariable, "1");
    const QString current = "telvor-test:640x480";
    QByteArray live = solidJpeg(Qt::red);
    int snapshotCalls = 0;
    CameraPickerDialog::Config config;
    SharedPromise<> answer;
    config.loadDevices = [listed = answer.result()] { return camerasAfter(listed); };
    config.currentDevice = current;
    // Captured by reference: assigning a new picture to live later in the test changes what the
    // dialog gets the next time it asks.
    config.liveFrame = [&live] { return std::optional<QByteArray>(live); };
    config.snapshot = [&snapshotCalls](QString id) {
        ++snapshotCalls;
        // The silent camera would hold the pass for the whole default limit.
        return cameraSnapshot(id, id == testCameraSilent ? 2s : 8s);
    };
    CameraPickerDialog dialog(config);
    open(dialog);
    // The listing cannot finish before answer is resolved below, so the loading state is certain
    // to be on screen here, however fast the machine.
    EXPECT_TRUE(findNamed<QWidget>(&dialog, "camera-picker-loading")->isVisible());
    EXPECT_EQ(findNamed<QToolButton>(&dialog, "camera-picker-refresh")->toolTip(), "Refresh");
    answer.resolve();

    ASSERT_TRUE(waitUntil([&] { return dialog.tile("telvor-test:hang") != nullptr; }, 20s));
    const auto tiles = dialog.findChildren<detail::CameraTile*>("camera-tile");
    ASSERT_EQ(tiles.size(), 5);
    saveArtefact(&dialog, "camera-picker-loading-snapshots");

    // Every other camera is tried in turn: the working ones give pictures, the failing and the silent one none.
    ASSERT_TRUE(waitUntil([&] { return showingOf(dialog, "telvor-test:hang") != Showing::waiting; }, 60s));
    // Five cameras are listed and the one in use is left out, which leaves four snapshots. The
    // silent camera's tile leaves the waiting state only when its own 2 s limit has passed.
    EXPECT_EQ(snapshotCalls, 4);
    EXPECT_EQ(showingOf(dialog, "telvor-test:320x240"), Showing::picture);
    EXPECT_EQ(showingOf(dialog, "telvor-test:1280x720"), Showing::picture);
    EXPECT_EQ(showingOf(dialog, "telvor-test:fail"), Showing::noPreview);
    EXPECT_EQ(showingOf(dialog, "telvor-test:hang"), Showing::noPreview);
    EXPECT_TRUE(findNamed<QLabel>(dialog.tile("telvor-test:fail"), "camera-tile-no-preview")->isVisible());
    // The picture has the width of the snapshot, 320, not the 1280 of the camera's name.
    EXPECT_EQ(dialog.tile("telvor-test:1280x720")->picture()->image().width(), 320);

    // The camera in use shows its live picture, follows it, and is marked.
    auto* inUse = dialog.tile(current);
    EXPECT_EQ(showingOf(dialog, current), Showing::picture);
    EXPECT_TRUE(near(centreColour(inUse->picture()->grab().toImage()), Qt::red));
    live = solidJpeg(Qt::green);
    // Nothing tells the dialog about the new picture. It has to fetch the live frame again by
    // itself, within 2 s.
    ASSERT_TRUE(waitUntil([&] { return near(centreColour(inUse->picture()->grab().toImage()), Qt::green); }, 2s));
    EXPECT_TRUE(findNamed<QLabel>(inUse, "camera-tile-in-use")->isVisible());
    EXPECT_EQ(findNamed<QLabel>(inUse, "camera-tile-in-use")->text(), "In use");
    EXPECT_EQ(dialog.tile("telvor-test:320x240")->findChild<QLabel*>("camera-tile-in-use"), nullptr);
    EXPECT_EQ(findNamed<QLabel>(dialog.tile("telvor-test:320x240"), "camera-tile-label")->text(),
              "Test pattern 320x240");
    // Its outline is drawn in the highlight colour.
    const QImage tileImage = inUse->grab().toImage();
    EXPECT_TRUE(near(tileImage.pixelColor(tileImage.width() / 2, 1), dialog.palette().color(QPalette::Highlight)));
    saveArtefact(&dialog, "camera-picker-listed");

    // The spy has to exist before the click, because the signal is expected to have been sent by
    // the time mouseClick() returns.
    QSignalSpy finished(&dialog, &QDialog::finished);
    auto* wanted = dialog.tile("telvor-test:1280x720");
    QTest::mouseClick(wanted, Qt::LeftButton, {}, wanted->rect().center());
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    EXPECT_EQ(dialog.chosen(), "telvor-test:1280x720");
}

TEST_F(CameraPickerTest, TilesAreAtMostThreeHundredWideEightApartAndOfTheRightShape) {
    for (const int width : {200, 300, 308, 616, 640, 1000}) {
        SCOPED_TRACE(width);
        int columns = 0;
        const QSize size = detail::CameraTileGrid::tileSize(width, &columns);
        EXPECT_LE(size.width(), 300);
        EXPECT_LE(columns * size.width() + (columns - 1) * 8, width);
        // One more column of full 300-wide tiles must not fit. At 616, one column would fail,
        // since two such tiles and their gap take 608; two columns pass, since three would take
        // 916.
        EXPECT_GT((columns + 1) * 300 + columns * 8, width) << "no more columns than needed";
        EXPECT_NEAR(double(size.width()) / size.height(), 1.3, 0.02);
    }

    CameraPickerDialog::Config config;
    config.loadDevices = listing(threeCameras);
    config.snapshot = snapshots.function();
    CameraPickerDialog dialog(config);
    open(dialog);
    ASSERT_TRUE(waitUntil([&] { return dialog.tile("cam-c") != nullptr; }));
    EXPECT_EQ(findNamed<QWidget>(&dialog, "camera-picker-body")->size(), QSize(640, 420));
    const QRect a = dialog.tile("cam-a")->geometry();
    const QRect b = dialog.tile("cam-b")->geometry();
    // QRect::right() is the last column inside the rectangle, hence the extra 1: a tile at 0 that
    // is 300 wide ends at 299, and with the next at 308 the gap is 308 - 299 - 1 = 8.
    EXPECT_EQ(b.left() - a.right() - 1, 8);
    EXPECT_EQ(a.top(), b.top());
    // The long label is cut to its line.
    auto* label = findNamed<QLabel>(dialog.tile("cam-c"), "camera-tile-label");
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("…")));
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
}

TEST_F(CameraPickerTest, ListingFailuresAndAnEmptyListSayWhatIsWrong) {
    int calls = 0;
    CameraPickerDialog::Config config;
    config.loadDevices = [&calls]() -> QCoro::Task<std::vector<CaptureDevice>> {
        // Thrown inside the coroutine, the error reaches the dialog when it awaits the task. Only
        // the first call fails, so the refresh below gets an empty list instead.
        if (++calls == 1) throw ProcessStartError("ffmpeg not found");
        co_return std::vector<CaptureDevice>{};
    };
    config.snapshot = snapshots.function();
    CameraPickerDialog dialog(config);
    open(dialog);
    // The label exists before the listing has failed; only its visibility changes. That is why it
    // can be looked up first and waited for afterwards.
    auto* error = findNamed<QLabel>(&dialog, "camera-picker-error");
    ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), "Could not list the cameras.");
    saveArtefact(&dialog, "camera-picker-failed");

    QTest::mouseClick(findNamed<QToolButton>(&dialog, "camera-picker-refresh"), Qt::LeftButton);
    auto* empty = findNamed<QLabel>(&dialog, "camera-picker-empty");
    ASSERT_TRUE(waitUntil([&] { return empty->isVisible(); }));
    EXPECT_EQ(empty->text(), "No cameras were found.");
    EXPECT_FALSE(error->isVisible());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(snapshots.asked.empty());
    saveArtefact(&dialog, "camera-picker-empty");
}

TEST_F(CameraPickerTest, TheCameraInUseIsNeverSnapshottedAndWithoutALivePictureSaysNoPreview) {
    CameraPickerDialog::Config config;
    config.loadDevices = listing(threeCameras);
    config.currentDevice = "cam-b";
    config.liveFrame = [] { return std::optional<QByteArray>(); };
    config.snapshot = snapshots.function();
    CameraPickerDialog dialog(config);
    open(dialog);
    // With the first request unanswered there is exactly one, so snapshots are taken one at a
    // time. The camera in use does not wait for its turn: its tile already says that there is no
    // preview.
    ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == 1; }));
    EXPECT_EQ(showingOf(dialog, "cam-b"), Showing::noPreview);
    EXPECT_EQ(showingOf(dialog, "cam-a"), Showing::waiting);
    EXPECT_EQ(showingOf(dialog, "cam-c"), Showing::waiting);
    snapshots.answer(0, solidJpeg(Qt::blue));
    ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == 2; }));
    EXPECT_EQ(showingOf(dialog, "cam-a"), Showing::picture);
    snapshots.answer(1, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return showingOf(dialog, "cam-c") == Showing::noPreview; }));
    // A request that must not come cannot be waited for, so the test leaves it time to appear
    // before it compares the whole list.
    spinFor(300ms);
    EXPECT_EQ(snapshots.asked, (std::vector<QString>{"cam-a", "cam-c"}));
    EXPECT_EQ(showingOf(dialog, "cam-b"), Showing::noPreview);

    // Tapping the camera in use answers it too.
    auto* inUse = dialog.tile("cam-b");
    QTest::mouseClick(inUse, Qt::LeftButton, {}, inUse->rect().center());
    EXPECT_EQ(dialog.chosen(), "cam-b");
}

TEST_F(CameraPickerTest, APictureFromAnEarlierOpeningShowsAtOnceAndOutlivesAnEmptySnapshot) {
    CameraPickerDialog::Config config;
    config.loadDevices = listing(threeCameras);
    config.snapshot = snapshots.function();
    config.initialPictures = {{"cam-c", solidJpeg(Qt::yellow)}};
    CameraPickerDialog dialog(config);
    open(dialog);
    ASSERT_TRUE(waitUntil([&] { return dialog.tile("cam-c") != nullptr; }));
    EXPECT_EQ(showingOf(dialog, "cam-c"), Showing::picture);
    // Each request comes only after the one before was answered, so the loop answers as it goes.
    // All three answers are empty: cam-c keeps its initial picture, while cam-a has none to fall
    // back on.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == i + 1; }));
        snapshots.answer(i, std::nullopt);
    }
    spinFor(100ms);
    EXPECT_EQ(showingOf(dialog, "cam-c"), Showing::picture);
    EXPECT_TRUE(near(centreColour(dialog.tile("cam-c")->picture()->grab().toImage()), Qt::yellow));
    EXPECT_EQ(showingOf(dialog, "cam-a"), Showing::noPreview);
}

TEST_F(CameraPickerTest, RefreshWhileSnapshotsAreTakenDropsTheOlderPass) {
    CameraPickerDialog::Config config;
    config.loadDevices = listing(threeCameras);
    config.snapshot = snapshots.function();
    CameraPickerDialog dialog(config);
    open(dialog);
    ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == 1; }));
    snapshots.answer(0, solidJpeg(Qt::blue));
    ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == 2; }));
    EXPECT_EQ(showingOf(dialog, "cam-a"), Showing::picture);

    QTest::mouseClick(findNamed<QToolButton>(&dialog, "camera-picker-refresh"), Qt::LeftButton);
    // The new pass starts from the initial pictures (none) and asks for cam-a again.
    ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == 3; }));
    EXPECT_EQ(snapshots.asked[2], "cam-a");
    EXPECT_EQ(showingOf(dialog, "cam-a"), Showing::waiting);
    // The older pass's answer for cam-b arrives late: not stored, and that pass asks for nothing more.
    snapshots.answer(1, solidJpeg(Qt::red));
    spinFor(100ms);
    EXPECT_EQ(showingOf(dialog, "cam-b"), Showing::waiting);
    EXPECT_EQ(snapshots.asked.size(), 3u);
    snapshots.answer(2, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return snapshots.asked.size() == 4; }));
    EXPECT_EQ(snapshots.asked[3], "cam-b");
    // The blue picture the older pass had obtained for cam-a does not come back when the new
    // snapshot is empty.
    EXPECT_EQ(showingOf(dialog, "cam-a"), Showing::noPreview);
    // Two passes were started: one by opening the dialog, one by the click on refresh.
    EXPECT_EQ(dialog.refreshGeneration(), 2);
}

TEST_F(CameraPickerTest, CancelAndDismissAnswerNothingAndEndThePass) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "cancel");
        // Each round needs its own script, so that request numbers start at 0 again. It is
        // declared before the dialog and therefore destroyed after it.
        ScriptedSnapshots local;
        CameraPickerDialog::Config config;
        config.loadDevices = listing(threeCameras);
        config.snapshot = local.function();
        CameraPickerDialog dialog(config);
        open(dialog);
        ASSERT_TRUE(waitUntil([&] { return local.asked.size() == 1; }));
        QSignalSpy finished(&dialog, &QDialog::finished);
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            QTest::mouseClick(findNamed<QPushButton>(&dialog, "camera-picker-cancel"), Qt::LeftButton);
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
        EXPECT_FALSE(dialog.chosen());
        // The snapshot in progress finishes; the closed dialog asks for no more.
        local.answer(0, solidJpeg(Qt::blue));
        spinFor(100ms);
        // The answer to cam-a would normally lead to a request for cam-b. The count staying at 1
        // shows that closing ended the pass.
        EXPECT_EQ(local.asked.size(), 1u);
    }
}

}  // namespace
}  // namespace telvor
