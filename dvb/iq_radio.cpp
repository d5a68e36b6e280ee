/*
 * Chooses the radio for reception and reads the list of dongles that onair-cli prints. The choice
 * is a pure function of the board and the settings. The listing runs the program, joins its output
 * lines into one text and hands that to a parser that needs no process and can be used on its own.
 */
#include "dvb/iq_radio.h"

#include "dvb/onair_dvb_receiver.h"

#include <charconv>

namespace telvor {
namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // Takes "\r\n" as one line end; otherwise each such pair would add an empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Empty fields are kept, so later fields hold their positions. The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

std::optional<IqRadio> selectIqRadio(const std::optional<DvbDevice>& board, const DvbIqReceive& settings) {
    switch (settings.source().value()) {
        case DvbRxSource::rtlTcp: {
            auto [host, port] = parseRtlTcp(settings.rtlTcp());
            return RtlTcpRadio{std::move(host), port};
        }
        case DvbRxSource::rtlSdr: return RtlUsbRadio{settings.rtlDevice()};
        case DvbRxSource::automatic:
            // Automatic takes the IQ stream only from a Pluto board without a receiver of its own.
            // Such a board goes on into the next case, where the missing-board error cannot arise
            // for it.
            if (!board || board->rxPresent() || !board->isPluto()) return std::nullopt;
            [[fallthrough]];
        case DvbRxSource::boardIq:
            if (!board) throw FormatError("Connect the DVB board to receive its IQ samples.");
            checkOnAirArgument(board->host(), "board");
            return PlutoIqRadio{board->host(), settings.eightBit()};
    }
    return std::nullopt;
}

std::vector<OnAirDevice> parseRtlSdrDevices(std::string_view text) {
    std::vector<OnAirDevice> devices;
    for (const auto line : splitLines(text)) {
        const auto fields = splitTabs(line);
        if (fields.size() < 4 || fields[1] != "rtlsdr") continue;
        int index = 0;
        const auto [end, error] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), index);
        // The number must fill the whole field: "1x" stops before the x and the line is skipped.
        if (error != std::errc() || end != fields[0].data() + fields[0].size() || fields[0].empty()) continue;
        devices.push_back(
            OnAirDevice{index, std::string(fields[2]), fields[3] == "-" ? std::string() : std::string(fields[3])});
    }
    return devices;
}

// The path is taken by value so that the coroutine holds its own copy while the program runs.
QCoro::Task<std::vector<OnAirDevice>> listRtlSdrDevices(QString cliPath, std::chrono::milliseconds limit) {
    RunOptions options;
    options.limit = limit;
    QStringList arguments;
    arguments << QStringLiteral("--list-devices");
    const ProcessOutput output = co_await runProcess(cliPath, arguments, options);
    std::string text;
    for (const auto& line : output.stdoutLines) {
        // The listing is written in the system's own text encoding.
        text += QString::fromLocal8Bit(line).toStdString();
        // The lines arrive already split, so the line end is put back for the parser.
        text += '\n';
    }
    co_return parseRtlSdrDevices(text);
}

QCoro::Task<std::vector<OnAirDevice>> listRtlSdrDevices() { return listRtlSdrDevices(findOnAirCli()); }

}  // namespace telvor
