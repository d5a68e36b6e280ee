// onair-cli output lines. The reader scans in linear time; on printable ASCII lines within the cap it
// must agree with the pattern it stands for, which a regular-expression engine checks here.
#include "dvb/onair_telemetry.h"
#include "fuzz_common.h"

#include <QRegularExpression>
#include <QString>

#include <cmath>
#include <cstdlib>

namespace {

std::optional<telvor::OnAirTelemetry> byPattern(std::string_view line) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(DVB-T state (\d+)\b.*\| TPS (\d+)\b.*\| data SNR\s+(\S+) dB \| packets (\d+))"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(line.data(), qsizetype(line.size())));
    if (!match.hasMatch()) return std::nullopt;
    telvor::OnAirTelemetry telemetry;
    bool ok = false;
    const qlonglong state = match.captured(1).toLongLong(&ok);
    telemetry.state =
        !ok ? std::numeric_limits<int>::max() : int(std::clamp<qlonglong>(state, 0, std::numeric_limits<int>::max()));
    telemetry.tpsLocked = match.captured(2) == QStringLiteral("1");
    const double snr = match.captured(3).toDouble(&ok);
    if (ok && std::isfinite(snr)) telemetry.snrDb = snr;
    return telemetry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = telvor::fuzz::text(data, size);
    const auto parsed = telvor::OnAirTelemetry::parse(line);
    if (size > 1024) {
        if (parsed) std::abort();
        return 0;
    }
    for (const char c : line) {
        if ((c < 0x20 && c != '\t') || c > 0x7E) return 0;
    }
    if (parsed != byPattern(line)) std::abort();
    return 0;
}
