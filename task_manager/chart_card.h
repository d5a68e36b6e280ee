// The frame of a chart (or of any other content) in the task-manager tabs: the title on the left and the headline
// value filling the rest of the top row, right-aligned and cut with an ellipsis when too long; an optional caption;
// then the content. Built once and synced: the setters change only what they name.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace telvor {

class ChartCard : public QFrame {
    Q_OBJECT

public:
    explicit ChartCard(const QString& title, QWidget* child = nullptr, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // The accent colour goes through the foreground rule; without one the theme's text colour is used.
    void setHeadline(const QString& headline, std::optional<QColor> accent = std::nullopt);
    void setCaption(std::optional<QString> caption);
    void setChild(QWidget* child);

    QString title() const;
    QString headline() const { return headline_; }
    std::optional<QColor> headlineColor() const { return accent_; }
    QWidget* child() const { return child_; }

private:
    class Headline;
    QLabel* title_;
    Headline* headlineLabel_;
    QLabel* caption_;
    QVBoxLayout* layout_;
    QWidget* child_ = nullptr;
    QString headline_;
    std::optional<QColor> accent_;
};

}  // namespace telvor
