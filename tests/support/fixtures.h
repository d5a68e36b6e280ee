// Where the test fixtures' programs are built.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdlib>

namespace telvor::testing {

// The build tree: TELVOR_BUILD_DIR when set, else two levels above the test executable
// (build/tests/<folder>/test_...).
inline QString buildDirectory() {
    const char* build = std::getenv("TELVOR_BUILD_DIR");
    if (build && *build) return QString::fromLocal8Bit(build);
    return QDir(QCoreApplication::applicationDirPath() + "/../..").absolutePath();
}

// The executable `name` of the fixture folder tests/fixtures/`folder`, in the build tree.
inline QString fixtureProgram(const QString& folder, const QString& name) {
    return buildDirectory() + "/tests/fixtures/" + folder + "/" + name;
}

}  // namespace telvor::testing
