#include "task_manager/section_title.h"

#include "widgets/chip.h"
#include "widgets/flow_layout.h"

#include <QLabel>

namespace telvor {

SectionTitle::SectionTitle(const QString& title, QWidget* parent) : QWidget(parent) {
    setObjectName("sectionTitle");
    auto* flow = new FlowLayout(this, 10, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(title, this);
    title_->setObjectName("sectionTitleText");
    title_->setTextFormat(Qt::PlainText);
    QFont big = title_->font();
    big.setPixelSize(16);
    big.setBold(true);
    title_->setFont(big);
    chip_ = new Chip(QString(), Qt::gray, this);
    chip_->setObjectName("sectionChip");
    detail_ = new QLabel(this);
    detail_->setObjectName("sectionDetail");
    detail_->setTextFormat(Qt::PlainText);
    QFont small = detail_->font();
    small.setPixelSize(13);
    detail_->setFont(small);
    detail_->setForegroundRole(QPalette::PlaceholderText);
    flow->addWidget(title_);
    flow->addWidget(chip_);
    flow->addWidget(detail_);
}

void SectionTitle::set(const QString& detail, const QString& chipText, const QColor& chipColor) {
    if (detail_->text() != detail) detail_->setText(detail);
    chip_->set(chipText, chipColor);
}

QString SectionTitle::title() const { return title_->text(); }
QString SectionTitle::detail() const { return detail_->text(); }

}  // namespace telvor
