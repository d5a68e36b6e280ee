// Reading sound back out of what a transmission put on the air: decode a recording's sound to mono samples
// with FFmpeg, and find in which 50 ms windows a tone of a given frequency is heard (Goertzel over each window).
#pragma once

#include "support/ffmpeg_sources.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace telvor::testing {

// The rate sound is decoded at, and the length of one analysis window (50 ms).
inline constexpr int toneRate = 8000;
inline constexpr int toneWindow = 400;

// The file's first sound stream as mono float samples at toneRate.
inline std::vector<float> decodedSound(const QString& file) {
    QProcess process;
    process.start(installedProgram("ffmpeg"), {"-v", "error", "-i", file, "-map", "0:a", "-ac", "1", "-ar",
                                               QString::number(toneRate), "-f", "f32le", "pipe:1"});
    EXPECT_TRUE(process.waitForFinished(60000));
    const QByteArray raw = process.readAllStandardOutput();
    std::vector<float> samples(std::size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// The amplitude of `hz` in each window of mono samples. A Hann window keeps a keyed tone's splatter out of
// another tone's band.
inline std::vector<double> toneLevels(const std::vector<float>& samples, double hz) {
    std::vector<double> levels;
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / toneRate);
    for (std::size_t start = 0; start + toneWindow <= samples.size(); start += toneWindow) {
        double s1 = 0, s2 = 0;
        for (int i = 0; i < toneWindow; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (toneWindow - 1));
            const double s0 = samples[start + i] * hann * 2.0 + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        levels.push_back(std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) * 2.0 / toneWindow);
    }
    return levels;
}

// The windows in which a tone is heard.
inline std::vector<bool> heard(const std::vector<double>& levels) {
    std::vector<bool> on;
    for (double level : levels) on.push_back(level > 0.02);
    return on;
}

// The windows in which the tone `hz` is heard standing out of the sound around it: a click or a crackle (a
// loaded machine's capture drops samples) is heard at every frequency alike, a tone only at its own.
inline std::vector<bool> heardTone(const std::vector<float>& samples, double hz) {
    const std::vector<double> tone = toneLevels(samples, hz);
    const std::vector<double> aside = toneLevels(samples, 1900);
    std::vector<bool> on;
    for (std::size_t i = 0; i < tone.size(); ++i) on.push_back(tone[i] > 0.02 && tone[i] > 4 * aside[i]);
    return on;
}

}  // namespace telvor::testing
