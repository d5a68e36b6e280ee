// The floor of an idle station's own threads: what no idle station can do without, and nothing else. A window
// of the station's size on the display, and the camera capture's FFmpeg with the camera feed's command line,
// whose MJPEG output is read from its pipe and thrown away. The idle-station benchmark measures this program
// in the same run, beside the station.
//
// Usage: telvor_idle_floor <camera id> <width> <height> (a "telvor-test:WxH" camera wants TELVOR_TEST_CAPTURE=1).
#include "media/capture_input.h"

#include <QApplication>
#include <QProcess>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) return 2;
    QWidget window;
    window.setWindowTitle(QStringLiteral("idle floor"));
    window.resize(args[2].toInt(), args[3].toInt());
    window.show();

    // The camera feed's capture: the camera at 30 frames/s, fitted to 1280x720, as MJPEG on standard output.
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    arguments << telvor::cameraInput(args[1], std::nullopt)
              << QStringList{QStringLiteral("-an"),        QStringLiteral("-vf"),   telvor::fitPictureFilter(1280, 720),
                             QStringLiteral("-r"),         QStringLiteral("30"),    QStringLiteral("-c:v"),
                             QStringLiteral("mjpeg"),      QStringLiteral("-q:v"),  QStringLiteral("3"),
                             QStringLiteral("-threads"),   QStringLiteral("2"),     QStringLiteral("-f"),
                             QStringLiteral("image2pipe"), QStringLiteral("pipe:1")};
    QProcess capture;
    capture.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&capture, &QProcess::readyReadStandardOutput, &capture,
                     [&capture] { capture.readAllStandardOutput(); });
    QObject::connect(&capture, &QProcess::finished, &app, [&app] { app.exit(1); });
    capture.start(QStringLiteral("ffmpeg"), arguments);
    const int code = app.exec();
    capture.kill();
    capture.waitForFinished(3000);
    return code;
}
