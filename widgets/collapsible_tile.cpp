#include "widgets/collapsible_tile.h"

#include "widgets/literal_text.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

CollapsibleTile::CollapsibleTile(const QString& name, const QString& title, QWidget* parent) : QWidget(parent) {
    setObjectName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    header_ = new QToolButton(this);
    header_->setObjectName(name + "-header");
    header_->setText(literalText(title));
    header_->setCheckable(true);
    header_->setChecked(false);
    header_->setArrowType(Qt::RightArrow);
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setAutoRaise(true);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont bold = header_->font();
    bold.setBold(true);
    header_->setFont(bold);
    column->addWidget(header_);
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName(name + "-subtitle");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setContentsMargins(24, 0, 0, 0);
    column->addWidget(subtitle_);
    body_ = new QWidget(this);
    body_->setObjectName(name + "-body");
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(8, 4, 0, 4);
    column->addWidget(body_);
    body_->hide();
    connect(header_, &QToolButton::toggled, this, [this](bool open) { setExpanded(open); });
}

void CollapsibleTile::setSubtitle(const QString& text) {
    if (subtitle_->text() != text) subtitle_->setText(text);
}

QString CollapsibleTile::subtitle() const { return subtitle_->text(); }

bool CollapsibleTile::isExpanded() const { return header_->isChecked(); }

void CollapsibleTile::setExpanded(bool expanded) {
    if (header_->isChecked() != expanded) header_->setChecked(expanded);
    header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    body_->setVisible(expanded);
}

}  // namespace telvor
