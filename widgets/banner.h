// A full-width rounded box tinted with its colour (14 %) holding an icon and a line of plain text: the error style
// in 0xFFEF5350 with an error icon, the information style in 0xFFFFB300 with an information icon.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

namespace telvor {

class Banner : public QFrame {
    Q_OBJECT

public:
    explicit Banner(QWidget* parent = nullptr);

    void set(const QString& text, bool error);
    QString text() const;
    bool isError() const { return error_; }
    QColor color() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* icon_;
    QLabel* text_;
    bool error_ = false;
};

}  // namespace telvor
