// Tiles in rows, for the pickers' grids inside a scroll area: as many columns as keep each tile at most
// `maxTileWidth` wide, `gap` pixels apart both ways, each tile `aspect` times as wide as high.
#pragma once

#include <QSize>
#include <QWidget>

#include <vector>

class QScrollArea;

namespace telvor {

class TileGrid : public QWidget {
    Q_OBJECT
public:
    struct Shape {
        int maxTileWidth = 300;
        int gap = 8;
        double aspect = 1.3;
    };

    explicit TileGrid(Shape shape, QWidget* parent = nullptr);

    // Shows these tiles in this order (they become the grid's children); earlier ones are left as they are.
    void setTiles(std::vector<QWidget*> tiles);
    const std::vector<QWidget*>& tiles() const { return tiles_; }
    // Places the tiles for a grid `width` wide and takes the height they need.
    void layoutFor(int width);
    // Lays the grid out again whenever the viewport of `area` (which shows this grid) changes width.
    void followViewport(QScrollArea* area);

    // The tile size in a grid `width` wide, and the number of columns.
    static QSize tileSize(const Shape& shape, int width, int* columns = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Shape shape_;
    std::vector<QWidget*> tiles_;
    // The viewport, never the scroll area: the viewport still sends events while the area around it is being
    // destroyed, when calling into the area is no longer allowed. The grid lives inside the viewport.
    QWidget* viewport_ = nullptr;
};

}  // namespace telvor
