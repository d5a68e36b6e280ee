/*
 * Works out the station screen's arrangement from the sizes it is given and paints its small
 * status widgets. Plain functions choose the layout mode, place the camera picture, count grid
 * columns and turn values into sparkline points; the widgets below build on some of them. A slot
 * group owns a growing pool of status slots, hands each its spec and positions them itself, while
 * each slot paints its label, dot, text runs and sparkline. Setters compare with the stored state
 * first and repaint or ask for a new layout only on a change. Text that does not fit is cut with
 * an ellipsis from the stored full text, so it returns whole when room does.
 */
#include "station/station_layout.h"

#include "widgets/glyph_icon.h"
#include "widgets/literal_text.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {

// A square window does not count as side by side, since its width must exceed its height.
bool sideBySideLayout(QSize size) { return size.width() > size.height() && size.height() < sideBySideBelowHeight; }

// The order matters: a low landscape window is side by side however wide it is. Portrait needs a
// width below the upright limit and no greater than the height, so a narrow square is portrait,
// while a narrow but tall enough landscape window is stacked.
StationLayoutMode stationLayoutMode(QSize size) {
    if (sideBySideLayout(size)) return StationLayoutMode::sideBySide;
    if (size.width() >= uprightBelowWidth) return StationLayoutMode::stacked;
    if (size.width() <= size.height()) return StationLayoutMode::portrait;
    return StationLayoutMode::stacked;
}

// Large wins when both flags are set. The size only ever shrinks, keeping its proportions, to
// leave 28 free in each direction. The normal 160x120 in an area of 128x200 has factors 100/160 =
// 0.625 and 172/120, so it becomes 100x75. An area of 28 or less in either direction gives an
// empty size.
QSizeF cameraPipSize(QSizeF area, bool small, bool large, bool upright) {
    QSizeF base = large ? QSizeF(480, 360) : small ? QSizeF(96, 72) : QSizeF(160, 120);
    if (upright) base.transpose();
    const double room = 28;
    const double scale = std::min(
        {1.0, std::max(0.0, area.width() - room) / base.width(), std::max(0.0, area.height() - room) / base.height()});
    return base * scale;
}

// Counts columns of 150 with gaps of 8 between them: n columns need 158n - 8, hence the added 8. A
// width of 466 gives 474/158 = 3, and 465 gives 2. The result is at least 1 even with nothing to
// show, so it can be used as a divisor.
int columnsFor(int count, int width) {
    if (count <= 0) return 1;
    const int columns = static_cast<int>(std::floor((width + 8) / 158.0));
    return std::clamp(columns, 1, count);
}

// The margin is 14, or half the free space when that is less, so a tight fit ends up centred. With
// a width of 300 and a picture of 160 the right-hand x is 300 - 160 - 14 = 126; with 180 only 20
// is free, and both corners give 10.
QPointF cameraPreviewPosition(QSizeF area, QSizeF pip, PipCorner corner) {
    const double freeX = std::max(0.0, area.width() - pip.width());
    const double freeY = std::max(0.0, area.height() - pip.height());
    const double marginX = std::min(14.0, freeX / 2);
    const double marginY = std::min(14.0, freeY / 2);
    const bool left = corner == PipCorner::topLeft || corner == PipCorner::bottomLeft;
    const bool top = corner == PipCorner::topLeft || corner == PipCorner::topRight;
    return {left ? marginX : area.width() - pip.width() - marginX,
            top ? marginY : area.height() - pip.height() - marginY};
}

int portraitPttEdge(int availableHeight) { return availableHeight >= 760 ? 104 : 88; }

// Spreads the values evenly over the width, with the largest at the top because y grows downwards.
// Fewer than two values give no points, which also keeps n - 1 from being zero.
std::vector<QPointF> sparklinePoints(const std::vector<double>& values, QSizeF size) {
    std::vector<QPointF> points;
    const std::size_t n = values.size();
    if (n < 2) return points;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    double min = *lo;
    double max = *hi;
    // A span below 1 is widened to 1 around its middle, so small noise does not fill the height
    // and equal values do not divide by zero. For 5.2 and 5.4 the range becomes 4.8 to 5.8,
    // putting them at 0.6 and 0.4 of the height.
    if (max - min < 1) {
        const double mid = (min + max) / 2;
        min = mid - 0.5;
        max = mid + 0.5;
    }
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) * size.width() / static_cast<double>(n - 1);
        const double y = (1 - (values[i] - min) / (max - min)) * size.height();
        points.emplace_back(x, y);
    }
    return points;
}

// The points are relative to the rectangle and are moved to its corner here. The painter's state
// is restored, so a caller can go on with its own pen and brush.
void paintSparkline(QPainter& painter, const QRectF& rect, const std::vector<double>& values, const QColor& color) {
    const std::vector<QPointF> points = sparklinePoints(values, rect.size());
    if (points.empty()) return;
    QPainterPath path(points.front() + rect.topLeft());
    for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i] + rect.topLeft());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

QString SlotValue::text() const {
    QString joined;
    for (const TextRun& run : runs) joined += run.text;
    return joined;
}

// ---- StatusSlot ----

namespace {

QFont sized(QFont font, double points, bool bold = false) {
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

}  // namespace

StatusSlot::StatusSlot(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(height);
}

// The comparison covers the whole spec, so callers may set it as often as they like without
// causing repaints. The widget's object name follows the spec's key.
void StatusSlot::set(const StatusSlotSpec& spec) {
    if (spec == spec_) return;
    if (spec.key != spec_.key) setObjectName(spec.key);
    if (spec.tooltip != spec_.tooltip) setToolTip(plainToolTip(spec.tooltip));
    spec_ = spec;
    update();
}

void StatusSlot::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    // The height is fixed, so a layout would keep the old one if it were not set again at the new
    // scale.
    setFixedHeight(scaledHeight());
    updateGeometry();
    update();
}

int StatusSlot::scaledHeight() const { return static_cast<int>(std::round(height * scale_)); }

namespace {

// The geometry of a slot's texts at one scale, shared by its painting and its measure.
struct SlotMetrics {
    // Lengths are for scale 1 and multiplied on use. At 1.5 the padding is 15 and the top inset
    // 7.5, rounded to 8.
    double scale;
    QFont base;
    int pad() const { return static_cast<int>(std::round(10 * scale)); }
    int top() const { return static_cast<int>(std::round(5 * scale)); }
    QFont labelFont() const { return sized(base, 7 * scale, true); }
    QFont valueFont(bool bold = false) const { return sized(base, 9 * scale, bold); }
    double dot() const { return 8 * scale; }
    double dotGap() const { return 6 * scale; }
    QSizeF spark() const { return {48 * scale, 14 * scale}; }
    double sparkGap() const { return 6 * scale; }
};

}  // namespace

// The width at which nothing is cut. It must add up the same parts that paintEvent lays out, or a
// slot given this width would still lose text. At scale 1, runs of 60 with a dot and a sparkline
// take 60 + 14 + 54 = 128; with a narrower label and the padding of 10 on each side, that makes
// 148.
int StatusSlot::wholeWidth() const {
    const SlotMetrics m{scale_, font()};
    int label = QFontMetrics(m.labelFont()).horizontalAdvance(spec_.label.toUpper());
    double value = 0;
    if (!spec_.value) {
        value = QFontMetrics(m.valueFont()).horizontalAdvance(QStringLiteral("—"));
    } else {
        const SlotValue& v = *spec_.value;
        if (v.dot) value += m.dot() + m.dotGap();
        for (const TextRun& run : v.runs) value += QFontMetrics(m.valueFont(run.bold)).horizontalAdvance(run.text);
        if (v.sparkline.size() >= 2) value += m.sparkGap() + m.spark().width();
    }
    return 2 * m.pad() + std::max(label, static_cast<int>(std::ceil(value)));
}

QSize StatusSlot::sizeHint() const { return {150, scaledHeight()}; }
// Far less than wholeWidth, so a layout may squeeze a slot; its texts are then cut when painted.
QSize StatusSlot::minimumSizeHint() const { return {40, scaledHeight()}; }

// Shares the width among the runs from left to right and returns one string per run, at the same
// index; an empty one is not drawn. Runs marked keep have their room held back before an earlier
// run is cut. For a width of 100, a plain run of 80 and a kept run of 30, the first is cut to at
// most 70 and the second follows whole.
std::vector<QString> fitRuns(const std::vector<TextRun>& runs, int width,
                             const std::function<QFont(bool bold)>& fontOf) {
    std::vector<QString> shown(runs.size());
    std::vector<int> wanted(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i)
        wanted[i] = QFontMetrics(fontOf(runs[i].bold)).horizontalAdvance(runs[i].text);
    int x = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (x >= width) break;
        // The room the runs after this one that are never cut hold back.
        int kept = 0;
        if (!runs[i].keep) {
            for (std::size_t j = i + 1; j < runs.size(); ++j) kept += runs[j].keep ? wanted[j] : 0;
        }
        // The kept runs alone may be wider than what is left, so the room is held at zero.
        const int room = std::max(0, width - x - kept);
        if (wanted[i] <= room) {
            shown[i] = runs[i].text;
            x += wanted[i];
            continue;
        }
        const QFontMetrics metrics(fontOf(runs[i].bold));
        shown[i] = room > 0 ? metrics.elidedText(runs[i].text, Qt::ElideRight, room) : QString();
        x += shown[i].isEmpty() ? 0 : metrics.horizontalAdvance(shown[i]);
        // Cut: only the runs kept after it still follow.
        if (kept == 0) break;
        // Plain runs after the cut are dropped, since text following an ellipsis would read as if
        // nothing were missing. Kept runs are returned whole even if they exceed the width; the
        // drawing rectangle then bounds them.
        for (std::size_t j = i + 1; j < runs.size(); ++j) {
            if (!runs[j].keep) continue;
            shown[j] = runs[j].text;
        }
        break;
    }
    return shown;
}

void StatusSlot::paintEvent(QPaintEvent*) {
    const SlotMetrics m{scale_, font()};
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel border on pixels and keeps its outer half inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(spec_.border ? QPen(*spec_.border, 1) : Qt::NoPen);
    p.setBrush(slotFill);
    p.drawRoundedRect(box, 8 * scale_, 8 * scale_);

    const int left = m.pad();
    const int right = width() - m.pad();
    const QFont labelFont = m.labelFont();
    p.setFont(labelFont);
    p.setPen(faintGrey);
    const QFontMetrics labelMetrics(labelFont);
    p.drawText(QRect(left, m.top(), right - left, labelMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               labelMetrics.elidedText(spec_.label.toUpper(), Qt::ElideRight, right - left));

    const int valueTop = m.top() + labelMetrics.height();
    // The value gets what the label leaves, less a bottom inset of 4 at scale 1.
    const int valueHeight = scaledHeight() - valueTop - static_cast<int>(std::round(4 * scale_));
    double x = left;
    int limit = right;
    if (!spec_.value) {
        p.setFont(m.valueFont());
        p.setPen(faintGrey);
        p.drawText(QRect(left, valueTop, limit - left, valueHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("—"));
        return;
    }
    const SlotValue& value = *spec_.value;
    // The sparkline takes its place at the right edge before the texts are fitted, so they are cut
    // rather than run under it. At scale 1 and a width of 150 it spans 92 to 140, and the texts
    // end at 86.
    if (value.sparkline.size() >= 2) {
        const QSizeF spark = m.spark();
        const QRectF sparkBox(right - spark.width(), valueTop + (valueHeight - spark.height()) / 2.0, spark.width(),
                              spark.height());
        paintSparkline(p, sparkBox, value.sparkline, value.sparklineColor);
        limit = static_cast<int>(std::floor(right - spark.width() - m.sparkGap()));
    }
    if (value.dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(*value.dot);
        p.drawEllipse(QRectF(x, valueTop + (valueHeight - m.dot()) / 2.0, m.dot(), m.dot()));
        x += m.dot() + m.dotGap();
    }
    const auto fontOf = [&m](bool bold) { return m.valueFont(bold); };
    // The dot has already moved x, so only the room from there to the limit is shared out.
    const std::vector<QString> shown = fitRuns(value.runs, limit - static_cast<int>(std::round(x)), fontOf);
    for (std::size_t i = 0; i < value.runs.size(); ++i) {
        if (shown[i].isEmpty()) continue;
        const TextRun& run = value.runs[i];
        const QFont runFont = fontOf(run.bold);
        const QFontMetrics metrics(runFont);
        const int at = static_cast<int>(std::round(x));
        p.setFont(runFont);
        p.setPen(run.color);
        p.drawText(QRect(at, valueTop, std::max(0, limit - at), valueHeight),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown[i]);
        // Advances by the text as shown, which may be cut, so a kept run follows directly after
        // the ellipsis.
        x += metrics.horizontalAdvance(shown[i]);
    }
}

// ---- StatusSlotGroup ----

StatusSlotGroup::StatusSlotGroup(QWidget* parent) : QWidget(parent) {
    // Not fixed vertically: a layout caps a fixed widget at its size hint, which holds one row, and so would
    // cut a grid of several rows to its first.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Makes a parent layout ask heightForWidth, since the number of grid rows depends on the
    // width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The pool only grows: surplus slots are hidden and used again when the list gets longer. Slots
// are matched by position, so a reordered list rewrites their specs instead of moving widgets.
void StatusSlotGroup::set(const std::vector<StatusSlotSpec>& slots) {
    while (slots_.size() < slots.size()) {
        slots_.push_back(new StatusSlot(this));
        // A new slot starts at its own default, so it has to be given the group's current scale.
        slots_.back()->setScale(scale_);
    }
    const int before = count_;
    count_ = static_cast<int>(slots.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const bool used = i < slots.size();
        if (used) slots_[i]->set(slots[i]);
        slots_[i]->setVisible(used);
    }
    // Cell sizes do not depend on the slots' contents, so only a new count calls for another
    // layout.
    if (before != count_) {
        updateGeometry();
        place();
    }
}

void StatusSlotGroup::setForm(Form form, int gap) {
    if (form == form_ && gap == gap_) return;
    form_ = form;
    gap_ = gap;
    updateGeometry();
    // The parent may leave the group's size as it is, and then no resize event would come to move
    // the slots.
    place();
}

void StatusSlotGroup::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    // Hidden slots are scaled too, so they are right when they come back into use.
    for (StatusSlot* slot : slots_) slot->setScale(scale);
    updateGeometry();
    place();
}

// The widest need among the slots in use; hidden ones still hold old specs and are left out.
int StatusSlotGroup::wholeWidth() const {
    int widest = 0;
    for (int i = 0; i < count_; ++i) widest = std::max(widest, slots_[i]->wholeWidth());
    return widest;
}

int StatusSlotGroup::gap() const { return static_cast<int>(std::round(gap_ * scale_)); }

// Never returns less than 1, because the callers divide by it.
int StatusSlotGroup::columns(int width) const {
    switch (form_) {
        case Form::row: return std::max(1, count_);
        case Form::column: return 1;
        case Form::grid: return columnsFor(count_, width);
    }
    return 1;
}

// Rounds the row count up: 5 slots in 2 columns give (5 + 1) / 2 = 3 rows, so three slot heights
// and two gaps.
int StatusSlotGroup::heightForWidth(int width) const {
    if (count_ == 0) return 0;
    const int perRow = columns(width);
    const int rows = (count_ + perRow - 1) / perRow;
    const int slotHeight = static_cast<int>(std::round(StatusSlot::height * scale_));
    return rows * slotHeight + (rows - 1) * gap();
}

QSize StatusSlotGroup::sizeHint() const {
    // Asks for every slot side by side at 150, except in column form. Three slots with a gap of 8
    // come to 466, which is just enough for columnsFor to put them in one row.
    const int width = form_ == Form::column ? 150 : count_ * 150 + std::max(0, count_ - 1) * gap_;
    return {width, heightForWidth(width)};
}

QSize StatusSlotGroup::minimumSizeHint() const {
    // One row at least, and no minimum width, so the group itself never keeps the window from
    // narrowing.
    return {0, count_ == 0 ? 0 : static_cast<int>(std::round(StatusSlot::height * scale_))};
}

void StatusSlotGroup::resizeEvent(QResizeEvent*) { place(); }

// Places the slots by hand, as the group has no layout of its own. A last row that is not full
// keeps the same cell width and starts at the left.
void StatusSlotGroup::place() {
    if (count_ == 0) return;
    const int w = width();
    const int perRow = columns(w);
    const int g = gap();
    const int slotHeight = static_cast<int>(std::round(StatusSlot::height * scale_));
    const double cell = (w - (perRow - 1) * g) / static_cast<double>(perRow);
    for (int i = 0; i < count_; ++i) {
        const int row = i / perRow;
        const int column = i % perRow;
        // Both edges are rounded, not the width, so rounding errors do not add up across the row.
        // For a width of 200, three columns and a gap of 8 the cell is 61.33: the slots span 0 to
        // 61, 69 to 131 and 139 to 200, ending exactly at the edge.
        const int x0 = static_cast<int>(std::round(column * (cell + g)));
        const int x1 = static_cast<int>(std::round(column * (cell + g) + cell));
        slots_[i]->setGeometry(x0, row * (slotHeight + g), x1 - x0, slotHeight);
    }
}

// ---- AlertsLine ----

AlertsLine::AlertsLine(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("alerts-line"));
    // The height stays the same with no text, so the widgets around the line do not jump when an
    // alert comes or goes.
    setFixedHeight(18);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int AlertsLine::lineHeight() const { return static_cast<int>(std::round(18 * scale_)); }

void AlertsLine::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    setFixedHeight(lineHeight());
    update();
}

void AlertsLine::setText(const QString& text, const QString& details) {
    // Set before the comparison, because the details can change while the text stays the same.
    // Without details the tooltip shows the text, which the line itself may have cut.
    setToolTip(plainToolTip(details.isEmpty() ? text : details));
    if (text == text_) return;
    text_ = text;
    update();
}

void AlertsLine::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter p(this);
    const QFont f = sized(font(), 8.5 * scale_);
    p.setFont(f);
    p.setPen(stationOrange);
    const QFontMetrics metrics(f);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, metrics.elidedText(text_, Qt::ElideRight, width()));
}

// ---- StationHeader ----

StationHeader::StationHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("station-header"));
    icon_ = new QLabel(this);
    name_ = new QLabel(QStringLiteral("TELVOR"), this);
    name_->setObjectName(QStringLiteral("station-name"));
    callsign_ = new QLabel(this);
    callsign_->setObjectName(QStringLiteral("station-callsign"));
    // Shown literally: with automatic detection, a callsign that looks like markup would be
    // rendered as rich text.
    callsign_->setTextFormat(Qt::PlainText);
    // Touches the icon, name and callsign labels, so it has to come after all three are created.
    // The tagline is not scaled.
    applyScale();
    callsign_->setMinimumWidth(40);
    // The label's size hint follows its cut text. Ignoring it lets the layout hand out the width
    // freely instead of holding the label at the shortened size.
    callsign_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    callsign_->installEventFilter(this);
    tagline_ = new QLabel(QStringLiteral("AMATEUR TELEVISION"), this);
    tagline_->setObjectName(QStringLiteral("station-tagline"));
    QFont small = tagline_->font();
    small.setPointSizeF(7.5);
    small.setBold(true);
    small.setLetterSpacing(QFont::PercentageSpacing, 115);
    tagline_->setFont(small);
    QPalette faint = tagline_->palette();
    faint.setColor(QPalette::WindowText, faintGrey);
    tagline_->setPalette(faint);
    set({}, false, Form::wide);
}

void StationHeader::set(const QString& callsign, bool onAir, Form form) {
    // The full text is stored apart from the label, which may hold only a cut form of it.
    callsignText_ = callsign.isEmpty() ? QStringLiteral("YOUR STATION") : callsign;
    QPalette palette = callsign_->palette();
    palette.setColor(QPalette::WindowText, onAir ? stationRed : QColor(0xFFE8EEF4u));
    callsign_->setPalette(palette);
    callsign_->setToolTip(plainToolTip(callsignText_));
    form_ = form;
    // Rebuilds the layout only when the form changes; a new callsign or colour leaves it alone.
    if (arranged_ != form_) arrange();
    elide();
}

void StationHeader::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    applyScale();
    // The new font changes how much of the callsign fits, even if the label's width stays the
    // same.
    elide();
}

void StationHeader::applyScale() {
    icon_->setPixmap(glyphPixmap(Glyph::tower, stationAccent, static_cast<int>(std::round(26 * scale_)), false,
                                 devicePixelRatioF()));
    QFont heavy = font();
    heavy.setPointSizeF(15 * scale_);
    heavy.setWeight(QFont::Black);
    heavy.setLetterSpacing(QFont::PercentageSpacing, 108);
    name_->setFont(heavy);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(14 * scale_);
    mono.setBold(true);
    callsign_->setFont(mono);
}

void StationHeader::arrange() {
    arranged_ = form_;
    // A widget holds only one layout, so the old one must go before the next is created. Deleting
    // it leaves the labels alive.
    delete layout();
    // The labels stay children of the header; only their arrangement changes.
    if (form_ == Form::compact) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        top->addWidget(icon_);
        top->addWidget(name_);
        top->addStretch(1);
        column->addLayout(top);
        column->addWidget(callsign_);
        tagline_->hide();
    } else if (form_ == Form::portrait) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(icon_);
        auto* names = new QVBoxLayout;
        names->setSpacing(0);
        names->addWidget(name_);
        names->addWidget(tagline_);
        row->addLayout(names);
        // All the room the names leave, its text at the right: a widget given an alignment gets only its size
        // hint, which for a cut callsign is the cut text, so it would never be shown whole again.
        row->addWidget(callsign_, 1);
        callsign_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        tagline_->show();
    } else {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(icon_);
        row->addWidget(name_);
        row->addWidget(callsign_, 1);
        row->addWidget(tagline_, 0, Qt::AlignRight | Qt::AlignVCenter);
        callsign_->setAlignment(Qt::AlignCenter);
        tagline_->show();
    }
    // The alignment is kept in the label, so without this the compact form would inherit that of
    // the form before it.
    if (form_ == Form::compact) callsign_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void StationHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

bool StationHeader::eventFilter(QObject* watched, QEvent* event) {
    // The layout can resize the label without the header changing size, for instance after a new
    // arrangement, so the header's own resize event is not enough.
    if (watched == callsign_ && event->type() == QEvent::Resize) elide();
    return QWidget::eventFilter(watched, event);
}

// Starts from the full text each time; cutting the label's current text would never bring lost
// letters back.
void StationHeader::elide() {
    const int room = std::max(0, callsign_->width());
    const QString shown = callsign_->fontMetrics().elidedText(callsignText_, Qt::ElideRight, room);
    // Setting a label's text asks for a new layout, which can resize the label and lead back here.
    // Skipping an unchanged text ends that circle.
    if (callsign_->text() != shown) callsign_->setText(shown);
}

// ---- StationBadge ----

StationBadge::StationBadge(QWidget* parent) : QWidget(parent) {}

void StationBadge::set(const QString& text, const QColor& color) {
    if (text == text_ && color == color_) return;
    const bool resized = text != text_;
    text_ = text;
    color_ = color;
    // The badge fits itself to its text, so only a new text changes its size; a new colour just
    // repaints.
    if (resized) {
        updateGeometry();
        adjustSize();
    }
    update();
}

QSize StationBadge::sizeHint() const {
    QFont f = font();
    f.setPointSizeF(7.5);
    f.setBold(true);
    const QFontMetrics metrics(f);
    // Left inset 10, dot 7, gap 6, text, right inset 10. The font must match the one in
    // paintEvent: a text of 60 asks for 93, and painting then has 93 - 31 = 62 for it, so nothing
    // is cut.
    return {10 + 7 + 6 + metrics.horizontalAdvance(text_) + 10, std::max(22, metrics.height() + 8)};
}

void StationBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(slotFill);
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    p.setBrush(color_);
    p.drawEllipse(QRectF(10, (height() - 7) / 2.0, 7, 7));
    QFont f = font();
    f.setPointSizeF(7.5);
    f.setBold(true);
    p.setFont(f);
    p.setPen(color_);
    // The text starts at 23, after inset, dot and gap, and stops 8 before the right edge. It is
    // cut only when the badge is narrower than its size hint.
    p.drawText(QRect(23, 0, width() - 23 - 8, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(f).elidedText(text_, Qt::ElideRight, width() - 31));
}

// ---- Sparkline ----

Sparkline::Sparkline(QWidget* parent) : QWidget(parent) { setFixedSize(48, 14); }

void Sparkline::set(const std::vector<double>& values, const QColor& color) {
    if (values == values_ && color == color_) return;
    values_ = values;
    color_ = color;
    update();
}

void Sparkline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // With fewer than two values there is no line, and the widget stays blank at its fixed size.
    paintSparkline(p, QRectF(rect()), values_, color_);
}

}  // namespace telvor
