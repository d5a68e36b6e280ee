/*
 * Turns one finished session into text rows and shows them in a fixed-width card with a title, a
 * close button and, for an overloaded channel, a note at the end. The rows and the overload test
 * are free functions that depend on the session alone. The card keeps its own session, and the
 * close button and the timer both end in closePanel(), which tells the owner through the callback;
 * the card neither hides nor deletes itself.
 */
#include "station/last_transmission_panel.h"

#include "widgets/glyph_icon.h"
#include "widgets/station_theme.h"

#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

namespace {

const QColor amber(0xFFFFB300);

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace

// Both limits are strict and apply to the unrounded figures: exactly 100 % is no overload, while
// 100.4 % is one although its row reads "100 %".
bool lastTransmissionOverloaded(const DvbTxSession& s) { return s.payloadMaxPct > 100 || s.backlogMaxMs > 300; }

std::vector<LastTransmissionRow> lastTransmissionRows(const DvbTxSession& s) {
    using Mark = LastTransmissionRow::Mark;
    std::vector<LastTransmissionRow> rows;
    const QString reason = s.unkeyReason.empty() ? QStringLiteral("unknown") : QString::fromStdString(s.unkeyReason);
    rows.push_back({"Duration", fixed(s.durationS, 1) + " s, ended by: " + reason, Mark::none});
    rows.push_back({"Mode",
                    QString::fromStdString(s.modulation) + " " + QString::fromStdString(s.fecRate) + ", GI " +
                        QString::fromStdString(s.giStr) + ", " + fixed(s.freqMhz, 3) + " MHz",
                    Mark::none});
    rows.push_back({"Drive", fixed(s.attenDb, 1) + " dB atten, IQ gain " + fixed(s.iqGainDb, 1) + " dB", Mark::none});
    // A negative figure means not measured. Without this row the list has 8 rows instead of 9 and
    // the later ones move up by one.
    if (s.payloadAvgPct >= 0 && s.payloadMaxPct >= 0) {
        rows.push_back({"Payload", fixed(s.payloadAvgPct, 0) + " % avg / " + fixed(s.payloadMaxPct, 0) + " % max",
                        s.payloadMaxPct > 100 ? Mark::amber : Mark::none});
    }
    rows.push_back({"Queue peak", fixed(s.backlogMaxMs, 0) + " ms", s.backlogMaxMs > 300 ? Mark::amber : Mark::none});
    // A single underrun or drop is already marked as an error; there is no tolerance as for the
    // queue peak.
    rows.push_back({"Underruns", QString::number(s.underruns), s.underruns >= 1 ? Mark::error : Mark::none});
    rows.push_back({"Queue drops", QString::number(s.ringDrops), s.ringDrops >= 1 ? Mark::error : Mark::none});
    // Rates below 10 keep one decimal: 3.27 reads "3.3" and 12.6 reads "13".
    rows.push_back({"Clips", fixed(s.clipsPerS, s.clipsPerS < 10 ? 1 : 0) + " per second", Mark::none});
    rows.push_back({"Key-up", s.keyupMs < 0 ? QStringLiteral("-") : fixed(s.keyupMs, 0) + " ms", Mark::none});
    return rows;
}

LastTransmissionPanel::LastTransmissionPanel(DvbTxSession session, std::function<void()> onClose,
                                             std::chrono::milliseconds displayTime, QWidget* parent)
    : QFrame(parent), session_(std::move(session)), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("last-transmission-panel"));
    setFixedWidth(340);
    setAutoFillBackground(false);
    // The selector names this frame, so the labels inside do not take on its background and
    // corners.
    setStyleSheet(QStringLiteral("#last-transmission-panel { background: #1D2327; border-radius: 12px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 160));
    setGraphicsEffect(shadow);

    const StationColors colors = stationColors();
    QFont base = font();
    base.setPixelSize(13);
    setFont(base);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 10, 14);
    layout->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Last transmission"), this);
    title->setObjectName(QStringLiteral("last-transmission-title"));
    QFont titleFont = base;
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    title->setFont(titleFont);
    header->addWidget(title, 1);
    auto* closeButton = new QToolButton(this);
    closeButton->setObjectName(QStringLiteral("last-transmission-close"));
    closeButton->setToolTip(QStringLiteral("Close"));
    closeButton->setAccessibleName(QStringLiteral("Close"));
    closeButton->setIcon(glyphIcon(Glyph::close, colors.onSurface));
    closeButton->setAutoRaise(true);
    header->addWidget(closeButton);
    layout->addLayout(header);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // Of the 340 px, 26 go to the side margins, 92 to the labels and 8 to the gap. That leaves 214
    // for the values, which therefore wrap.
    grid->setColumnMinimumWidth(0, 92);
    int row = 0;
    for (const LastTransmissionRow& r : lastTransmissionRows(session_)) {
        auto* label = new QLabel(r.label, this);
        label->setTextFormat(Qt::PlainText);
        label->setFixedWidth(92);
        label->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 70%);"));
        auto* value = new QLabel(r.value, this);
        // The session's strings are shown literally; angle brackets in an end reason would
        // otherwise be read as markup.
        value->setTextFormat(Qt::PlainText);
        value->setWordWrap(true);
        // The number is the row's place, which shifts when the payload row is absent: "Queue peak"
        // is 4 with it and 3 without. The rowLabel property identifies a value either way.
        value->setObjectName(QStringLiteral("last-transmission-value-") + QString::number(row));
        value->setProperty("rowLabel", r.label);
        if (r.mark == LastTransmissionRow::Mark::amber) {
            value->setStyleSheet(QStringLiteral("color: %1;").arg(amber.name()));
        } else if (r.mark == LastTransmissionRow::Mark::error) {
            value->setStyleSheet(QStringLiteral("color: %1;").arg(colors.error.name()));
        }
        grid->addWidget(label, row, 0, Qt::AlignTop);
        grid->addWidget(value, row, 1, Qt::AlignTop);
        ++row;
    }
    layout->addLayout(grid);
    if (lastTransmissionOverloaded(session_)) {
        auto* note = new QLabel(QStringLiteral("stream bitrate too high for this channel"), this);
        note->setObjectName(QStringLiteral("last-transmission-note"));
        note->setTextFormat(Qt::PlainText);
        note->setStyleSheet(QStringLiteral("color: %1;").arg(amber.name()));
        layout->addWidget(note);
    }

    connect(closeButton, &QToolButton::clicked, this, [this] { closePanel(); });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { closePanel(); });
    // The display time runs from construction, not from the moment the card is first shown.
    timer_.start(displayTime);
}

// Destruction does not call the close callback, so an owner that deletes the card early hears
// nothing from it.
LastTransmissionPanel::~LastTransmissionPanel() { timer_.stop(); }

void LastTransmissionPanel::closePanel() {
    if (closed_) return;
    // The flag is set and the timer stopped before the callback runs, so closed() is already true
    // for the owner and a nested call returns at once.
    closed_ = true;
    timer_.stop();
    if (onClose_) onClose_();
}

}  // namespace telvor
