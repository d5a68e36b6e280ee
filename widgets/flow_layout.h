// A layout that places its items left to right and wraps them onto the next row when the width runs out, as the
// chips of a header, the legend of a chart or the summary tiles of a tab need. The geometry is a pure function.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

#include <vector>

namespace telvor {

// Places items of these sizes from the top-left corner of a `width` wide area: rows wrap before an item that would
// pass the right edge (an item wider than the area gets a row of its own), items in a row are top-aligned.
std::vector<QRect> flowGeometry(const std::vector<QSize>& sizes, int width, int horizontalSpacing, int verticalSpacing);
// The same rows, each moved to the middle of `width`, and the items of a row centred on the row's height.
std::vector<QRect> centredFlowGeometry(const std::vector<QSize>& sizes, int width, int horizontalSpacing,
                                       int verticalSpacing);

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;
    // Centred rows (a control bar): each row in the middle, and the layout asks for no more width than its widest
    // item, so it takes the width its column gives and grows in height instead.
    void setCentred(bool centred);
    void setSpacings(int horizontal, int vertical);
    // Rows at most `width` wide (0: as wide as the layout), centred in the layout's width, and the layout at
    // least that wide: a wider room then wraps no row differently.
    void setRowWidth(int width);

private:
    std::vector<QSize> visibleSizes(std::vector<QLayoutItem*>* visible) const;
    int place(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int hSpacing_;
    int vSpacing_;
    bool centred_ = false;
    int rowWidth_ = 0;
};

}  // namespace telvor
