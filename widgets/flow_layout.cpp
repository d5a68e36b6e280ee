#include "widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace telvor {

std::vector<QRect> flowGeometry(const std::vector<QSize>& sizes, int width, int horizontalSpacing,
                                int verticalSpacing) {
    std::vector<QRect> out;
    out.reserve(sizes.size());
    int x = 0, y = 0, rowHeight = 0;
    for (const QSize& s : sizes) {
        if (x > 0 && x + s.width() > width) {
            x = 0;
            y += rowHeight + verticalSpacing;
            rowHeight = 0;
        }
        out.emplace_back(QPoint(x, y), s);
        x += s.width() + horizontalSpacing;
        rowHeight = std::max(rowHeight, s.height());
    }
    return out;
}

std::vector<QRect> centredFlowGeometry(const std::vector<QSize>& sizes, int width, int horizontalSpacing,
                                       int verticalSpacing) {
    std::vector<QRect> rects = flowGeometry(sizes, width, horizontalSpacing, verticalSpacing);
    std::size_t start = 0;
    while (start < rects.size()) {
        std::size_t end = start;
        int rowHeight = 0;
        while (end < rects.size() && rects[end].top() == rects[start].top()) {
            rowHeight = std::max(rowHeight, rects[end].height());
            ++end;
        }
        const int shift = std::max(0, (width - (rects[end - 1].right() + 1)) / 2);
        for (std::size_t i = start; i < end; ++i) rects[i].translate(shift, (rowHeight - rects[i].height()) / 2);
        start = end;
    }
    return rects;
}

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), hSpacing_(horizontalSpacing), vSpacing_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

std::vector<QSize> FlowLayout::visibleSizes(std::vector<QLayoutItem*>* visible) const {
    std::vector<QSize> sizes;
    for (QLayoutItem* item : items_) {
        if (item->widget() && item->widget()->isHidden()) continue;
        if (visible) visible->push_back(item);
        sizes.push_back(item->sizeHint());
    }
    return sizes;
}

int FlowLayout::place(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    QRect area = rect.marginsRemoved(m);
    if (rowWidth_ > 0 && area.width() > rowWidth_) {
        area.setLeft(area.left() + (area.width() - rowWidth_) / 2);
        area.setWidth(rowWidth_);
    }
    std::vector<QLayoutItem*> visible;
    const auto sizes = visibleSizes(&visible);
    const auto rects = centred_ ? centredFlowGeometry(sizes, area.width(), hSpacing_, vSpacing_)
                                : flowGeometry(sizes, area.width(), hSpacing_, vSpacing_);
    int bottom = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        bottom = std::max(bottom, rects[i].bottom() + 1);
        if (apply) visible[i]->setGeometry(rects[i].translated(area.topLeft()));
    }
    return bottom + m.top() + m.bottom();
}

int FlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    QSize size = rowWidth_ > 0 ? QSize(rowWidth_, 0) : QSize();
    for (const QSize& s : visibleSizes(nullptr)) size = size.expandedTo(s);
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    if (centred_ || rowWidth_ > 0) {
        int widest = rowWidth_;
        for (const QSize& s : visibleSizes(nullptr)) widest = std::max(widest, s.width());
        const QMargins m = contentsMargins();
        widest += m.left() + m.right();
        return {widest, heightForWidth(widest)};
    }
    int width = 0, height = 0;
    for (const QSize& s : visibleSizes(nullptr)) {
        width += (width > 0 ? hSpacing_ : 0) + s.width();
        height = std::max(height, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setCentred(bool centred) {
    centred_ = centred;
    invalidate();
}

void FlowLayout::setSpacings(int horizontal, int vertical) {
    if (horizontal == hSpacing_ && vertical == vSpacing_) return;
    hSpacing_ = horizontal;
    vSpacing_ = vertical;
    invalidate();
}

void FlowLayout::setRowWidth(int width) {
    if (width == rowWidth_) return;
    rowWidth_ = width;
    invalidate();
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

}  // namespace telvor
