// nginx with its RTMP module as a real RTMP repeater on loopback: "live" application with HLS into a folder
// of its own, one folder per stream key ("hls_nested"), served over HTTP as the repeater's playlist
// "/hls/<key>/index.m3u8" (its segments can be made to go missing, and its playlist refused to the player);
// started with a configuration of its own and stopped by its pid. Its HTTP access log keeps each request's
// Authorization header, so a test can tell that no token ever reached it.
#pragma once

#include "support/ffmpeg_sources.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace telvor::testing {

// A port nobody listens on at the moment of the call.
inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class NginxRtmp {
public:
    // With `record`, everything a publisher sends is also kept as one FLV file per stream key (recording()).
    explicit NginxRtmp(bool record = false) {
        const QString dir = dir_.path();
        QDir().mkpath(dir + "/hls");
        QDir().mkpath(dir + "/rec");
        // nginx's workers drop to an unprivileged user, which must reach the HLS folder.
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther |
                          QFile::ReadGroup | QFile::ExeGroup;
        QFile::setPermissions(dir, open);
        QFile::setPermissions(dir + "/hls", open | QFile::WriteOther | QFile::WriteGroup);
        QFile::setPermissions(dir + "/rec", open | QFile::WriteOther | QFile::WriteGroup);
        // A port free when it was chosen can be taken by another test's server before nginx binds it: nginx
        // then gives up (after its own retries) without writing its pid file, which it writes only once it
        // listens on both ports, and a probe would meet the other server. So: new ports until it listens.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (startOnFreePorts(record)) return;
        }
        ADD_FAILURE() << "nginx did not start listening: " << errorLog().toStdString();
    }
    ~NginxRtmp() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
    quint16 port() const { return port_; }
    quint16 httpPort() const { return httpPort_; }
    // The master process; its workers are its children.
    qint64 pid() const { return process_.processId(); }
    QString url(const QString& key) const { return QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(port_).arg(key); }
    // The RTMP application publishers send to, as the station's repeater setting names it.
    QString rtmpServer() const { return QStringLiteral("rtmp://127.0.0.1:%1/live").arg(port_); }
    // The HLS playlist nginx writes for a stream key once it has received video, and its address.
    QString playlist(const QString& key) const { return dir_.filePath("hls/" + key + "/index.m3u8"); }
    QString playlistUrl(const QString& key) const {
        return QStringLiteral("http://127.0.0.1:%1/hls/%2/index.m3u8").arg(httpPort_).arg(key);
    }
    // "<request uri> <authorization header or ->" for every HTTP request so far.
    QStringList accessLog() const {
        QFile log(dir_.filePath("access.log"));
        if (!log.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The FLV file of everything received for a stream key (with `record`); complete once recordingClosed().
    QString recording(const QString& key) const { return dir_.filePath("rec/" + key + ".flv"); }
    // nginx has taken all the publisher sent for a stream key and closed its recording (it marks that with a file
    // beside it), which on a loaded machine may come well after the publisher left.
    bool recordingClosed(const QString& key) const { return QFile::exists(recording(key) + ".done"); }
    // While set, every segment is answered 404 and the playlist is still served: a repeater whose
    // segments go missing (its disk or its cache failing).
    void dropSegments(bool gone) { setFlag("segments-gone", gone); }
    // While set, the player (libmpv, by its user agent) is answered 503 for the playlist, and every other
    // client is served it as before: a repeater the player cannot go on reading, which it ends, while the
    // playlist is there for whoever asks for it.
    void refusePlaylistToPlayer(bool refused) { setFlag("playlist-refused", refused); }
    QString errorLog() const {
        QFile log(dir_.filePath("error.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

private:
    // The configuration answers by the files that stand in its directory: `name` there while `on`.
    void setFlag(const QString& name, bool on) {
        QFile flag(dir_.filePath(name));
        if (on) {
            EXPECT_TRUE(flag.open(QIODevice::WriteOnly));
        } else {
            flag.remove();
        }
    }
    bool startOnFreePorts(bool record) {
        port_ = freeLoopbackPort();
        httpPort_ = freeLoopbackPort();
        const QString dir = dir_.path();
        // nginx runs the command once it has closed a recording.
        QString recording;
        if (record) {
            recording = QStringLiteral(
                            "    record all; record_path %1/rec; record_unique off;\n"
                            "    exec_record_done /usr/bin/touch $path.done;\n")
                            .arg(dir);
        }
        QFile conf(dir + "/nginx.conf");
        EXPECT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                  "daemon off; pid %1/nginx.pid; error_log %1/error.log;\n"
                                  "events {}\n"
                                  "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096;\n"
                                  "  application live { live on; hls on; hls_path %1/hls; hls_nested on;\n"
                                  "    hls_fragment 1s; hls_playlist_length 4s;\n%3  } } }\n"
                                  "http { log_format auth '$request_uri $http_authorization';\n"
                                  "  access_log %1/access.log auth;\n"
                                  "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                                  "  server { listen 127.0.0.1:%4; location /hls/ { alias %1/hls/; }\n"
                                  "    location ~ \\.ts$ { root %1; if (-f %1/segments-gone) { return 404; } }\n"
                                  "    location ~ \\.m3u8$ { root %1; set $refused \"\";\n"
                                  "      if (-f %1/playlist-refused) { set $refused \"file\"; }\n"
                                  "      if ($http_user_agent = \"libmpv\") { set $refused \"${refused}+player\"; }\n"
                                  "      if ($refused = \"file+player\") { return 503; } } } }\n")
                       .arg(dir)
                       .arg(port_)
                       .arg(recording)
                       .arg(httpPort_)
                       .toUtf8());
        conf.close();
        QFile::remove(dir + "/nginx.pid");
        process_.start(installedProgram("nginx"), {"-c", dir + "/nginx.conf", "-p", dir});
        EXPECT_TRUE(process_.waitForStarted(5000));
        for (int i = 0; i < 500 && !QFile::exists(dir + "/nginx.pid"); ++i) {
            if (process_.state() == QProcess::NotRunning || process_.waitForFinished(20)) return false;
        }
        for (int i = 0; i < 200; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(50)) return true;
            QThread::msleep(20);
        }
        process_.kill();
        process_.waitForFinished(3000);
        return false;
    }

    QTemporaryDir dir_;
    quint16 port_ = 0;
    quint16 httpPort_ = 0;
    QProcess process_;
};

}  // namespace telvor::testing
