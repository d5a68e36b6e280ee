// No product source formats or parses numbers through the locale: the operator's locale may use a decimal
// comma, and what the station writes goes to FFmpeg, files and peers that expect a point. The check reads
// every library source of the build (source_lists.txt) and looks for the calls that depend on the locale.
#include "support/fixtures.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

struct Rule {
    const char* what;
    QRegularExpression pattern;
    // Forms the pattern would catch that do not format anything; blanked before the pattern is tried.
    QRegularExpression allowed = {};
};

// Calls and forms whose result depends on the C library's or Qt's locale.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> all{
        {"printf-family floating conversion",
         QRegularExpression(R"re(\b(?:std::)?(?:v?s?n?printf|v?fprintf|v?asprintf|QString::v?asprintf)\s*\()re"
                            R"re([^;]*"[^"]*%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?[lL]?[aAeEfFgG])re")},
        {"std::to_string of a floating value",
         QRegularExpression(
             R"re(\bstd::to_w?string\s*\(\s*(?:static_cast<\s*(?:long\s+)?(?:double|float)\s*>|(?:double|float)\s*\(|[^();"]*?(?<![\w.])\d+\.\d*(?:[eE][-+]?\d+)?[fF]?(?![\w.])))re")},
        {"locale-aware Qt placeholder %L", QRegularExpression(R"re("[^"\n]*%L\d)re")},
        // Pinning Qt's default locale to a fixed language formats nothing and takes the operator's locale
        // out of the widgets' display; setting it from the system, or from an unnamed locale, does not.
        {"the system or default QLocale",
         QRegularExpression(
             R"re(\bQLocale\s*\(\s*\)|\bQLocale::(?:system|setDefault)\b|\bQLocale\s*\(\s*QLocale::(?!C\b))re"),
         QRegularExpression(
             R"re(\bQLocale::setDefault\s*\(\s*QLocale\s*\(\s*QLocale::(?!AnyLanguage\b)\w+\s*(?:,\s*QLocale::\w+\s*)*\)\s*\))re")},
        {"a stream with number formatting",
         QRegularExpression(
             R"re(\bstd::(?:o?stringstream|setprecision|fixed|scientific|defaultfloat|locale)\b|\bstd::istringstream\b[^;]*>>|>>\s*std::(?:fixed|scientific))re")},
        {"locale-dependent number parsing",
         QRegularExpression(
             R"re(\b(?:std::)?(?:sto(?:d|f|ld)|strto(?:d|f|ld)|atof)\s*\(|\bsscanf\s*\([^;]*%[^"]*[aAeEfFgG])re")},
        // Fixing a category at "C" takes the operator's locale out of it, so only that form is allowed.
        {"the process locale",
         QRegularExpression(
             R"re(\bsetlocale\s*\((?!\s*LC_\w+\s*,\s*"C"\s*\))|\b(?:uselocale|newlocale|localeconv)\s*\()re")},
    };
    return all;
}

// The source without its comments, so that explanations may name what the code avoids.
QString withoutComments(const QString& text) {
    static const QRegularExpression comments(R"re(//[^\n]*|/\*.*?\*/)re",
                                             QRegularExpression::DotMatchesEverythingOption);
    QString out = text;
    return out.replace(comments, QString());
}

// The code with a rule's allowed forms blanked out, line breaks kept, so line numbers stay true.
QString withoutAllowed(const QString& code, const Rule& rule) {
    if (rule.allowed.pattern().isEmpty()) return code;
    QString out = code;
    for (auto it = rule.allowed.globalMatch(code); it.hasNext();) {
        const auto allowed = it.next();
        for (qsizetype i = allowed.capturedStart(); i < allowed.capturedEnd(); ++i) {
            if (out[i] != '\n') out[i] = ' ';
        }
    }
    return out;
}

QStringList findings(const QString& source) {
    QStringList found;
    const QString code = withoutComments(source);
    const QStringList shown = code.split('\n');
    for (const Rule& rule : rules()) {
        const QStringList lines = withoutAllowed(code, rule).split('\n');
        for (qsizetype n = 0; n < lines.size(); ++n) {
            // A call may run over two lines; the rule sees each line with the one after it.
            const QString window = lines[n] + ' ' + (n + 1 < lines.size() ? lines[n + 1] : QString());
            const auto match = rule.pattern.match(window);
            if (match.hasMatch() && match.capturedStart() < lines[n].size()) {
                found
                    << QStringLiteral("%1: %2: %3").arg(n + 1).arg(QString::fromLatin1(rule.what), shown[n].trimmed());
            }
        }
    }
    return found;
}

}  // namespace

// The check itself, on small samples: what it must find and what it must leave alone.
TEST(LocaleIndependence, TheCheckFindsLocaleDependentCalls) {
    const struct {
        const char* code;
        bool flagged;
    } cases[] = {
        {R"(std::snprintf(text, sizeof text, "%.1f", value);)", true},
        {R"(snprintf(buffer, n, "%.*f", decimals, value);)", true},
        {"std::snprintf(text, sizeof text,\n    \"%g\", value);", true},
        {R"(QString::asprintf("%5.2e", v);)", true},
        {R"(std::snprintf(buffer, sizeof buffer, "%04d-%02d", year, month);)", false},
        {R"(std::to_string(static_cast<double>(hz) / 1e6))", true},
        {R"(std::to_string(0.5 * x))", true},
        {R"(std::to_string(count))", false},
        {R"(std::to_string(g.pad) + ":color=black@0.50")", false},
        {R"(std::to_string(s.segmentHeight) + ")*lt(" + row)", false},
        {R"(QStringLiteral("%L1 MHz").arg(mhz))", true},
        {R"(QStringLiteral("%1 MHz").arg(mhz))", false},
        {R"(QLocale().toString(value, 'f', 1))", true},
        {R"(QLocale::system().decimalPoint())", true},
        {R"(QLocale(QLocale::German).toString(1.5))", true},
        {R"(QLocale::c().toString(value))", false},
        {R"(QLocale(QLocale::C).toString(value))", false},
        {R"(QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));)", false},
        {"QLocale::setDefault(\n    QLocale(QLocale::English));", false},
        {R"(QLocale::setDefault(QLocale::system());)", true},
        {R"(QLocale::setDefault(QLocale());)", true},
        {R"(QLocale::setDefault(QLocale(name));)", true},
        {R"(QLocale::setDefault(QLocale(QLocale::AnyLanguage));)", true},
        {R"(QLocale(QLocale::English, QLocale::UnitedStates).toString(value, 'f', 1))", true},
        {R"(std::ostringstream out; out << value;)", true},
        {R"(std::istringstream lines(text); while (std::getline(lines, line)))", false},
        {R"(const double v = std::stod(text);)", true},
        {R"(double v = strtod(text, &end);)", true},
        {R"(long n = std::strtol(text, &end, 10);)", false},
        {R"(std::setlocale(LC_NUMERIC, "C");)", false},
        {R"(setlocale(LC_ALL, "");)", true},
        {R"(setlocale(LC_NUMERIC, "");)", true},
        {R"(std::setlocale(LC_ALL, "C");)", false},
        {R"(locale_t l = newlocale(LC_NUMERIC_MASK, "de_DE", nullptr);)", true},
        {"// std::snprintf(\"%.1f\") would follow the locale", false},
        {R"(QString::number(value, 'f', 1))", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(!findings(QString::fromUtf8(c.code)).isEmpty(), c.flagged)
            << findings(c.code).join('\n').toStdString();
    }
}

TEST(LocaleIndependence, NoProductSourceFormatsNumbersThroughTheLocale) {
    QFile lists(telvor::testing::buildDirectory() + "/source_lists.txt");
    ASSERT_TRUE(lists.open(QIODevice::ReadOnly)) << lists.fileName().toStdString();
    int scanned = 0;
    QStringList problems;
    for (const QByteArray& raw : lists.readAll().split('\n')) {
        const QString path = QString::fromUtf8(raw).trimmed();
        if (path.isEmpty() || path.startsWith("folder ")) continue;
        if (!path.endsWith(".cpp") && !path.endsWith(".h")) continue;
        QFile source(path);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << path.toStdString();
        ++scanned;
        for (const QString& finding : findings(QString::fromUtf8(source.readAll()))) problems << path + ":" + finding;
    }
    EXPECT_GT(scanned, 100);
    EXPECT_TRUE(problems.isEmpty()) << "Format numbers with core/number_text.h (or QString::number, std::to_chars):\n"
                                    << problems.join('\n').toStdString();
}
