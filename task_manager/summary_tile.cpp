#include "task_manager/summary_tile.h"

#include "widgets/station_theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace telvor {
namespace {

constexpr int kTileWidth = 150;
constexpr int kBarHeight = 4;

class FractionBar : public QWidget {
public:
    explicit FractionBar(SummaryTile* tile) : QWidget(tile), tile_(tile) { setFixedHeight(kBarHeight); }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto f = tile_->fraction();
        if (!f) return;
        QPainter p(this);
        QColor track = palette().color(QPalette::WindowText);
        track.setAlphaF(0.15f);
        p.fillRect(rect(), track);
        const double clamped = std::clamp(*f, 0.0, 1.0);
        const QColor fill = tile_->alarming() ? stationColors().error : palette().color(QPalette::Highlight);
        p.fillRect(QRectF(0, 0, width() * clamped, height()), fill);
    }

private:
    SummaryTile* tile_;
};

}  // namespace

SummaryTile::SummaryTile(QWidget* parent) : QWidget(parent) {
    setObjectName("summaryTile");
    setFixedWidth(kTileWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(2);
    label_ = new QLabel(this);
    label_->setObjectName("summaryTileLabel");
    label_->setTextFormat(Qt::PlainText);
    label_->setForegroundRole(QPalette::PlaceholderText);
    label_->setWordWrap(true);  // "Block RAM (36 Kb) (40.0 %)" needs two lines in 150 px
    QFont small = label_->font();
    small.setPixelSize(12);
    label_->setFont(small);
    value_ = new QLabel(this);
    value_->setObjectName("summaryTileValue");
    value_->setTextFormat(Qt::PlainText);
    QFont large = value_->font();
    large.setPixelSize(15);  // "53,200 / 53,200" fits the tile
    large.setBold(true);
    value_->setFont(large);
    bar_ = new FractionBar(this);
    bar_->setObjectName("summaryTileBar");
    layout->addWidget(label_);
    layout->addWidget(value_);
    layout->addWidget(bar_);
    bar_->hide();
}

void SummaryTile::set(const QString& label, const QString& value, std::optional<double> fraction) {
    if (label_->text() != label) label_->setText(label);
    if (value_->text() != value) value_->setText(value);
    if (fraction_ != fraction) {
        fraction_ = fraction;
        bar_->setVisible(fraction.has_value());
        bar_->update();
    }
}

QString SummaryTile::label() const { return label_->text(); }
QString SummaryTile::value() const { return value_->text(); }

void SummaryTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.05f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace telvor
