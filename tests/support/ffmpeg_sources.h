// Real FFmpeg as a transport-stream source for tests: synthetic picture and tone, muxed with the station's DVB
// settings and sent as UDP datagrams of seven packets.
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

namespace telvor::testing {

// The full path of an installed program; a test failure when it is missing.
inline QString installedProgram(const char* name) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    EXPECT_FALSE(path.isEmpty()) << name << " is not installed";
    return path;
}

// Makes `path` with FFmpeg from `arguments` (inputs and codecs); a test failure when FFmpeg fails.
inline void makeMediaFile(const QString& path, const QStringList& arguments) {
    QProcess ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"),
                 QStringList{"-hide_banner", "-loglevel", "error", "-y"} + arguments + QStringList{path});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
}

// FFmpeg's inputs for `seconds` of 320x240 test picture and 1 kHz tone, read at their own pace (-re).
inline QStringList ffmpegLiveTestSource(double seconds) {
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-re",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=320x240:rate=25",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=1000:sample_rate=48000",
            "-t",
            QString::number(seconds)};
}

// The UDP address with FFmpeg's datagram size added to what it asks already.
inline QString withPacketSize(const QUrl& target) {
    return target.toString() + (target.hasQuery() ? "&" : "?") + "pkt_size=1316";
}

// FFmpeg arguments for `seconds` of paced test picture and tone to `target` ("udp://host:port"), with the DVB
// output settings: ids 435, PMT on 0x0640, streams from 0x0641, 1 Mbit/s mux rate, 1,316-byte datagrams.
inline QStringList ffmpegMpegTsToUdp(const QUrl& target, double seconds) {
    return ffmpegLiveTestSource(seconds) + QStringList{"-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "ultrafast",
                                                       "-b:v",
                                                       "400k",
                                                       "-c:a",
                                                       "aac",
                                                       "-b:a",
                                                       "96k",
                                                       "-f",
                                                       "mpegts",
                                                       "-mpegts_transport_stream_id",
                                                       "435",
                                                       "-mpegts_original_network_id",
                                                       "435",
                                                       "-mpegts_service_id",
                                                       "435",
                                                       "-mpegts_pmt_start_pid",
                                                       "0x0640",
                                                       "-mpegts_start_pid",
                                                       "0x0641",
                                                       "-muxrate",
                                                       "1000k",
                                                       withPacketSize(target)};
}

}  // namespace telvor::testing
