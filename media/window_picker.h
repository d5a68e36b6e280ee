// The modal dialog in which the operator chooses a window to share: a button that hands over to pick by
// click, and a grid of the shareable windows with a thumbnail of each, in which one click chooses. It
// starts no capture itself; the station opens it (openAndAwait) and turns the choice into the broadcast's
// video source.
//
// Object names: "refreshWindows" (the Refresh button), "clickToShare", "previewError", "windowGrid" (the
// stack of list states), "listError", "loading", "noWindows", "windowCell" (one per window, identityKey
// = its handle), "cellPicture", "cellTitle", "cellProcess", "cancel".
#pragma once

#include "core/async.h"
#include "media/screen_capture.h"

#include <QDialog>
#include <QImage>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QWidget;

namespace telvor {

class TileGrid;

// The dialog's answer: share this window, or (without one) start pick by click.
struct WindowChoice {
    std::optional<CaptureWindow> window;
    bool operator==(const WindowChoice&) const = default;
};

class WindowPickerDialog : public QDialog {
    Q_OBJECT
public:
    // Where the windows come from; the station hands in those of screen_capture.h.
    struct Functions {
        std::function<QCoro::Task<std::vector<CaptureWindow>>()> listWindows;
        std::function<QCoro::Task<std::map<qint64, WindowThumbnail>>(std::vector<CaptureWindow>)> thumbnails;
        std::function<QCoro::Task<>(qint64)> prepareCapture;
        // Asked anew at every rebuild for windows without a picture.
        std::function<bool(qint64)> minimized;
    };
    static Functions systemFunctions();

    explicit WindowPickerDialog(Functions functions, QWidget* parent = nullptr);
    ~WindowPickerDialog() override;

    // The answer once the dialog has closed: none after Cancel or Escape.
    const std::optional<WindowChoice>& choice() const { return choice_; }

    // Lists the windows anew (also the Refresh button); an earlier refresh still running is overtaken.
    QCoro::Task<> refresh();

    // State, for tests.
    const std::optional<std::vector<CaptureWindow>>& windows() const { return windows_; }
    std::size_t pictureCount() const { return pictures_.size(); }
    int generation() const { return generation_; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void sync();
    void rebuildCells();
    void clearPictures();
    QCoro::Task<> choose(CaptureWindow window);

    Lifetime lifetime_;
    Functions functions_;
    std::optional<std::vector<CaptureWindow>> windows_;
    std::optional<std::string> listError_;
    std::optional<std::string> previewError_;
    std::map<qint64, QImage> pictures_;
    int generation_ = 0;
    bool shownOnce_ = false;
    bool closed_ = false;
    std::optional<WindowChoice> choice_;

    QLabel* previewErrorLabel_ = nullptr;
    QStackedWidget* grid_ = nullptr;
    QWidget* listErrorPage_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    QScrollArea* cellsPage_ = nullptr;
    TileGrid* cellsHost_ = nullptr;
    std::vector<QPointer<QWidget>> cells_;
    QString cellsKey_;
};

}  // namespace telvor
