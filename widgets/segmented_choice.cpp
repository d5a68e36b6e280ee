/*
 * Puts two checkable buttons into an exclusive group and uses the group as the only store of the
 * choice. Button ids 0 and 1 are the indices seen by callers, both in selected() and in the chosen
 * signal.
 */
#include "widgets/segmented_choice.h"

#include "widgets/literal_text.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

namespace telvor {

SegmentedChoice::SegmentedChoice(const QString& name, const QString& first, const QString& second, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    setObjectName(name);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(true);
    int index = 0;
    for (const QString& text : {first, second}) {
        auto* b = new QPushButton(literalText(text), this);
        b->setObjectName(name + "-" + QString::number(index));
        b->setCheckable(true);
        b->setAutoDefault(false);
        group_->addButton(b, index);
        row->addWidget(b);
        ++index;
    }
    // Without a first check, checkedId() would return -1.
    group_->button(0)->setChecked(true);
    // idClicked follows clicks only, and also comes when the button clicked is already selected.
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedChoice::chosen);
}

void SegmentedChoice::setSelected(int index) {
    const QSignalBlocker block(group_);
    // An index other than 1 selects the first button; the exclusive group unchecks the other.
    if (QAbstractButton* b = group_->button(index == 1 ? 1 : 0)) b->setChecked(true);
}

int SegmentedChoice::selected() const { return group_->checkedId(); }

QPushButton* SegmentedChoice::button(int index) const { return qobject_cast<QPushButton*>(group_->button(index)); }

}  // namespace telvor
