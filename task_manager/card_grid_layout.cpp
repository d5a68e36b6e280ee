#include "task_manager/card_grid_layout.h"

#include <QWidget>

#include <algorithm>

namespace telvor {

namespace cardgrid {

int columns(int width) { return std::clamp(width / kColumnWidth, 1, 3); }

int cardWidth(int width, int n) { return std::max(0, (width - (n - 1) * kGap) / n); }

std::vector<QRect> geometry(int width, const std::vector<std::function<int(int)>>& heightOf) {
    const int n = columns(width);
    const int w = cardWidth(width, n);
    std::vector<QRect> out;
    out.reserve(heightOf.size());
    int y = 0;
    for (std::size_t first = 0; first < heightOf.size(); first += static_cast<std::size_t>(n)) {
        const std::size_t end = std::min(heightOf.size(), first + static_cast<std::size_t>(n));
        int rowHeight = 0;
        std::vector<int> heights;
        for (std::size_t i = first; i < end; ++i) {
            heights.push_back(heightOf[i](w));
            rowHeight = std::max(rowHeight, heights.back());
        }
        for (std::size_t i = first; i < end; ++i) {
            const int column = static_cast<int>(i - first);
            out.emplace_back(column * (w + kGap), y, w, heights[i - first]);
        }
        y += rowHeight + kGap;
    }
    return out;
}

}  // namespace cardgrid

CardGridLayout::CardGridLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

CardGridLayout::~CardGridLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void CardGridLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* CardGridLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* CardGridLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

void CardGridLayout::reorder(const std::vector<QWidget*>& widgets) {
    QList<QLayoutItem*> ordered;
    for (QWidget* w : widgets) {
        for (QLayoutItem* item : std::as_const(items_)) {
            if (item->widget() == w && !ordered.contains(item)) ordered.append(item);
        }
    }
    for (QLayoutItem* item : std::as_const(items_)) {
        if (!ordered.contains(item)) ordered.append(item);
    }
    if (ordered != items_) {
        items_ = ordered;
        invalidate();
    }
}

int CardGridLayout::place(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    std::vector<QLayoutItem*> visible;
    std::vector<std::function<int(int)>> heights;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        visible.push_back(item);
        heights.emplace_back(
            [item](int w) { return item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height(); });
    }
    const auto rects = cardgrid::geometry(area.width(), heights);
    int bottom = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const QRect r = rects[i].translated(area.topLeft());
        if (apply) visible[i]->setGeometry(r);
        bottom = std::max(bottom, rects[i].bottom() + 1);
    }
    return bottom + m.top() + m.bottom();
}

int CardGridLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize CardGridLayout::minimumSize() const { return QSize(120, 0); }

QSize CardGridLayout::sizeHint() const { return QSize(cardgrid::kColumnWidth, heightForWidth(cardgrid::kColumnWidth)); }

void CardGridLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

}  // namespace telvor
