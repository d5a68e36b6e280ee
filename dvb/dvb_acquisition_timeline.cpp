#include "dvb/dvb_acquisition_timeline.h"

#include "dvb/dvbt_number_text.h"

#include <algorithm>
#include <utility>

namespace telvor {
namespace {

constexpr const char* videoPlayingStep = "video playing";
constexpr const char* ownPictureStep = "own picture received";

// Whole milliseconds as seconds rounded to two decimals ("4.21"), rounded on the decimal value itself.
std::string seconds(std::int64_t ms) {
    const bool negative = ms < 0;
    const std::int64_t magnitude = negative ? -ms : ms;
    const std::int64_t hundredths = (magnitude + 5) / 10;
    std::string fraction = std::to_string(hundredths % 100);
    if (fraction.size() < 2) fraction.insert(fraction.begin(), '0');
    return std::string(negative && hundredths ? "-" : "") + std::to_string(hundredths / 100) + "." + fraction;
}

std::optional<std::string> tpsDetail(const DvbTps& t) {
    std::vector<std::string> items = t.parameterItems();
    if (t.supported == false) items.push_back("unsupported");
    if (items.empty()) return std::nullopt;
    return joined(items, " ");
}

std::string decoderText(const DvbDecoder& d) {
    std::vector<std::string> items{"rate " + *d.codeRate};
    if (d.codeRateSource) items.push_back("(" + *d.codeRateSource + ")");
    if (d.guardInterval) items.push_back("GI " + *d.guardInterval);
    if (d.freqHz) items.push_back(megahertz(*d.freqHz, 3) + " MHz");
    if (d.bandwidthHz) items.push_back("BW " + bandwidthMegahertz(*d.bandwidthHz) + " MHz");
    return joined(items, " ");
}

}  // namespace

DvbAcquisitionTimeline::DvbAcquisitionTimeline(Log log, Micros limit) : log_(std::move(log)), limit_(limit) {}

bool DvbAcquisitionTimeline::signalPresent(const DvbRxStatus& status) {
    if (!status.stage()) return status.eqLocked() == true;
    if (*status.stage() > DvbLockStage::gi) return true;
    return status.tps() && status.tps()->valid;
}

void DvbAcquisitionTimeline::write(const std::string& line) const {
    if (log_) log_(logTag, line);
}

const Micros* DvbAcquisitionTimeline::markOf(std::string_view step) const {
    const auto it = std::find_if(marks_.begin(), marks_.end(),
                                 [step](const std::pair<std::string, Micros>& m) { return m.first == step; });
    return it == marks_.end() ? nullptr : &it->second;
}

std::int64_t DvbAcquisitionTimeline::elapsedMs(Micros now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *startedAt_).count();
}

void DvbAcquisitionTimeline::begin(const std::string& label, Micros now, bool expectOwnPicture, bool streamAlreadyOpen,
                                   const std::optional<DvbRxStatus>& status) {
    if (active()) finish("superseded");
    startedAt_ = now;
    label_ = label;
    expectOwnPicture_ = expectOwnPicture;
    streamAlreadyOpen_ = streamAlreadyOpen;
    marks_.clear();
    lastDecoderText_.reset();

    std::string line = "start: " + label + "; receiver ";
    if (!status)
        line += "status unknown";
    else
        line += status->locked() ? "already locked" : "unlocked";
    if (status && status->stage()) line += " (stage " + std::string(status->stage()->name()) + ")";
    if (streamAlreadyOpen) line += "; receive stream already open";
    write(line);
}

void DvbAcquisitionTimeline::mark(const std::string& step, Micros now, const std::optional<std::string>& detail) {
    if (!active() || markOf(step)) return;
    marks_.emplace_back(step, now - *startedAt_);
    std::string line = "+" + std::to_string(elapsedMs(now)) + " ms " + step;
    if (detail) line += ": " + *detail;
    write(line);
}

void DvbAcquisitionTimeline::streamOpened(Micros now) {
    streamAlreadyOpen_ = false;
    mark("receive stream opened", now);
}

void DvbAcquisitionTimeline::videoPlaying(Micros now) {
    if (!active() || streamAlreadyOpen_) return;
    mark(videoPlayingStep, now);
    check(now);
}

void DvbAcquisitionTimeline::stampDecoded(Micros now, std::int64_t differenceMs) {
    mark(ownPictureStep, now, "latency stamp \u0394 " + std::to_string(differenceMs) + " ms");
    check(now);
}

void DvbAcquisitionTimeline::status(const DvbRxStatus& status, Micros now) {
    if (!active()) return;
    if (status.stage()) {
        for (const auto stage : DvbLockStage::values()) {
            if (stage > *status.stage()) break;
            mark("stage " + std::string(stage.name()), now, std::string(stage.label()));
        }
    }
    if (status.tps() && status.tps()->valid) mark("TPS decoded", now, tpsDetail(*status.tps()));
    if (status.decoder() && status.decoder()->codeRate) {
        const std::string text = decoderText(*status.decoder());
        if (!lastDecoderText_) {
            mark("decoder parameters", now, text);
        } else if (*lastDecoderText_ != text) {
            write("+" + std::to_string(elapsedMs(now)) + " ms decoder parameters changed: " + text);
        }
        lastDecoderText_ = text;
    }
    if (status.locked()) mark("receiver locked", now);
    if (status.merDb()) mark("MER reading", now, fixedDecimals(*status.merDb(), 1) + " dB");
    if (status.tsBitrateBps() && *status.tsBitrateBps() > 0)
        mark("TS data", now, fixedDecimals(*status.tsBitrateBps() / 1'000'000.0, 2) + " Mb/s");
    check(now);
}

void DvbAcquisitionTimeline::cancel() {
    if (active()) finish("PTT released");
}

void DvbAcquisitionTimeline::check(Micros now) {
    if (!active()) return;
    const bool video = markOf(videoPlayingStep) || (streamAlreadyOpen_ && !expectOwnPicture_);
    const bool ownPicture = !expectOwnPicture_ || markOf(ownPictureStep);
    if (video && ownPicture) {
        finish(std::nullopt);
    } else if (now - *startedAt_ >= limit_) {
        finish("timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
               " s");
    }
}

void DvbAcquisitionTimeline::finish(const std::optional<std::string>& reason) {
    auto ms = [](Micros d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::string line = "summary: ";
    if (reason) line += *reason + "; ";
    line += label_ + " to video ";
    if (const Micros* video = markOf(videoPlayingStep)) {
        line += seconds(ms(*video)) + " s";
    } else if (const Micros* own = markOf(ownPictureStep)) {
        line += seconds(ms(*own)) + " s";
    } else {
        line += "not received";
    }
    if (!marks_.empty()) {
        line += " (";
        for (std::size_t i = 0; i < marks_.size(); ++i) {
            if (i) line += ", ";
            line += marks_[i].first + " " + seconds(ms(marks_[i].second)) + " s";
        }
        line += ")";
    }
    startedAt_.reset();
    write(line);
}

}  // namespace telvor
