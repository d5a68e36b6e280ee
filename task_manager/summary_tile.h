// A summary tile of the processes tab: 150 px wide, a label in small text, a value in large text and, when a
// fraction is given, a 4 px bar of it (clamped to 0..1) drawn in the error colour above 0.9.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace telvor {

class SummaryTile : public QWidget {
    Q_OBJECT

public:
    explicit SummaryTile(QWidget* parent = nullptr);

    void set(const QString& label, const QString& value, std::optional<double> fraction);
    QString label() const;
    QString value() const;
    std::optional<double> fraction() const { return fraction_; }
    // Whether the bar is drawn in the error colour.
    bool alarming() const { return fraction_ && *fraction_ > 0.9; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
    QLabel* value_;
    QWidget* bar_;
    std::optional<double> fraction_;
};

}  // namespace telvor
