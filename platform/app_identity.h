// The names the process runs under, shared by host and application: Qt derives the preferences and the
// data folder (where both write app.log) from them.
#pragma once

#include <QString>

namespace telvor {

inline constexpr const char* organizationName = "net.velmar";
inline constexpr const char* applicationName = "telvor_zaviredud";

// Sets the organisation and application names of QCoreApplication (callable before the application
// object exists).
void applyApplicationIdentity();

// QStandardPaths::AppDataLocation under those names; empty when it cannot be resolved.
QString applicationDataFolder();

}  // namespace telvor
