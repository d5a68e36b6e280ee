#include "media/camera.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace telvor {

QString ffmpegExecutable() {
    const QString bundled = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tools/ffmpeg"));
    const QFileInfo info(bundled);
    if (info.isFile() && info.isExecutable()) return bundled;
    return QStringLiteral("ffmpeg");
}

}  // namespace telvor
