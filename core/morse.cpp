/*
 * Turns text into a list of tones and silences, and that list into audio samples. morseTiming
 * looks up each character's code and lays out marks and gaps in Morse units; morsePcm scales its
 * list by the speed and writes a sine into the tones. morseCharacterOffsets builds no list: it
 * counts units itself, from the same code table and gap lengths. Nothing is kept between calls,
 * and a character without a code ends each of the three with the same FormatError.
 */
#include "core/morse.h"

#include "core/errors.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace telvor {

namespace {

// International Morse code (ITU-R M.1677) for the characters the station keys.
const char* morseCode(char32_t c) {
    // Only capitals have an entry, so callers upper-case first: 'a' gives null just as an unknown
    // character does.
    switch (c) {
        case 'A': return ".-";
        case 'B': return "-...";
        case 'C': return "-.-.";
        case 'D': return "-..";
        case 'E': return ".";
        case 'F': return "..-.";
        case 'G': return "--.";
        case 'H': return "....";
        case 'I': return "..";
        case 'J': return ".---";
        case 'K': return "-.-";
        case 'L': return ".-..";
        case 'M': return "--";
        case 'N': return "-.";
        case 'O': return "---";
        case 'P': return ".--.";
        case 'Q': return "--.-";
        case 'R': return ".-.";
        case 'S': return "...";
        case 'T': return "-";
        case 'U': return "..-";
        case 'V': return "...-";
        case 'W': return ".--";
        case 'X': return "-..-";
        case 'Y': return "-.--";
        case 'Z': return "--..";
        case '0': return "-----";
        case '1': return ".----";
        case '2': return "..---";
        case '3': return "...--";
        case '4': return "....-";
        case '5': return ".....";
        case '6': return "-....";
        case '7': return "--...";
        case '8': return "---..";
        case '9': return "----.";
        case '/': return "-..-.";
        case '.': return ".-.-.-";
        case ',': return "--..--";
        case '?': return "..--..";
        default: return nullptr;
    }
}

// In units. The gaps replace each other and are not added up: two words are 7 apart, not 3 + 7.
constexpr int symbolGap = 1;
constexpr int characterGap = 3;
constexpr int wordGap = 7;

// The only way from a character to its code, so a null from morseCode never reaches the loops that
// walk the code.
const char* codeOrThrow(char32_t c) {
    if (const char* code = morseCode(c)) return code;
    const char32_t one[1] = {c};
    throw FormatError("Unsupported Morse character: " + QString::fromUcs4(one, 1).toStdString());
}

// Units of one character: its symbols and the gaps between them.
int characterUnits(const char* code) {
    // "A" is ".-": 1 for the dot, 1 for the gap, 3 for the dash, 5 in all. The gap after the
    // character is left to the caller.
    int units = 0;
    for (const char* p = code; *p; ++p) {
        if (p != code) units += symbolGap;
        units += *p == '.' ? 1 : 3;
    }
    return units;
}

bool isSpace(char32_t c) { return QChar::isSpace(c); }

// Whole code points rather than UTF-16 units, so that a character outside the 16-bit range is one
// step of the loops and appears whole in the error text.
std::u32string upperCodePoints(const QString& text) {
    const QList<uint> points = text.toUpper().toUcs4();
    return std::u32string(points.begin(), points.end());
}

// Both limits are allowed values. Callers check before they divide by wpm, which also rules out
// zero.
void checkWpm(int wpm, int low, int high) {
    if (wpm < low || wpm > high) {
        throw ArgumentError("wpm", "wpm must be between " + std::to_string(low) + " and " + std::to_string(high) + ".");
    }
}

}  // namespace

std::vector<MorseElement> morseTiming(std::string_view text, bool signOff) {
    const std::u32string upper =
        upperCodePoints(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed());
    std::vector<MorseElement> elements;
    // Leaves before the sign-off is added, so morsePcm returns no samples for a blank text rather
    // than a lone sign-off.
    if (upper.empty()) return elements;

    bool firstCharacter = true;
    bool betweenWords = false;
    for (char32_t c : upper) {
        if (isSpace(c)) {
            betweenWords = true;
            continue;
        }
        // The gap goes in front of a character, once the next one is known to exist. Several
        // blanks in a row only set the flag again, so they still make one gap of 7.
        if (!firstCharacter) elements.push_back({false, betweenWords ? wordGap : characterGap});
        firstCharacter = false;
        betweenWords = false;
        const char* code = codeOrThrow(c);
        for (const char* p = code; *p; ++p) {
            if (p != code) elements.push_back({false, symbolGap});
            elements.push_back({true, *p == '.' ? 1 : 3});
        }
    }
    if (signOff) {
        // This silence takes the place of the gap that a further character would have brought.
        elements.push_back({false, 3});
        elements.push_back({true, 3});
        elements.push_back({false, 21});
    }
    return elements;
}

std::vector<float> morsePcm(std::string_view text, int wpm) {
    checkWpm(wpm, 5, 50);
    const std::vector<MorseElement> elements = morseTiming(text, true);
    // Seldom a whole number: 2,646 at 20 wpm, but about 4,070.8 at 13 wpm.
    const double samplesPerUnit = 52'920.0 / wpm;  // 44,100 samples/s x 1.2 s

    std::vector<std::int64_t> lengths;
    lengths.reserve(elements.size());
    std::int64_t total = 0;
    // Each length is rounded once and kept. The buffer size and the write position below both come
    // from these rounded values, so the last element ends exactly at the end of the buffer.
    for (const MorseElement& e : elements) {
        lengths.push_back(std::llround(samplesPerUnit * e.units));
        total += lengths.back();
    }

    // One zero-filled buffer; only the tones are written.
    std::vector<float> samples(static_cast<std::size_t>(total), 0.0f);
    const double ramp = static_cast<double>(std::llround(0.005 * morseSampleRate));  // 221 samples
    // Phase advance per sample in radians; 700 Hz at this rate repeats every 63 samples.
    const double step = 2.0 * std::numbers::pi * 700.0 / morseSampleRate;
    std::size_t position = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::int64_t n = lengths[i];
        if (elements[i].on) {
            for (std::int64_t j = 0; j < n; ++j) {
                // Distance to the nearer end of the tone, so the first and last samples are silent
                // and keying makes no click. The shortest tone, a dot at 50 wpm, has 1,058
                // samples, enough for both ramps.
                const double edge = static_cast<double>(std::min(j, n - 1 - j));
                const double envelope = std::min(edge / ramp, 1.0);
                samples[position + static_cast<std::size_t>(j)] =
                    static_cast<float>(envelope * 0.5 * std::sin(step * static_cast<double>(j)));
            }
        }
        position += static_cast<std::size_t>(n);
    }
    return samples;
}

std::vector<Micros> morseCharacterOffsets(std::string_view text, int wpm) {
    checkWpm(wpm, 10, 40);
    const QList<uint> points = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    std::vector<Micros> offsets;
    // One entry for each code point, blanks included, so the result is indexed by code point and
    // not by byte.
    offsets.reserve(static_cast<std::size_t>(points.size()));

    // Units of the trimmed prefix before character i, kept up to date one character at a time: a blank only
    // matters once a further character follows it, and then as a word gap.
    std::int64_t units = 0;
    bool anyCharacter = false;
    bool betweenWords = false;
    for (qsizetype i = 0; i < points.size(); ++i) {
        const std::int64_t at = units + (i >= 1 ? characterGap : 0);
        // Rounded from the running count of whole units, so rounding errors do not add up along
        // the text. A unit is 60,000 microseconds at 20 wpm.
        offsets.emplace_back(std::llround(static_cast<double>(at) * 1'200'000.0 / wpm));

        const char32_t c = points[i];
        if (isSpace(c)) {
            // Blanks before the first keyed character bring no gap, in line with the trimming in
            // morseTiming.
            if (anyCharacter) betweenWords = true;
            continue;
        }
        const char32_t one[1] = {c};
        // Upper-casing can turn one character into several, as ß into SS; each is keyed, with a
        // character gap between them.
        for (char32_t u : upperCodePoints(QString::fromUcs4(one, 1))) {
            if (anyCharacter) units += betweenWords ? wordGap : characterGap;
            anyCharacter = true;
            betweenWords = false;
            units += characterUnits(codeOrThrow(u));
        }
    }
    return offsets;
}

}  // namespace telvor
