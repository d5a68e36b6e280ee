/*
 * Neutralises the characters Qt would interpret, so that buttons and tooltips show a string
 * exactly as given.
 */
#include "widgets/literal_text.h"

#include <QAbstractButton>
#include <QTextDocument>

namespace telvor {

QString literalText(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void setLiteralText(QAbstractButton* button, const QString& text) {
    const QString escaped = literalText(text);
    // text() returns the doubled form, so the escaped string is the one to compare.
    if (button->text() != escaped) button->setText(escaped);
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    QString escaped = text.toHtmlEscaped();
    // Must follow toHtmlEscaped(), which would turn these tags into visible text.
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + escaped + QStringLiteral("</p>");
}

}  // namespace telvor
