// The responsive frame of the station screen and its small presentation elements. Which of the three
// arrangements a size calls for, how large the camera picture-in-picture is and where it sits, how many
// columns a grid of status slots gets: pure functions, so the rules are tested without a window. The
// elements (header, status slot, slot group, badge, alerts line, sparkline) hold no station state: the screen
// hands each its inputs on every sync.
#pragma once

#include "station/station_record.h"

#include <QColor>
#include <QFrame>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace telvor {

enum class StationLayoutMode { sideBySide, stacked, portrait };

// The widest the screen's content gets; a wider window centres it.
inline constexpr int maxStationContentWidth = 1100;
// The width below which the camera picture-in-picture stands upright.
inline constexpr int uprightBelowWidth = 600;
// The height from which a wide window stops being side by side.
inline constexpr int sideBySideBelowHeight = 620;

// The station's fixed colours.
inline const QColor stationAccent = QColor(0xFF49DCB1u);
inline const QColor slotFill = QColor(0xFF16232Fu);
inline const QColor stationRed = QColor(0xFFFF5370u);
inline const QColor stationAmber = QColor(0xFFFFC046u);
inline const QColor stationOrange = QColor(0xFFFF9E40u);
inline const QColor stationGreen = QColor(0xFF66D17Au);
inline const QColor stationYellow = QColor(0xFFF2E05Au);
inline const QColor lightGrey = QColor(0xFFC5CED8u);
inline const QColor faintGrey = QColor(0xFF7D8A97u);
inline const QColor idleBlueGrey = QColor(0xFF8FA3B8u);
inline const QColor latencyCyan = QColor(0xFF5CE1F2u);

// Wide and low: wider than high and below 620 high.
bool sideBySideLayout(QSize size);
StationLayoutMode stationLayoutMode(QSize size);
// The camera picture-in-picture for a video area of `area`: 480x360 large, 96x72 small, else 160x120,
// upright when `upright`, scaled down to leave 14 on each side.
QSizeF cameraPipSize(QSizeF area, bool small, bool large, bool upright);
// Columns of a grid of `count` slots in `width`: one per 150 wide slot with 8 between, 1..count.
int columnsFor(int count, int width);
// The picture-in-picture's top-left corner in `area`: 14 from the edges of `corner` (less when short of room).
QPointF cameraPreviewPosition(QSizeF area, QSizeF pip, PipCorner corner);
// The push-to-talk control's edge in the portrait arrangement.
int portraitPttEdge(int availableHeight);
// The points of a sparkline of `values` across `size`: none for fewer than two values; a range under 1
// widens to 1 around its middle.
std::vector<QPointF> sparklinePoints(const std::vector<double>& values, QSizeF size);

// ---- elements ----

// One run of a slot's value line.
struct TextRun {
    QString text;
    QColor color;
    bool bold = false;
    // Never cut: the runs before it give up their room first (the board's "ON AIR").
    bool keep = false;
    bool operator==(const TextRun&) const = default;
};

// A slot's value: an optional dot, the runs of one line, an optional sparkline at the right.
struct SlotValue {
    std::optional<QColor> dot;
    std::vector<TextRun> runs;
    std::vector<double> sparkline;
    QColor sparklineColor;
    bool operator==(const SlotValue&) const = default;
    // All runs' text joined.
    QString text() const;
};

// What each run of a line shows in `width` pixels, each in its own font: whole, cut with an ellipsis, or
// nothing. A run marked `keep` is never cut while it fits at all: the runs before it are cut first.
std::vector<QString> fitRuns(const std::vector<TextRun>& runs, int width,
                             const std::function<QFont(bool bold)>& fontOf);

struct StatusSlotSpec {
    QString key;  // the slot's object name
    QString label;
    std::optional<SlotValue> value;  // none: a faint "—"
    std::optional<QColor> border;
    QString tooltip;
    bool operator==(const StatusSlotSpec&) const = default;
};

// A box 42 high, rounded, filled 0xFF16232F, with a 1 px border in the slot's colour: the label in small
// upper case over the value in one line, cut with an ellipsis. Everything is painted as plain text.
class StatusSlot : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 42;
    explicit StatusSlot(QWidget* parent = nullptr);
    void set(const StatusSlotSpec& spec);
    const StatusSlotSpec& spec() const { return spec_; }
    // Draws the slot at `scale` of its size (a side panel scaled down as a whole).
    void setScale(double scale);
    double scale() const { return scale_; }
    int scaledHeight() const;
    // The width that shows the label and the value whole, at the slot's scale.
    int wholeWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusSlotSpec spec_;
    double scale_ = 1;
};

// Slots side by side in equal widths (a row), in rows of columnsFor equal cells, the last row padded (a
// grid), or one a row (a column). The slot widgets are made as the count grows and kept.
class StatusSlotGroup : public QWidget {
    Q_OBJECT
public:
    enum class Form { row, grid, column };
    explicit StatusSlotGroup(QWidget* parent = nullptr);
    void set(const std::vector<StatusSlotSpec>& slots);
    void setForm(Form form, int gap);
    // Every slot drawn at `scale` (the gap too).
    void setScale(double scale);
    const std::vector<StatusSlot*>& slotWidgets() const { return slots_; }
    int count() const { return count_; }
    // The width that shows the widest slot whole.
    int wholeWidth() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    int columns(int width) const;
    int gap() const;

    std::vector<StatusSlot*> slots_;
    int count_ = 0;
    Form form_ = Form::row;
    int gap_ = 8;
    double scale_ = 1;
};

// The line of alerts below the status strip: orange, one line 18 high, cut with an ellipsis, the whole text
// as tooltip.
class AlertsLine : public QWidget {
    Q_OBJECT
public:
    explicit AlertsLine(QWidget* parent = nullptr);
    // `details`: the tooltip, every alert whole (the text itself when empty).
    void setText(const QString& text, const QString& details = {});
    const QString& text() const { return text_; }
    void setScale(double scale);
    QSize sizeHint() const override { return {200, lineHeight()}; }
    QSize minimumSizeHint() const override { return {0, lineHeight()}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int lineHeight() const;

    QString text_;
    double scale_ = 1;
};

// The header: a cell-tower icon in the accent colour, "TELVOR" in heavy type and the callsign in bold
// monospace ("station-callsign"), red on the air, "YOUR STATION" when none is set.
class StationHeader : public QWidget {
    Q_OBJECT
public:
    enum class Form { compact, portrait, wide };
    explicit StationHeader(QWidget* parent = nullptr);
    void set(const QString& callsign, bool onAir, Form form);
    // Icon and type at `scale` of their size.
    void setScale(double scale);
    Form form() const { return form_; }
    QLabel* callsignLabel() const { return callsign_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The callsign is cut again whenever its own width changes (the layout may give it its room later).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void arrange();
    void applyScale();
    void elide();

    Form form_ = Form::wide;
    double scale_ = 1;
    std::optional<Form> arranged_;
    QString callsignText_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* callsign_;
    QLabel* tagline_;
};

// A rounded pill filled 0xFF16232F with a small dot and small bold text, both in its colour.
class StationBadge : public QWidget {
    Q_OBJECT
public:
    explicit StationBadge(QWidget* parent = nullptr);
    void set(const QString& text, const QColor& color);
    const QString& text() const { return text_; }
    const QColor& color() const { return color_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
};

// The MER history beside its reading.
class Sparkline : public QWidget {
    Q_OBJECT
public:
    explicit Sparkline(QWidget* parent = nullptr);
    void set(const std::vector<double>& values, const QColor& color);
    QSize sizeHint() const override { return {48, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> values_;
    QColor color_;
};

// Draws a sparkline into `painter` within `rect` (shared by the widget and the status slot).
void paintSparkline(class QPainter& painter, const QRectF& rect, const std::vector<double>& values,
                    const QColor& color);

}  // namespace telvor
