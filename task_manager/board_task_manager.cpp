#include "task_manager/board_task_manager.h"

#include "core/async.h"
#include "core/station_settings.h"
#include "task_manager/board_perf_csv.h"
#include "task_manager/performance_tab.h"
#include "task_manager/pipeline_tab.h"
#include "task_manager/processes_tab.h"
#include "task_manager/tab_page.h"
#include "widgets/banner.h"
#include "widgets/chip.h"
#include "widgets/dialog_await.h"
#include "widgets/flow_layout.h"
#include "widgets/glyph_icon.h"
#include "widgets/station_theme.h"
#include "widgets/literal_text.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QStandardPaths>
#include <QDir>
#include <QIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {
namespace {

constexpr int kButtonSize = 32;
constexpr int kCornerRadius = 12;
constexpr auto kMessageTime = std::chrono::milliseconds(4000);
constexpr const char* kPairingUnreadableChip = "Pairing not readable";
constexpr const char* kPairingUnreadableBanner =
    "The board pairing could not be read from the keyring. Unlock your keyring, then open the task manager again.";

// The header's title area; with a move action it is the drag handle of the floating panel.
class TitleArea : public QWidget {
public:
    TitleArea(std::function<void(QPoint)> onMove, QWidget* parent) : QWidget(parent), onMove_(std::move(onMove)) {
        if (onMove_) {
            setCursor(Qt::SizeAllCursor);
            setMinimumHeight(44);
        }
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (!onMove_ || e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
        last_ = e->globalPosition().toPoint();
        dragging_ = true;
        e->accept();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!dragging_) return QWidget::mouseMoveEvent(e);
        const QPoint now = e->globalPosition().toPoint();
        const QPoint delta = now - last_;
        last_ = now;
        if (!delta.isNull()) onMove_(delta);
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        dragging_ = false;
        QWidget::mouseReleaseEvent(e);
    }

private:
    std::function<void(QPoint)> onMove_;
    QPoint last_;
    bool dragging_ = false;
};

// One line of bold 16 px text cut with an ellipsis to the width it gets.
class TitleText : public QWidget {
public:
    explicit TitleText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
        QFont f = font();
        f.setPixelSize(16);
        f.setBold(true);
        setFont(f);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        if (parent) parent->installEventFilter(this);
    }
    QString text() const { return text_; }
    QSize sizeHint() const override {
        int w = fontMetrics().horizontalAdvance(text_) + 2;
        // Never wider than the title area, so a long board name is cut rather than pushing the chips away.
        if (parentWidget() && parentWidget()->isVisible()) w = std::min(w, std::max(40, parentWidget()->width() - 30));
        return QSize(w, fontMetrics().height());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        // The hint follows the title area's width: a narrower area cuts the title instead of overflowing.
        if (watched == parentWidget() && e->type() == QEvent::Resize) updateGeometry();
        return QWidget::eventFilter(watched, e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideRight, width()));
    }

private:
    QString text_;
};

// The header's icons in the theme's text colour (the style's own icons are made for light schemes).
QIcon headerIcon(Glyph glyph) { return glyphIcon(glyph, stationColors().onSurface); }

QToolButton* headerButton(const QString& name, Glyph icon, const QString& tip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(headerIcon(icon));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFixedSize(kButtonSize, kButtonSize);
    b->setIconSize(QSize(18, 18));
    return b;
}

struct StatusLook {
    const char* text;
    QColor color;
};

StatusLook statusLook(BoardPerfStatus s) {
    switch (s) {
        case BoardPerfStatus::connecting: return {"Connecting", tmcolor::grey};
        case BoardPerfStatus::live: return {"Live", tmcolor::green};
        case BoardPerfStatus::polling: return {"Polling", tmcolor::blue};
        case BoardPerfStatus::warmingUp: return {"Warming up", tmcolor::amber};
        case BoardPerfStatus::unauthorized: return {"Not logged in", tmcolor::red};
        case BoardPerfStatus::unsupported: return {"Not supported", tmcolor::red};
        case BoardPerfStatus::offline: return {"Reconnecting", tmcolor::amber};
    }
    return {"Connecting", tmcolor::grey};
}

}  // namespace

BoardTaskManager::BoardTaskManager(DvbDevice device, std::function<void()> onClose, std::function<void(QPoint)> onMove,
                                   BoardTaskManagerOptions options, QWidget* parent)
    : QFrame(parent), device_(std::move(device)), onClose_(std::move(onClose)), onMove_(std::move(onMove)) {
    setObjectName("boardTaskManager");
    setAutoFillBackground(false);
    feed_ = new BoardPerfFeed(device_.txApiBase(), options.timings, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName("header");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(4);
    titleArea_ = new TitleArea(onMove_, header);
    titleArea_->setObjectName("titleArea");
    auto* flow = new FlowLayout(titleArea_, 10, 4);
    flow->setContentsMargins(0, 6, 0, 6);
    auto* icon = new QLabel(titleArea_);
    icon->setObjectName("titleIcon");
    icon->setPixmap(glyphPixmap(Glyph::monitor, stationColors().onSurface, 20, false, devicePixelRatioF()));
    flow->addWidget(icon);
    auto* title = new TitleText(this->title(), titleArea_);
    title->setObjectName("title");
    title->setToolTip(plainToolTip(this->title()));
    flow->addWidget(title);
    status_ = new Chip("Connecting", tmcolor::grey, titleArea_);
    status_->setObjectName("statusChip");
    flow->addWidget(status_);
    pausedChip_ = new Chip("Paused", tmcolor::amber, titleArea_);
    pausedChip_->setObjectName("pausedChip");
    pausedChip_->hide();
    flow->addWidget(pausedChip_);
    row->addWidget(titleArea_, 1);
    pause_ = headerButton("pauseButton", Glyph::pause, "Pause charts", header);
    export_ = headerButton("exportButton", Glyph::exportFile, "Export CSV", header);
    close_ = headerButton("closeButton", Glyph::close, "Close", header);
    for (QToolButton* b : {pause_, export_, close_}) row->addWidget(b, 0, Qt::AlignTop);
    column->addWidget(header);

    banner_ = new Banner(this);
    banner_->setObjectName("messageBanner");
    auto* bannerRow = new QHBoxLayout();
    bannerRow->setContentsMargins(12, 0, 12, 8);
    bannerRow->addWidget(banner_);
    column->addLayout(bannerRow);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("tabs");
    tabs_->setDocumentMode(true);
    tabs_->setUsesScrollButtons(true);
    tabs_->tabBar()->setExpanding(false);
    tabs_->tabBar()->setElideMode(Qt::ElideNone);
    performance_ = new PerformanceTab(tabs_);
    pipeline_ = new PipelineTab(tabs_);
    processes_ = new ProcessesTab(tabs_);
    tabs_->addTab(performance_, "Performance");
    tabs_->addTab(pipeline_, "DVB-T pipeline");
    tabs_->addTab(processes_, "Processes");
    tabs_->setCurrentIndex(0);
    column->addWidget(tabs_, 1);

    // The message at the bottom of the window: a raised card of the theme with the plain text.
    message_ = new QLabel(this);
    message_->setObjectName("statusMessage");
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    const StationColors colors = stationColors();
    message_->setStyleSheet(QStringLiteral("QLabel#statusMessage { background: %1; color: %2; border: 1px solid %3; "
                                           "border-radius: 6px; padding: 8px 12px; }")
                                .arg(colors.raised.name(), colors.onSurface.name(), colors.outlineVariant.name()));
    message_->hide();
    auto* messageRow = new QHBoxLayout();
    messageRow->setContentsMargins(12, 4, 12, 12);
    messageRow->addWidget(message_);
    column->addLayout(messageRow);
    messageTimer_ = new QTimer(this);
    messageTimer_->setSingleShot(true);
    messageTimer_->setInterval(kMessageTime);
    connect(messageTimer_, &QTimer::timeout, message_, &QWidget::hide);

    connect(pause_, &QToolButton::clicked, this, [this] { togglePause(); });
    connect(export_, &QToolButton::clicked, this, [this] {
        // The list of this build: snapshots that arrive while the dialog is open do not change the file.
        auto samples = paused_ ? paused_ : feed_->value().samples;
        spawn(exportCsv(std::move(samples)), "task manager export");
    });
    connect(close_, &QToolButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    connect(processes_, &ProcessesTab::sortRequested, this, [this](int c, bool a) { sort(c, a); });
    connect(feed_, &BoardPerfFeed::changed, this, [this] { sync(); });

    sync();
    spawn(startFeed(), "task manager feed start");
}

BoardTaskManager::~BoardTaskManager() { feed_->dispose(); }

QString BoardTaskManager::title() const {
    return QString::fromUtf8("Board Task Manager \u2014 ") + qs(device_.friendlyName());
}

QString BoardTaskManager::exportFileName(const QDateTime& now) {
    return "board-perf " + now.toString("yyyy-MM-dd HH-mm-ss") + ".csv";
}

QString& BoardTaskManager::lastExportFolder() {
    static QString folder;
    return folder;
}

QString BoardTaskManager::exportFolder() {
    if (!lastExportFolder().isEmpty() && QFileInfo(lastExportFolder()).isDir()) return lastExportFolder();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

QString BoardTaskManager::exportPath(const QString& chosen) {
    if (chosen.endsWith(".csv", Qt::CaseInsensitive)) return chosen;
    return chosen + ".csv";
}

QCoro::Task<> BoardTaskManager::startFeed() {
    QPointer<BoardTaskManager> self(this);
    const std::string uuid = device_.uuid();
    const std::string host = device_.txApiBase().host().toStdString();  // where the feed sends the token
    std::optional<QString> token;
    try {
        const auto pairing = co_await StationSettings::loadBoardPairing(uuid);
        // Only for the host the pairing was made with: another device may claim the board's uuid.
        const bool usable = pairing && pairing->madeWith(host);
        token = usable ? qs(pairing->token()) : QString();
    } catch (...) {
        // An unreadable store leaves the feed without a token; a board that wants one refuses it, and the
        // screen then sends the operator to the keyring, not to pair the board again.
        if (self) pairingUnreadable_ = true;
    }
    if (!self) co_return;
    if (token) feed_->setToken(*token);
    feed_->start();
}

void BoardTaskManager::togglePause() {
    if (paused_)
        paused_.reset();
    else
        paused_ = feed_->value().samples;
    sync();
}

void BoardTaskManager::sort(int column, bool ascending) {
    sortColumn_ = column;
    sortAscending_ = ascending;
    sync();
}

SampleList BoardTaskManager::shownSamples() const { return paused_ ? *paused_ : *feed_->value().samples; }

void BoardTaskManager::sync() {
    const BoardPerfState& live = feed_->value();
    // Refused for want of the token the keyring would hold: the pairing may be intact.
    const bool unreadable = pairingUnreadable_ && live.status == BoardPerfStatus::unauthorized;
    const StatusLook look = unreadable ? StatusLook{kPairingUnreadableChip, tmcolor::red} : statusLook(live.status);
    status_->set(look.text, look.color);
    pausedChip_->setVisible(paused_ != nullptr);
    if (pause_->property("paused").toBool() != (paused_ != nullptr)) {
        pause_->setProperty("paused", paused_ != nullptr);
        pause_->setIcon(headerIcon(paused_ ? Glyph::play : Glyph::pause));
    }
    pause_->setToolTip(paused_ ? "Resume charts" : "Pause charts");
    const SampleList& shown = paused_ ? *paused_ : *live.samples;
    export_->setEnabled(!shown.empty());
    if (const auto text = unreadable ? std::optional<std::string>(kPairingUnreadableBanner) : live.message()) {
        banner_->set(qs(*text),
                     live.status == BoardPerfStatus::unauthorized || live.status == BoardPerfStatus::unsupported);
        banner_->show();
    } else {
        banner_->hide();
    }
    performance_->sync(shown);
    pipeline_->sync(shown);
    processes_->sync(*live.samples, sortColumn_, sortAscending_);
}

void BoardTaskManager::showMessage(const QString& text) {
    message_->setText(text);
    message_->show();
    messageTimer_->start();
}

QCoro::Task<> BoardTaskManager::exportCsv(std::shared_ptr<const SampleList> samples) {
    QPointer<BoardTaskManager> self(this);
    auto* dialog = new QFileDialog(this, "Export board performance");
    dialog->setObjectName("exportDialog");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter("CSV files (*.csv)");
    // Our own widgets so the dialog is awaited like every other; the replace question is asked below, once the
    // suffix is known, instead of by the dialog in a loop of its own.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->setDirectory(exportFolder());
    dialog->selectFile(exportFileName(QDateTime::currentDateTime()));
    const auto result = co_await openAndAwait(dialog);
    if (!self) co_return;
    QString chosen;
    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    dialog->deleteLater();
    if (chosen.isEmpty()) co_return;
    const QString path = exportPath(chosen);
    lastExportFolder() = QFileInfo(path).absolutePath();

    if (QFileInfo::exists(path)) {
        auto* ask = new QMessageBox(QMessageBox::NoIcon, "Export board performance",
                                    QFileInfo(path).fileName() + " already exists. Replace it?",
                                    QMessageBox::Yes | QMessageBox::No, this);
        ask->setObjectName("replaceDialog");
        ask->setTextFormat(Qt::PlainText);
        ask->setDefaultButton(QMessageBox::No);
        ask->button(QMessageBox::Yes)->setObjectName("replaceYes");
        ask->button(QMessageBox::No)->setObjectName("replaceNo");
        co_await openAndAwait(ask);
        if (!self) co_return;
        const bool replace = ask->clickedButton() == ask->button(QMessageBox::Yes);
        ask->deleteLater();
        if (!replace) co_return;
    }

    QString error;
    {
        QSaveFile file(path);
        const std::string csv = boardPerfCsv(*samples);
        if (!file.open(QIODevice::WriteOnly)) {
            error = file.errorString();
        } else if (file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size())) {
            error = file.errorString();
            file.cancelWriting();
        } else if (!file.commit()) {
            error = file.errorString();
        }
    }
    if (!error.isEmpty())
        showMessage("Export failed: " + error);
    else
        showMessage("Saved " + QString::number(samples->size()) + " samples to " + path);
}

void BoardTaskManager::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, onMove_ != nullptr);
    const QColor surface = stationColors().surface;
    if (!onMove_) {
        p.fillRect(rect(), surface);
        return;
    }
    // Lifted: rounded corners and a faint outline in place of a shadow, which would make every repaint of the
    // charts render the whole panel off-screen first.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
    p.fillPath(path, surface);
    QColor edge = stationColors().outline;
    edge.setAlphaF(0.5f);
    p.setPen(QPen(edge, 1));
    p.drawPath(path);
}

}  // namespace telvor
