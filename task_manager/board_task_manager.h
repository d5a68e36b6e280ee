// The read-only monitor screen of one DVB-T board: a header with the status chip, pause, CSV export and Close,
// the feed's banner, and the tabs "Performance", "DVB-T pipeline" and "Processes". It owns the board's
// performance feed and syncs every tab from each snapshot the feed publishes; its widgets are built once, so
// focus, scroll positions, the selected tab and the process sort survive the refreshes.
#pragma once

#include "dvb/dvb_device.h"
#include "task_manager/board_perf.h"
#include "task_manager/board_perf_feed.h"

#include <QDateTime>
#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QTabWidget;
class QTimer;
class QToolButton;

namespace telvor {

class Banner;
class Chip;
class PerformanceTab;
class PipelineTab;
class ProcessesTab;

struct BoardTaskManagerOptions {
    BoardPerfFeedOptions timings;
};

class BoardTaskManager : public QFrame {
    Q_OBJECT

public:
    // `onClose` runs on the Close button. With `onMove` (inside the floating panel) the title area is a drag
    // handle that hands every drag step's delta to it, and the surface is lifted with rounded corners.
    BoardTaskManager(DvbDevice device, std::function<void()> onClose,
                     std::function<void(QPoint delta)> onMove = nullptr, BoardTaskManagerOptions options = {},
                     QWidget* parent = nullptr);
    ~BoardTaskManager() override;

    const DvbDevice& device() const { return device_; }
    BoardPerfFeed* feed() const { return feed_; }
    bool paused() const { return paused_ != nullptr; }
    int sortColumn() const { return sortColumn_; }
    bool sortAscending() const { return sortAscending_; }
    // "Board Task Manager — " and the board's name: the header's title.
    QString title() const;
    // The suggested file name of an export made at `now` (local time).
    static QString exportFileName(const QDateTime& now);
    // The path an export writes for a chosen path: ".csv" appended unless it already ends so (any case).
    static QString exportPath(const QString& chosen);
    // Where the save dialog opens: the folder of this process's last export, else the Documents folder.
    static QString exportFolder();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QString& lastExportFolder();
    QCoro::Task<> startFeed();
    QCoro::Task<> exportCsv(std::shared_ptr<const SampleList> samples);
    void togglePause();
    void sort(int column, bool ascending);
    void showMessage(const QString& text);
    void sync();
    SampleList shownSamples() const;

    DvbDevice device_;
    std::function<void()> onClose_;
    std::function<void(QPoint)> onMove_;
    BoardPerfFeed* feed_;
    std::shared_ptr<const SampleList> paused_;
    int sortColumn_ = 1;
    bool sortAscending_ = false;
    bool exporting_ = false;
    // The secure store could not be read at start (a locked keyring, no secret service): the feed runs
    // without a token, and a board that wants one is not told apart from a missing pairing by the board.
    bool pairingUnreadable_ = false;

    QWidget* titleArea_;
    Chip* status_;
    Chip* pausedChip_;
    QToolButton* pause_;
    QToolButton* export_;
    QToolButton* close_;
    Banner* banner_;
    QTabWidget* tabs_;
    PerformanceTab* performance_;
    PipelineTab* pipeline_;
    ProcessesTab* processes_;
    QLabel* message_;
    QTimer* messageTimer_;
};

}  // namespace telvor
