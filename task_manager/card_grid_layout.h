// The card grid of the task-manager tabs: as many columns as 380 px fit into the width (one to three), cards of
// equal width flowing left to right with 12 px between columns and rows; each card keeps its own height, top-aligned
// in its row, and the next row starts below the tallest.
// Hidden cards take no place, so a tab keeps all of its cards and shows the ones a snapshot calls for.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>

#include <functional>
#include <vector>

namespace telvor {

namespace cardgrid {
constexpr int kColumnWidth = 380;
constexpr int kGap = 12;
// Columns for an available width: floor(width / 380), clamped to 1..3.
int columns(int width);
// Width of one card in that many columns.
int cardWidth(int width, int columns);
// The cards' rectangles for their heights at the card width (`heightOf(cardWidth)` per card, in order).
std::vector<QRect> geometry(int width, const std::vector<std::function<int(int)>>& heightOf);
}  // namespace cardgrid

class CardGridLayout : public QLayout {
public:
    explicit CardGridLayout(QWidget* parent = nullptr);
    ~CardGridLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

    // Puts the widgets, all already in this layout, in this order (others keep their place after them).
    void reorder(const std::vector<QWidget*>& widgets);

private:
    int place(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> items_;
};

}  // namespace telvor
