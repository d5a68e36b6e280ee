// The title line of a section of the pipeline tab: the title (16 px, bold), a chip and the detail text (13 px)
// in one line that wraps when narrow.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace telvor {

class Chip;

class SectionTitle : public QWidget {
    Q_OBJECT

public:
    explicit SectionTitle(const QString& title, QWidget* parent = nullptr);

    void set(const QString& detail, const QString& chipText, const QColor& chipColor);
    QString title() const;
    QString detail() const;
    Chip* chip() const { return chip_; }

private:
    QLabel* title_;
    Chip* chip_;
    QLabel* detail_;
};

}  // namespace telvor
