#include "dvb/onair_telemetry.h"

#include <QByteArrayView>

#include <algorithm>
#include <cmath>
#include <limits>

namespace telvor {
namespace {

// Real telemetry lines are about a hundred bytes; a longer line is not one.
constexpr std::size_t kMaxTelemetryLineBytes = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII word characters: a number followed by any other byte, UTF-8 included, ends at a word boundary.
bool isWordByte(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// The digits at `at`, ending at a word boundary; empty when there are none or no boundary follows.
std::string_view digitsAt(std::string_view line, std::size_t at) {
    std::size_t end = at;
    while (end < line.size() && isDigit(line[end])) ++end;
    if (end == at || (end < line.size() && isWordByte(line[end]))) return {};
    return line.substr(at, end - at);
}

// "| data SNR", blanks, the SNR text, " dB | packets " and a digit, at `at`; the SNR text or nothing.
std::optional<std::string_view> signalTailAt(std::string_view line, std::size_t at) {
    constexpr std::string_view head = "| data SNR";
    constexpr std::string_view between = " dB | packets ";
    if (line.substr(at, head.size()) != head) return std::nullopt;
    std::size_t pos = at + head.size();
    const std::size_t blanks = pos;
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    if (pos == blanks) return std::nullopt;
    const std::size_t snr = pos;
    while (pos < line.size() && !isSpace(line[pos])) ++pos;
    if (pos == snr || line.substr(pos, between.size()) != between) return std::nullopt;
    pos += between.size();
    if (pos >= line.size() || !isDigit(line[pos])) return std::nullopt;
    return line.substr(snr, pos - between.size() - snr);
}

}  // namespace

// Reads "DVB-T state <n> ... | TPS <n> ... | data SNR <snr> dB | packets <n>" by plain scanning, in time
// linear in the line: the first state, and the last TPS and SNR parts that still fit after it.
std::optional<OnAirTelemetry> OnAirTelemetry::parse(std::string_view line) {
    if (line.size() > kMaxTelemetryLineBytes) return std::nullopt;
    constexpr std::string_view stateText = "DVB-T state ";
    constexpr std::string_view tpsText = "| TPS ";
    std::string_view stateDigits;
    std::size_t afterState = 0;
    for (std::size_t at = line.find(stateText); at != std::string_view::npos; at = line.find(stateText, at + 1)) {
        stateDigits = digitsAt(line, at + stateText.size());
        if (!stateDigits.empty()) {
            afterState = at + stateText.size() + stateDigits.size();
            break;
        }
    }
    if (stateDigits.empty()) return std::nullopt;
    // Every "| data SNR" starts one check, and a check reads no further than the next blank after the
    // SNR text, so the search stays linear.
    std::optional<std::string_view> snrText;
    std::size_t tail = std::string_view::npos;
    for (std::size_t at = line.rfind("| data SNR"); at != std::string_view::npos && at >= afterState;
         at = at == 0 ? std::string_view::npos : line.rfind("| data SNR", at - 1)) {
        if ((snrText = signalTailAt(line, at))) {
            tail = at;
            break;
        }
    }
    if (!snrText) return std::nullopt;
    std::string_view tpsDigits;
    for (std::size_t at = line.rfind(tpsText, tail); at != std::string_view::npos && at >= afterState;
         at = at == 0 ? std::string_view::npos : line.rfind(tpsText, at - 1)) {
        const std::string_view digits = digitsAt(line, at + tpsText.size());
        if (!digits.empty() && at + tpsText.size() + digits.size() <= tail) {
            tpsDigits = digits;
            break;
        }
    }
    if (tpsDigits.empty()) return std::nullopt;
    bool ok = false;
    const qlonglong state = QByteArrayView(stateDigits.data(), qsizetype(stateDigits.size())).toLongLong(&ok);
    OnAirTelemetry telemetry;
    // An absurdly long state number saturates rather than wrapping.
    telemetry.state = !ok ? std::numeric_limits<int>::max()
                          : static_cast<int>(std::clamp<qlonglong>(state, 0, std::numeric_limits<int>::max()));
    telemetry.tpsLocked = tpsDigits == "1";
    bool snrOk = false;
    const double snr = QByteArrayView(snrText->data(), qsizetype(snrText->size())).toDouble(&snrOk);
    if (snrOk && std::isfinite(snr)) telemetry.snrDb = snr;
    return telemetry;
}

}  // namespace telvor
