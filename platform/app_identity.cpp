/*
 * Sets Qt's organisation and application names, and sets them again before a data folder lookup
 * because Qt builds that path from them.
 */
#include "platform/app_identity.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace telvor {

void applyApplicationIdentity() {
    QCoreApplication::setOrganizationName(QString::fromLatin1(organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(applicationName));
}

QString applicationDataFolder() {
    applyApplicationIdentity();
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

}  // namespace telvor
