/*
 * Lets the user pick a window to share, either through a button that accepts the dialog with no
 * window named or from a grid of live previews. A refresh runs as a coroutine that stores first
 * the window list, then the pictures one by one, and calls sync() after each change to redraw from
 * that state. Since the dialog can close or a newer refresh can begin during any wait, the
 * coroutines recheck lifetime_, closed_ and, for a refresh, generation_ before they touch a
 * member. Clicking a cell prepares the capture first and accepts the dialog only if that succeeds.
 */
#include "media/window_picker.h"

#include "core/app_log.h"
#include "core/async.h"
#include "widgets/glyph_icon.h"
#include "widgets/spinner.h"
#include "widgets/station_style.h"
#include "widgets/station_theme.h"
#include "widgets/tile_grid.h"
#include "widgets/literal_text.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

namespace {

constexpr TileGrid::Shape cellShape{210, 8, 1.15};
const char* const minimizedText = "Minimized\n(restored when chosen)";

// Fixed to plain text because window titles come from other programs: QLabel's default format
// detection would render a title such as "<b>News</b>" as markup.
QLabel* plainText(const QString& text, const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The layout makes the page the parent of inner, so deleting the page deletes inner too, whatever
// parent it was created with.
QWidget* centred(QWidget* inner, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    layout->addWidget(inner, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

// Needs a font sized in points: pointSizeF() returns -1 for a font sized in pixels.
void smaller(QWidget* widget, double factor) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    widget->setFont(font);
}

// A cross-hair in a circle: "click on a window".
// The picture area of a cell: the thumbnail scaled to fit without cropping, on a neutral ground.
class PictureArea : public QWidget {
public:
    explicit PictureArea(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("cellPicture"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        placeholder_ = plainText(QString(), QStringLiteral("cellPlaceholder"), this);
        placeholder_->setAlignment(Qt::AlignCenter);
        layout->addWidget(placeholder_);
    }
    // A null picture selects the placeholder, and only then does minimized matter. The QImage is
    // held by value, so the cell can still paint after the dialog drops its own entry.
    void set(const QImage* picture, bool minimized) {
        picture_ = picture ? *picture : QImage();
        placeholder_->setVisible(!picture);
        if (!picture) {
            if (minimized) {
                placeholder_->setPixmap({});
                placeholder_->setText(QString::fromUtf8(minimizedText));
            } else {
                // Order matters: a QLabel holds either text or a pixmap, so clearing the text
                // after setting the glyph would remove the glyph.
                placeholder_->setText({});
                // The style's title-bar icon is only a few pixels high: draw the window glyph at 40 pixels.
                placeholder_->setPixmap(
                    glyphPixmap(Glyph::window, stationColors().onSurfaceVariant, 40, false, devicePixelRatioF()));
            }
        }
        update();
    }
    bool hasPicture() const { return !picture_.isNull(); }
    QString placeholderText() const { return placeholder_->text(); }

protected:
    // The fitted size keeps the proportions and the rest is split evenly on both sides. In a
    // 200x120 area a 1600x900 picture becomes 200x112 and is drawn at (0, 4), with the ground
    // showing above and below.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
        if (picture_.isNull()) return;
        const QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, picture_);
    }

private:
    QImage picture_;
    QLabel* placeholder_;
};

// One tile of the grid. It keeps its own copy of the CaptureWindow, so it does not depend on the
// dialog's list, which a refresh resets while the old cells still exist.
class WindowCell : public QFrame {
public:
    WindowCell(CaptureWindow window, std::function<void(const CaptureWindow&)> onChoose, QWidget* parent)
        : QFrame(parent), window_(std::move(window)), onChoose_(std::move(onChoose)) {
        setObjectName(QStringLiteral("windowCell"));
        setProperty("identityKey", QString::number(window_.hwnd));
        setFrameShape(QFrame::StyledPanel);
        setCursor(Qt::PointingHandCursor);
        setToolTip(plainToolTip(
            window_.processName.isEmpty() ? window_.title : window_.title + QLatin1Char('\n') + window_.processName));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->setSpacing(2);
        picture_ = new PictureArea(this);
        layout->addWidget(picture_, 1);
        title_ = plainText(QString(), QStringLiteral("cellTitle"), this);
        layout->addWidget(title_);
        process_ = plainText(QString(), QStringLiteral("cellProcess"), this);
        smaller(process_, 0.85);
        // Without a process name the label is hidden, so the layout reserves no empty line for it.
        process_->setVisible(!window_.processName.isEmpty());
        layout->addWidget(process_);
    }
    const CaptureWindow& window() const { return window_; }
    PictureArea* picture() const { return picture_; }

protected:
    // Both labels are created empty and get their text here, because the cut depends on the cell's
    // width. The full strings stay in window_, so a wider cell shows more again.
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        elide();
    }
    // Acts on release and only inside the cell, so a press can be called off by dragging away
    // before letting go. The posted call carries copies of the callback and the window and reads
    // nothing from the cell.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            // From a later turn: choosing may close the dialog under this handler.
            postToLoop(this, [choose = onChoose_, window = window_] { choose(window); });
        }
        QFrame::mouseReleaseEvent(event);
    }

private:
    // One line each, cut with an ellipsis to the cell's width.
    void elide() {
        // A cell 210 wide leaves 200 for the text; the floor of 10 keeps the room positive when
        // the cell is still narrower than its margins.
        const int room = std::max(10, width() - 10);
        title_->setText(title_->fontMetrics().elidedText(window_.title, Qt::ElideRight, room));
        process_->setText(process_->fontMetrics().elidedText(window_.processName, Qt::ElideRight, room));
    }

    CaptureWindow window_;
    std::function<void(const CaptureWindow&)> onChoose_;
    PictureArea* picture_;
    QLabel* title_;
    QLabel* process_;
};

}  // namespace

// Binds the dialog to the real window functions. The constructor takes the same structure, so a
// caller can supply others; minimized may be left empty, the other three are called without a
// check.
WindowPickerDialog::Functions WindowPickerDialog::systemFunctions() {
    Functions functions;
    functions.listWindows = [] { return listCaptureWindows(); };
    functions.thumbnails = [](std::vector<CaptureWindow> windows) { return windowThumbnails(std::move(windows)); };
    functions.prepareCapture = [](qint64 hwnd) { return prepareWindowCapture(hwnd); };
    functions.minimized = [](qint64 hwnd) { return windowMinimized(hwnd); };
    return functions;
}

// Only builds the widgets; listing starts with the first show.
WindowPickerDialog::WindowPickerDialog(Functions functions, QWidget* parent)
    : QDialog(parent), functions_(std::move(functions)) {
    setObjectName(QStringLiteral("windowPicker"));
    setWindowTitle(QStringLiteral("Share a window"));
    auto* outer = new QVBoxLayout(this);

    auto* titleRow = new QHBoxLayout;
    auto* title = plainText(QStringLiteral("Share a window"), QStringLiteral("title"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    titleRow->addWidget(title, 1);
    auto* refreshButton = new QToolButton(this);
    refreshButton->setObjectName(QStringLiteral("refreshWindows"));
    refreshButton->setToolTip(QStringLiteral("Refresh"));
    refreshButton->setIcon(glyphIcon(Glyph::refresh, palette().color(QPalette::ButtonText)));
    refreshButton->setAutoRaise(true);
    connect(refreshButton, &QToolButton::clicked, this, [this] { spawn(refresh(), "window picker refresh"); });
    titleRow->addWidget(refreshButton);
    outer->addLayout(titleRow);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    content->setFixedSize(640, 460);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* clickButton = new QPushButton(QStringLiteral("Click the window to share"), content);
    clickButton->setObjectName(QStringLiteral("clickToShare"));
    // A filled button: the glyph in the dark text colour of the primary fill.
    clickButton->setIcon(glyphIcon(Glyph::clickTarget, stationColors().onPrimary));
    clickButton->setDefault(true);
    setFilled(clickButton);
    connect(clickButton, &QPushButton::clicked, this, [this] {
        // A choice holding no window differs from no choice at all: the first asks for the window
        // to be clicked on the desktop, the second means cancelled. It is set before accept(),
        // which announces the result.
        choice_ = WindowChoice{std::nullopt};
        accept();
    });
    column->addWidget(clickButton);
    auto* hint = plainText(
        QStringLiteral("TELVOR minimizes; click the window you want to share (or its taskbar button). Esc cancels."),
        QStringLiteral("hint"), content);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    smaller(hint, 0.85);
    column->addWidget(hint);
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    // Kept outside the stacked pages because failed previews do not prevent choosing: the cells
    // stay usable below this message.
    previewErrorLabel_ = plainText(QStringLiteral("Window previews are unavailable. Refresh and try again."),
                                   QStringLiteral("previewError"), content);
    previewErrorLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(previewErrorLabel_);
    auto* heading = plainText(QStringLiteral("Or choose one:"), QStringLiteral("chooseHeading"), content);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    headingFont.setPointSizeF(headingFont.pointSizeF() * 0.9);
    heading->setFont(headingFont);
    column->addWidget(heading);

    grid_ = new QStackedWidget(content);
    grid_->setObjectName(QStringLiteral("windowGrid"));
    listErrorPage_ = centred(plainText(QStringLiteral("Could not list the windows. Refresh and try again."),
                                       QStringLiteral("listError"), grid_),
                             grid_);
    auto* spinner = new Spinner(grid_, 40);
    spinner->setObjectName(QStringLiteral("loading"));
    loadingPage_ = centred(spinner, grid_);
    emptyPage_ =
        centred(plainText(QStringLiteral("No other windows are open."), QStringLiteral("noWindows"), grid_), grid_);
    cellsPage_ = new QScrollArea(grid_);
    cellsPage_->setObjectName(QStringLiteral("cells"));
    cellsPage_->setFrameShape(QFrame::NoFrame);
    cellsPage_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll bar that came and went would change the viewport width from which the tiles are
    // laid out.
    cellsPage_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    cellsHost_ = new TileGrid(cellShape);
    // The host is created without a parent; the scroll area takes ownership of it here.
    cellsPage_->setWidget(cellsHost_);
    cellsHost_->followViewport(cellsPage_);
    for (QWidget* page : {listErrorPage_, loadingPage_, emptyPage_, static_cast<QWidget*>(cellsPage_)})
        grid_->addWidget(page);
    column->addWidget(grid_, 1);
    outer->addWidget(content);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Keeps Cancel from becoming the default button when it has the focus, so Enter still presses
    // the share button.
    cancel->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
    // The stack starts on the first page added, the list error; this turns it to the loading page
    // and hides the preview error.
    sync();
}

WindowPickerDialog::~WindowPickerDialog() { closed_ = true; }

// A show event also comes when a hidden dialog reappears, so the flag limits the automatic refresh
// to the first one.
void WindowPickerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    spawn(refresh(), "window picker refresh");
}

// Both accept() and reject() end here. closed_ is set first so that coroutines still waiting give
// up when they resume, and any result but Accepted discards the choice. The base call comes last
// because it emits the signals on which callers read the choice.
void WindowPickerDialog::done(int result) {
    closed_ = true;
    if (result != QDialog::Accepted) choice_.reset();
    clearPictures();
    QDialog::done(result);
}

void WindowPickerDialog::clearPictures() { pictures_.clear(); }

// Clears the old results at once, so the loading page shows while the list is made. Raising
// generation_ retires a refresh still under way: if number 1 is waiting when number 2 starts,
// number 1 finds 2 on resuming and leaves without changing anything.
QCoro::Task<> WindowPickerDialog::refresh() {
    const int generation = ++generation_;
    windows_.reset();
    listError_.reset();
    previewError_.reset();
    clearPictures();
    sync();
    const LifetimeWatch live = lifetime_.watch();
    // live must be tested first: after a wait the dialog may be gone, and the other two tests read
    // its members.
    const auto current = [&] { return live.exists() && !closed_ && generation_ == generation; };

    std::vector<CaptureWindow> windows;
    try {
        // The call itself is inside the try, so a failure to start the listing is handled like one
        // raised during the wait.
        QCoro::Task<std::vector<CaptureWindow>> listing = functions_.listWindows();
        windows = co_await std::move(listing);
    } catch (const std::exception& error) {
        AppLog::error("share", error);
        // The failure is logged in any case, but shown only if this refresh is still the current
        // one.
        if (current()) {
            listError_ = error.what();
            sync();
        }
        co_return;
    }
    if (!current()) co_return;
    // Stored before the thumbnails are requested, so the cells can already be chosen while they
    // show placeholders. The local copy is used from here on, since another refresh may reset
    // windows_ during a wait.
    windows_ = windows;
    sync();

    std::map<qint64, WindowThumbnail> thumbnails;
    try {
        QCoro::Task<std::map<qint64, WindowThumbnail>> making = functions_.thumbnails(windows);
        thumbnails = co_await std::move(making);
    } catch (const std::exception& error) {
        AppLog::error("share", error);
        if (current()) {
            previewError_ = error.what();
            sync();
        }
        co_return;
    }
    if (!current()) co_return;
    for (const CaptureWindow& window : windows) {
        const auto found = thumbnails.find(window.hwnd);
        // A window without a thumbnail, or with one rejected below, keeps its placeholder and
        // stays selectable.
        if (found == thumbnails.end()) continue;
        const WindowThumbnail& thumbnail = found->second;
        // QImage trusts the given dimensions, so a shorter buffer would be read past its end. Rows
        // are packed at 4 bytes a pixel: 320x180 must have exactly 230400 bytes. The cast makes
        // the product wider than int before it can overflow.
        if (thumbnail.width < 1 || thumbnail.height < 1 ||
            thumbnail.pixels.size() != qsizetype(thumbnail.width) * thumbnail.height * 4) {
            continue;
        }
        // This constructor only refers to the caller's bytes; copy() gives the picture its own
        // memory, so it outlives the thumbnails map.
        QImage picture = QImage(reinterpret_cast<const uchar*>(thumbnail.pixels.constData()), thumbnail.width,
                                thumbnail.height, qsizetype(thumbnail.width) * 4, QImage::Format_ARGB32)
                             .copy();
        // One picture per turn of the loop, so that they appear one by one and a refresh can overtake.
        co_await sleepFor(std::chrono::milliseconds(0));
        if (!current()) co_return;  // the decoded picture goes with this frame
        pictures_[window.hwnd] = std::move(picture);
        sync();
    }
}

// Takes the window by value because the coroutine outlasts the call that started it, and the cell
// holding the original may be deleted by a refresh during the wait.
QCoro::Task<> WindowPickerDialog::choose(CaptureWindow window) {
    const LifetimeWatch live = lifetime_.watch();
    // Every failure stays in here: a failure leaving a coroutine after a wait double-destroys its
    // parameters with GCC 12.
    std::optional<std::string> failure;
    try {
        QCoro::Task<> preparing = functions_.prepareCapture(window.hwnd);
        co_await std::move(preparing);
    } catch (const std::exception& error) {
        AppLog::error("share", error);
        failure = error.what();
    }
    // The user may have cancelled during the preparation; accepting now would finish the dialog a
    // second time.
    if (!live.exists() || closed_) co_return;
    if (failure) {
        // Goes through listError_, so the error page replaces the cells and the dialog stays open.
        // The next refresh clears it.
        listError_ = failure;
        sync();
        co_return;
    }
    choice_ = WindowChoice{window};
    accept();
}

// Derives the visible page from the state, so it can be called after any change. An error outranks
// the list, and an unset windows_ (not listed yet) differs from an empty one (listed, nothing
// found).
void WindowPickerDialog::sync() {
    previewErrorLabel_->setVisible(previewError_.has_value());
    if (listError_) {
        grid_->setCurrentWidget(listErrorPage_);
    } else if (!windows_) {
        grid_->setCurrentWidget(loadingPage_);
    } else if (windows_->empty()) {
        grid_->setCurrentWidget(emptyPage_);
    } else {
        grid_->setCurrentWidget(cellsPage_);
        rebuildCells();
        for (const QPointer<QWidget>& widget : cells_) {
            // The cast holds because rebuildCells() puts nothing but WindowCell objects into
            // cells_.
            auto* cell = static_cast<WindowCell*>(widget.data());
            if (!cell) continue;
            const auto found = pictures_.find(cell->window().hwnd);
            const bool hasPicture = found != pictures_.end();
            // Asked again at each sync, but only for cells without a picture, as the answer
            // affects just the placeholder.
            const bool minimized = !hasPicture && functions_.minimized && functions_.minimized(cell->window().hwnd);
            cell->picture()->set(hasPicture ? &found->second : nullptr, minimized);
        }
    }
}

// Requires windows_ to be set. Generation 3 with handles 100 and 200 gives the key "3,100,200";
// the syncs that follow each new picture find it unchanged and keep the cells. A refresh changes
// the generation, so it rebuilds even for the same handles and picks up changed titles.
void WindowPickerDialog::rebuildCells() {
    QString key = QString::number(generation_);
    for (const CaptureWindow& window : *windows_) key += QLatin1Char(',') + QString::number(window.hwnd);
    if (key == cellsKey_) return;
    cellsKey_ = key;
    for (const QPointer<QWidget>& cell : cells_) delete cell.data();
    cells_.clear();
    std::vector<QWidget*> tiles;
    for (const CaptureWindow& window : *windows_) {
        auto* cell = new WindowCell(
            window, [this](const CaptureWindow& chosen) { spawn(choose(chosen), "window picker choice"); }, cellsHost_);
        cells_.emplace_back(cell);
        tiles.push_back(cell);
    }
    cellsHost_->setTiles(std::move(tiles));
    cellsHost_->layoutFor(cellsPage_->viewport()->width());
}

}  // namespace telvor
