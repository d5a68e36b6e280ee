/*
 * Runs saveSignalCapture against temporary folders and looks at the files it leaves. Each test
 * hands in a source for the picture and options that fix the clock, and mostly the folder too, so
 * the full file name can be predicted. The tests cover numbering when a name is taken, the error
 * when there is no frame, and folders that are missing or cannot be made.
 */
#include "dvb/signal_capture.h"

#include "core/errors.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace telvor;
using telvor::testing::runTask;

namespace {

// One flat colour lets a single pixel prove the content after the lossless trip through PNG.
QImage frame() {
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(QColor(20, 200, 90));
    return image;
}

TakePicture giving(QImage image) {
    // The coroutine reads image from the closure, not from its own frame, so the closure must live
    // until the task has finished.
    return [image]() -> QCoro::Task<QImage> { co_return image; };
}

SignalCaptureOptions at(const QString& folder) {
    SignalCaptureOptions o;
    o.now = [] {
        // QDateTime without a zone means local time, so the expected name is the same in whatever
        // zone the test runs.
        return WallTime(std::chrono::milliseconds(QDateTime(QDate(2026, 3, 5), QTime(9, 7, 3)).toMSecsSinceEpoch()));
    };
    o.folder = [folder] { return folder; };
    return o;
}

// Points the user's folders at a fresh home for one test.
class FreshHome {
public:
    FreshHome() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            // An unset variable is kept apart from an empty one, so that the destructor can unset
            // it again.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", dir_.path().toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", (dir_.path() + "/.config").toLocal8Bit().constData(), 1);
    }
    // The variables are restored before the members go, so they no longer name the folder when
    // dir_ removes it.
    ~FreshHome() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(SignalCapture, NamesFromTheLocalTimeNeverReplaceAnEarlierCapture) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Pictures";
    std::vector<QString> written;
    // All three captures carry the same second, so the second and third can only differ by their
    // number, which starts at 2.
    for (int i = 0; i < 3; ++i) written.push_back(runTask(saveSignalCapture(giving(frame()), at(folder))));
    const QString base = folder + "/TELVOR 2026-03-05 09-07-03";
    EXPECT_EQ(written, (std::vector<QString>{base + ".png", base + " (2).png", base + " (3).png"}));
    for (const auto& path : written) {
        QImage back(path, "PNG");
        ASSERT_FALSE(back.isNull()) << path.toStdString();
        EXPECT_EQ(back.size(), QSize(64, 36));
        EXPECT_EQ(back.pixelColor(10, 10), QColor(20, 200, 90));
    }
}

TEST(SignalCapture, TakenNamesAndLinksAreLeftAlone) {
    QTemporaryDir dir;
    const QString base = dir.path() + "/TELVOR 2026-03-05 09-07-03";
    {
        QFile earlier(base + ".png");
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier capture");
    }
    // A dangling link under the next name must neither be followed nor replaced.
    const QString target = dir.path() + "/elsewhere.png";
    // QFile::exists follows links and reports a dangling one as absent, so a test for existence
    // alone would take this name as free.
    ASSERT_TRUE(QFile::link(target, base + " (2).png"));

    const QString written = runTask(saveSignalCapture(giving(frame()), at(dir.path())));
    EXPECT_EQ(written, base + " (3).png");
    EXPECT_FALSE(QFile::exists(target));
    QFile earlier(base + ".png");
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), "earlier capture");
}

TEST(SignalCapture, NoFrameWritesNothing) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Pictures";
    for (const QImage& image : {QImage(), QImage(0, 0, QImage::Format_RGB32)}) {
        try {
            runTask(saveSignalCapture(giving(image), at(folder)));
            ADD_FAILURE() << "no error";
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), "There is no received video frame to capture.");
        }
    }
    // The frame is checked before the folder is made, so a failed capture leaves no empty folder.
    EXPECT_FALSE(QDir(folder).exists());
}

TEST(SignalCapture, MissingPicturesFolderIsCreated) {
    // Has to come before the first folder lookup, because options.folder stays at its default here
    // and the capture goes to the user's own Pictures folder.
    FreshHome home;
    EXPECT_EQ(picturesDirectory(), home.path() + "/Pictures");
    SignalCaptureOptions options;
    options.now = [] {
        return WallTime(
            std::chrono::milliseconds(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58)).toMSecsSinceEpoch()));
    };
    const QString written = runTask(saveSignalCapture(giving(frame()), options));
    EXPECT_EQ(written, home.path() + "/Pictures/TELVOR 2026-12-31 23-59-58.png");
    EXPECT_TRUE(QFile::exists(written));
}

TEST(SignalCapture, UnwritableFolderFailsWithItsName) {
    QTemporaryDir dir;
    // A plain file in place of a parent folder makes the creation fail even for root, which
    // permission bits would not.
    QFile blocker(dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    try {
        runTask(saveSignalCapture(giving(frame()), at(dir.path() + "/file/Pictures")));
        ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
        EXPECT_NE(e.message().find("/file/Pictures"), std::string::npos) << e.message();
    }
}
