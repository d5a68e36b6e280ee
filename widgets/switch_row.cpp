/*
 * Stacks a check box over an optional line of smaller text and passes on only the user's clicks,
 * so state written by code raises no `toggled`.
 */
#include "widgets/switch_row.h"

#include "widgets/literal_text.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace telvor {

SwitchRow::SwitchRow(const QString& name, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
    setObjectName(name + "-row");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    box_ = new QCheckBox(literalText(title), this);
    box_->setObjectName(name);
    column->addWidget(box_);
    subtitle_ = new QLabel(subtitle, this);
    subtitle_->setObjectName(name + "-subtitle");
    // Keeps markup in the subtitle from being rendered as rich text.
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    subtitle_->setContentsMargins(24, 0, 0, 0);
    QFont small = subtitle_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    subtitle_->setFont(small);
    // A hidden label takes no room in the layout, so an empty subtitle leaves no gap.
    subtitle_->setVisible(!subtitle.isEmpty());
    column->addWidget(subtitle_);
    connect(box_, &QCheckBox::clicked, this, &SwitchRow::toggled);
}

void SwitchRow::setChecked(bool checked) {
    // `clicked` stays silent on `setChecked` anyway; the blocker also mutes the box's own
    // state-change signals.
    const QSignalBlocker block(box_);
    box_->setChecked(checked);
}

bool SwitchRow::isChecked() const { return box_->isChecked(); }

void SwitchRow::setSwitchEnabled(bool enabled) {
    box_->setEnabled(enabled);
    subtitle_->setEnabled(enabled);
}

}  // namespace telvor
