#include "dvb/signal_capture.h"

#include "core/errors.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace telvor {
namespace {

// More than anyone saves within one second; stops a folder that refuses every name from looping forever.
constexpr int maxNameAttempts = 10000;

QString stamp(const QDateTime& t) {
    const QDate d = t.date();
    const QTime c = t.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return QString::number(d.year()) + '-' + two(d.month()) + '-' + two(d.day()) + ' ' + two(c.hour()) + '-' +
           two(c.minute()) + '-' + two(c.second());
}

QByteArray encodePng(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw StateError("Could not encode the captured picture as PNG.");
    return bytes;
}

void writeAll(QFile& file, const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            throw StateError("Could not write " + file.fileName().toStdString() + ": " +
                             file.errorString().toStdString());
        done += n;
    }
    if (!file.flush() || ::fsync(file.handle()) != 0)
        throw StateError("Could not write " + file.fileName().toStdString() + ": " + file.errorString().toStdString());
}

}  // namespace

QString picturesDirectory() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty()) throw StateError("The Pictures folder could not be found.");
    return folder;
}

QCoro::Task<QString> saveSignalCapture(TakePicture takePicture, SignalCaptureOptions options) {
    const QImage image = co_await takePicture();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw StateError("There is no received video frame to capture.");
    const QByteArray png = encodePng(image);

    const QString folder = options.folder();
    if (!QDir().mkpath(folder)) throw StateError("Could not create the folder " + folder.toStdString() + ".");

    const QString base = QDir(folder).filePath(QStringLiteral("TELVOR ") + stamp(localDateTime(wallTime(options.now))));
    for (int n = 1; n <= maxNameAttempts; ++n) {
        const QString name = n == 1 ? base + ".png" : base + " (" + QString::number(n) + ").png";
        if (QFileInfo::exists(name) || QFileInfo(name).isSymLink()) continue;
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // Someone created the name between the check and the open: take the next one.
            if (QFileInfo::exists(name) || QFileInfo(name).isSymLink()) continue;
            throw StateError("Could not write " + name.toStdString() + ": " + file.errorString().toStdString());
        }
        try {
            writeAll(file, png);
        } catch (...) {
            file.close();
            file.remove();  // ours alone: created exclusively above
            throw;
        }
        file.close();
        co_return QFileInfo(name).absoluteFilePath();
    }
    throw StateError("Could not find a free file name for the capture in " + folder.toStdString() + ".");
}

}  // namespace telvor
