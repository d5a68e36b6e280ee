// Finding and looking at widgets the way screen tests need: by objectName, failing loudly when missing.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QImage>
#include <QTabBar>
#include <QTextDocument>
#include <QWidget>

#include "fixtures.h"
#include "qt_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace telvor::testing {

// Outside text that Qt would take for markup: a picture from a local file, bold, an entity.
inline const QString kMarkupText =
    QStringLiteral("<img src=\"/usr/share/pixmaps/debian-logo.png\"> <b>Roof</b> &amp; co");

// What Qt shows for a tooltip (or a label left to guess its format): the text itself, or, when Qt takes it
// for rich text, the plain text its markup renders to.
inline QString shownAsText(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The child of `root` named `name`; throws (failing the test) when there is none.
template <typename T = QWidget>
T* findNamed(const QWidget* root, const QString& name) {
    if (!root) throw std::runtime_error("no root widget to look for " + name.toStdString());
    T* found = root->findChild<T*>(name);
    if (!found) throw std::runtime_error("no widget named " + name.toStdString());
    return found;
}

// The modal dialog of type T once one is shown (within 10 s), or nullptr.
template <typename T>
T* waitForModal() {
    T* found = nullptr;
    waitUntil([&] { return (found = qobject_cast<T*>(QApplication::activeModalWidget())) != nullptr; },
              std::chrono::seconds(10));
    return found;
}

// Picks files in the station's file dialog as a person does: types the names and presses Return.
inline void pickInFileDialog(const QStringList& names) {
    auto* dialog = waitForModal<QFileDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    QStringList quoted;
    for (const QString& name : names) quoted << (names.size() > 1 ? "\"" + name + "\"" : name);
    edit->setText(quoted.join(' '));
    QTest::keyClick(edit, Qt::Key_Return);
}

// Within `slack` of each other in every channel (pictures that went through JPEG or a video encoder).
inline bool colourNear(const QColor& a, const QColor& b, int slack = 48) {
    return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack &&
           std::abs(a.blue() - b.blue()) <= slack;
}

// The relative luminance of a colour and the contrast of two (1 to 21), as the accessibility guidelines define
// them: text and state marks need at least 4.5, edges of controls 3.
inline double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
inline double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the pixel of `area` that stands out most from `ground`.
inline double strongestContrast(const QImage& image, const QRect& area, const QColor& ground) {
    double best = 1;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = std::max(best, contrast(image.pixelColor(x, y), ground));
    }
    return best;
}

// The median lightness of a picture (0 black to 1 white), sampled on a grid.
inline double medianLightness(const QImage& image) {
    std::vector<double> values;
    const int step = std::max(1, std::min(image.width(), image.height()) / 40);
    for (int y = 0; y < image.height(); y += step) {
        for (int x = 0; x < image.width(); x += step) values.push_back(image.pixelColor(x, y).lightnessF());
    }
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Runs what the layouts have posted until nothing more moves, so a picture shows the settled screen.
inline void settleLayout() {
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Saves a picture of `widget` as a test artefact once the layout has settled, so a person can look at each
// screen as the operator sees it, and returns it for pixel checks. Every screen of the station is dark: a
// picture that is not shows the theme missing.
inline QImage saveScreenshot(QWidget* widget, const QString& name) {
    settleLayout();
    const QImage image = widget->grab().toImage();
    image.save(artefactPath(name + ".png"));
    EXPECT_LT(medianLightness(image), 0.25) << name.toStdString() << " is not in the dark station theme";
    return image;
}

// Texts under `root` that Qt would read a mnemonic in: a button's, a menu entry's or a tab's text with an
// "&" that is not doubled. The station's texts mean the character itself.
inline std::vector<QString> mnemonicTexts(const QWidget* root) {
    std::vector<QString> found;
    const auto check = [&found](const QString& text) {
        QString rest = text;
        rest.remove(QStringLiteral("&&"));
        if (rest.contains(QLatin1Char('&'))) found.push_back(text);
    };
    if (const auto* button = qobject_cast<const QAbstractButton*>(root)) check(button->text());
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) check(button->text());
    for (const QAction* action : root->findChildren<QAction*>()) check(action->text());
    for (const QTabBar* tabs : root->findChildren<QTabBar*>()) {
        for (int i = 0; i < tabs->count(); ++i) check(tabs->tabText(i));
    }
    return found;
}

}  // namespace telvor::testing
