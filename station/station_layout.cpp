#include "station/station_layout.h"

#include "widgets/glyph_icon.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {

bool sideBySideLayout(QSize size) { return size.width() > size.height() && size.height() < sideBySideBelowHeight; }

StationLayoutMode stationLayoutMode(QSize size) {
    if (sideBySideLayout(size)) return StationLayoutMode::sideBySide;
    if (size.width() >= uprightBelowWidth) return StationLayoutMode::stacked;
    if (size.width() <= size.height()) return StationLayoutMode::portrait;
    return StationLayoutMode::stacked;
}

QSizeF cameraPipSize(QSizeF area, bool small, bool large, bool upright) {
    QSizeF base = large ? QSizeF(480, 360) : small ? QSizeF(96, 72) : QSizeF(160, 120);
    if (upright) base.transpose();
    const double room = 28;
    const double scale = std::min(
        {1.0, std::max(0.0, area.width() - room) / base.width(), std::max(0.0, area.height() - room) / base.height()});
    return base * scale;
}

int columnsFor(int count, int width) {
    if (count <= 0) return 1;
    const int columns = static_cast<int>(std::floor((width + 8) / 158.0));
    return std::clamp(columns, 1, count);
}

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

std::vector<QPointF> sparklinePoints(const std::vector<double>& values, QSizeF size) {
    std::vector<QPointF> points;
    const std::size_t n = values.size();
    if (n < 2) return points;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    double min = *lo;
    double max = *hi;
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

void StatusSlot::set(const StatusSlotSpec& spec) {
    if (spec == spec_) return;
    if (spec.key != spec_.key) setObjectName(spec.key);
    if (spec.tooltip != spec_.tooltip) setToolTip(spec.tooltip);
    spec_ = spec;
    update();
}

QSize StatusSlot::sizeHint() const { return {150, height}; }
QSize StatusSlot::minimumSizeHint() const { return {40, height}; }

void StatusSlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(spec_.border ? QPen(*spec_.border, 1) : Qt::NoPen);
    p.setBrush(slotFill);
    p.drawRoundedRect(box, 8, 8);

    const int left = 10;
    const int right = width() - 10;
    const QFont labelFont = sized(font(), 7, true);
    p.setFont(labelFont);
    p.setPen(faintGrey);
    const QFontMetrics labelMetrics(labelFont);
    p.drawText(QRect(left, 5, right - left, labelMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               labelMetrics.elidedText(spec_.label.toUpper(), Qt::ElideRight, right - left));

    const int valueTop = 5 + labelMetrics.height();
    const int valueHeight = height - valueTop - 4;
    int x = left;
    int limit = right;
    if (!spec_.value) {
        p.setFont(sized(font(), 9));
        p.setPen(faintGrey);
        p.drawText(QRect(x, valueTop, limit - x, valueHeight), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("—"));
        return;
    }
    const SlotValue& value = *spec_.value;
    if (value.sparkline.size() >= 2) {
        const QRectF spark(right - 48, valueTop + (valueHeight - 14) / 2.0, 48, 14);
        paintSparkline(p, spark, value.sparkline, value.sparklineColor);
        limit = right - 48 - 6;
    }
    if (value.dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(*value.dot);
        p.drawEllipse(QRectF(x, valueTop + (valueHeight - 8) / 2.0, 8, 8));
        x += 8 + 6;
    }
    for (const TextRun& run : value.runs) {
        if (x >= limit) break;
        const QFont runFont = sized(font(), 9, run.bold);
        const QFontMetrics metrics(runFont);
        const int room = limit - x;
        const int wanted = metrics.horizontalAdvance(run.text);
        const QString shown = wanted <= room ? run.text : metrics.elidedText(run.text, Qt::ElideRight, room);
        p.setFont(runFont);
        p.setPen(run.color);
        p.drawText(QRect(x, valueTop, room, valueHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        if (wanted > room) break;
        x += wanted;
    }
}

// ---- StatusSlotGroup ----

StatusSlotGroup::StatusSlotGroup(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StatusSlotGroup::set(const std::vector<StatusSlotSpec>& slots) {
    while (slots_.size() < slots.size()) slots_.push_back(new StatusSlot(this));
    const int before = count_;
    count_ = static_cast<int>(slots.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const bool used = i < slots.size();
        if (used) slots_[i]->set(slots[i]);
        slots_[i]->setVisible(used);
    }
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
    place();
}

int StatusSlotGroup::heightForWidth(int width) const {
    if (count_ == 0) return 0;
    if (form_ == Form::row) return StatusSlot::height;
    const int columns = columnsFor(count_, width);
    const int rows = (count_ + columns - 1) / columns;
    return rows * StatusSlot::height + (rows - 1) * gap_;
}

QSize StatusSlotGroup::sizeHint() const {
    const int width = count_ * 150 + std::max(0, count_ - 1) * gap_;
    return {width, heightForWidth(width)};
}

QSize StatusSlotGroup::minimumSizeHint() const { return {0, count_ == 0 ? 0 : StatusSlot::height}; }

void StatusSlotGroup::resizeEvent(QResizeEvent*) { place(); }

void StatusSlotGroup::place() {
    if (count_ == 0) return;
    const int w = width();
    const int columns = form_ == Form::row ? count_ : columnsFor(count_, w);
    const double cell = (w - (columns - 1) * gap_) / static_cast<double>(columns);
    for (int i = 0; i < count_; ++i) {
        const int row = i / columns;
        const int column = i % columns;
        const int x0 = static_cast<int>(std::round(column * (cell + gap_)));
        const int x1 = static_cast<int>(std::round(column * (cell + gap_) + cell));
        slots_[i]->setGeometry(x0, row * (StatusSlot::height + gap_), x1 - x0, StatusSlot::height);
    }
}

// ---- AlertsLine ----

AlertsLine::AlertsLine(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("alerts-line"));
    setFixedHeight(18);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AlertsLine::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setToolTip(text);
    update();
}

void AlertsLine::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter p(this);
    const QFont f = sized(font(), 8.5);
    p.setFont(f);
    p.setPen(stationOrange);
    const QFontMetrics metrics(f);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, metrics.elidedText(text_, Qt::ElideRight, width()));
}

// ---- StationHeader ----

StationHeader::StationHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("station-header"));
    icon_ = new QLabel(this);
    icon_->setPixmap(glyphPixmap(Glyph::tower, stationAccent, 26, false, devicePixelRatioF()));
    name_ = new QLabel(QStringLiteral("TELVOR"), this);
    name_->setObjectName(QStringLiteral("station-name"));
    QFont heavy = name_->font();
    heavy.setPointSizeF(15);
    heavy.setWeight(QFont::Black);
    heavy.setLetterSpacing(QFont::PercentageSpacing, 108);
    name_->setFont(heavy);
    callsign_ = new QLabel(this);
    callsign_->setObjectName(QStringLiteral("station-callsign"));
    callsign_->setTextFormat(Qt::PlainText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(14);
    mono.setBold(true);
    callsign_->setFont(mono);
    callsign_->setMinimumWidth(40);
    callsign_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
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
    callsignText_ = callsign.isEmpty() ? QStringLiteral("YOUR STATION") : callsign;
    QPalette palette = callsign_->palette();
    palette.setColor(QPalette::WindowText, onAir ? stationRed : QColor(0xFFE8EEF4u));
    callsign_->setPalette(palette);
    callsign_->setToolTip(callsignText_);
    form_ = form;
    if (arranged_ != form_) arrange();
    elide();
}

void StationHeader::arrange() {
    arranged_ = form_;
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
        row->addWidget(callsign_, 1, Qt::AlignRight | Qt::AlignVCenter);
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
    if (form_ == Form::compact) callsign_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void StationHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void StationHeader::elide() {
    const int room = std::max(0, callsign_->width());
    const QString shown = callsign_->fontMetrics().elidedText(callsignText_, Qt::ElideRight, room);
    if (callsign_->text() != shown) callsign_->setText(shown);
}

// ---- StationBadge ----

StationBadge::StationBadge(QWidget* parent) : QWidget(parent) {}

void StationBadge::set(const QString& text, const QColor& color) {
    if (text == text_ && color == color_) return;
    const bool resized = text != text_;
    text_ = text;
    color_ = color;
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
    paintSparkline(p, QRectF(rect()), values_, color_);
}

}  // namespace telvor
