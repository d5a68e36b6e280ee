// A titled block that opens and closes: a header button with the title, a subtitle line, and the body
// shown only while expanded. Collapsed when first shown.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace telvor {

class CollapsibleTile : public QWidget {
    Q_OBJECT
public:
    // The header button's objectName is `name` + "-header".
    CollapsibleTile(const QString& name, const QString& title, QWidget* parent = nullptr);

    void setSubtitle(const QString& text);
    QString subtitle() const;
    // Holds the body's widgets.
    QVBoxLayout* body() const { return bodyLayout_; }
    QWidget* bodyWidget() const { return body_; }
    bool isExpanded() const;
    void setExpanded(bool expanded);
    QToolButton* header() const { return header_; }

private:
    QToolButton* header_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
};

}  // namespace telvor
