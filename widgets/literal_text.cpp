#include "widgets/literal_text.h"

#include <QAbstractButton>

namespace telvor {

QString literalText(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void setLiteralText(QAbstractButton* button, const QString& text) {
    const QString escaped = literalText(text);
    if (button->text() != escaped) button->setText(escaped);
}

}  // namespace telvor
