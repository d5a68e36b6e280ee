/*
 * Sizes tiles from the available width and positions them directly, without a QLayout. setTiles
 * and followViewport place nothing themselves: geometry is set in layoutFor, called directly or
 * from the event filter when the viewport resizes. New tiles therefore need a layoutFor call or a
 * later resize.
 */
#include "widgets/tile_grid.h"

#include <QEvent>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

namespace telvor {

TileGrid::TileGrid(Shape shape, QWidget* parent) : QWidget(parent), shape_(shape) {}

QSize TileGrid::tileSize(const Shape& shape, int width, int* columns) {
    // One gap more on both sides of the division keeps every tile within the maximum.
    const int count =
        std::max(1, static_cast<int>(std::ceil(double(width + shape.gap) / (shape.maxTileWidth + shape.gap))));
    if (columns) *columns = count;
    // With the default shape, width 916 gives 924 / 308 = 3 columns of 300, and 917 gives 4 of
    // 223; leftover pixels stay at the right.
    const int tileWidth = std::max(1, (width - shape.gap * (count - 1)) / count);
    return QSize(tileWidth, static_cast<int>(std::lround(tileWidth / shape.aspect)));
}

void TileGrid::setTiles(std::vector<QWidget*> tiles) {
    tiles_ = std::move(tiles);
    for (QWidget* tile : tiles_) {
        tile->setParent(this);
        // setParent hides the widget, so show has to follow it.
        tile->show();
    }
}

void TileGrid::layoutFor(int width) {
    int columns = 1;
    const QSize tile = tileSize(shape_, width, &columns);
    int rows = 0;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const int row = int(i) / columns;
        const int column = int(i) % columns;
        tiles_[i]->setGeometry(column * (tile.width() + shape_.gap), row * (tile.height() + shape_.gap), tile.width(),
                               tile.height());
        rows = row + 1;
    }
    // Zero rows are handled apart because the formula would give a height of -gap.
    setFixedSize(width, rows == 0 ? 0 : rows * tile.height() + (rows - 1) * shape_.gap);
}

void TileGrid::followViewport(QScrollArea* area) {
    viewport_ = area->viewport();
    viewport_->installEventFilter(this);
}

bool TileGrid::eventFilter(QObject* watched, QEvent* event) {
    // The base call returns false, so the viewport still handles its own resize.
    if (viewport_ && watched == viewport_ && event->type() == QEvent::Resize) layoutFor(viewport_->width());
    return QWidget::eventFilter(watched, event);
}

}  // namespace telvor
