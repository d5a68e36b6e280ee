// Finding and looking at widgets the way screen tests need: by objectName, failing loudly when missing.
#pragma once

#include <QApplication>
#include <QDir>
#include <QWidget>

#include "fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace telvor::testing {

// The child of `root` named `name`; throws (failing the test) when there is none.
template <typename T = QWidget>
T* findNamed(const QWidget* root, const QString& name) {
    if (!root) throw std::runtime_error("no root widget to look for " + name.toStdString());
    T* found = root->findChild<T*>(name);
    if (!found) throw std::runtime_error("no widget named " + name.toStdString());
    return found;
}

// Saves a picture of `widget` as a test artefact, so a person can look at each screen.
inline void saveScreenshot(QWidget* widget, const QString& name) { widget->grab().save(artefactPath(name + ".png")); }

}  // namespace telvor::testing
