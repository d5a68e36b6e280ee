/*
 * Fills the receiver and transmitter sections of the tab from a list of board samples. The
 * constructor builds the cards once, and sync then refreshes them: it picks a message or the
 * sections by what the newest sample holds, works out one set of ages that every chart shares, and
 * passes each section its newest reading. Titles and nearly all headlines come from that reading,
 * while the chart lines are drawn from the whole list. The drops card differs, since its headline
 * judges the whole list too. Missing readings travel as empty optionals from the accessors to the
 * text and charts, so they are not mistaken for zero.
 */
#include "task_manager/pipeline_tab.h"

#include "task_manager/card_grid_layout.h"
#include "task_manager/perf_text.h"
#include "task_manager/section_title.h"
#include "widgets/banner.h"
#include "widgets/chip.h"

#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {
namespace {

using perftext::fmt;
constexpr const char* kSep = "  \u00B7  ";

// Colours pass through `paint` so the receiver section can grey everything at once.
struct Painter {
    // With this set, each colour goes through greyOf; otherwise it comes back unchanged. The
    // transmitter section uses its colours directly, since nothing in it is greyed.
    bool grey = false;
    QColor operator()(const QColor& c) const { return grey ? greyOf(c) : c; }
};

// Takes the values by value and moves them on, so a caller can hand over a temporary without a
// copy, or pass a named vector and keep its own.
ChartSeries series(const QString& label, const QColor& color, std::vector<OptReal> values, bool fill = false,
                   bool stacked = false) {
    ChartSeries s;
    s.label = label;
    s.color = color;
    s.values = std::move(values);
    s.fill = fill;
    s.stacked = stacked;
    s.strokeWidth = 1.6;
    return s;
}

// The ages are copied because one vector serves every chart of a sync, while the series belong to
// this chart alone and are moved in. Callers that need limits, thresholds or a log scale set them
// on the result before giving it to the chart.
PerfChartData chartData(const std::vector<double>& ages, std::vector<ChartSeries> list, const QString& unit) {
    PerfChartData d;
    d.ages = ages;
    d.series = std::move(list);
    d.unit = unit;
    return d;
}

// The card's parent is the widget the grid is installed on, so the grid must already have its
// holder when this is called.
ChartCardView card(CardGridLayout* grid, const QString& name, const QString& title) {
    auto v = ChartCardView::make(name, title, grid->parentWidget());
    grid->addWidget(v.card);
    return v;
}

// Runs f only when the sample has a receiver part, so f can take a plain reference. A sample
// without one gives an empty value, not a zero that would look like a reading.
template <typename F>
OptReal rxValue(const BoardPerfSample& x, F f) {
    return x.rx ? f(*x.rx) : OptReal{};
}

template <typename F>
OptReal txValue(const BoardPerfSample& x, F f) {
    return x.tx ? f(*x.tx) : OptReal{};
}

// Percentage of the queue in use: 50 used of a capacity of 200 gives 25. A missing figure or a
// capacity of zero gives no value, which also keeps the division from running on zero.
OptReal queueFill(const BoardRx& rx) {
    if (rx.pipeUsed && rx.pipeCap && *rx.pipeCap > 0) return *rx.pipeUsed * 100 / *rx.pipeCap;
    return std::nullopt;
}

}  // namespace

QColor greyOf(const QColor& c) {
    // The three weights add up to 1, so a colour that is already grey keeps its level and white
    // stays white. Pure red becomes a grey of 0.2126, about 54 of 255, and pure green a much
    // lighter one of about 182.
    const double l = 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
    QColor out;
    out.setRgbF(static_cast<float>(l), static_cast<float>(l), static_cast<float>(l), c.alphaF());
    return out;
}

std::string frequencyText(OptReal mhz) {
    if (!mhz) return "\u2013";
    return perftext::fixed(*mhz, 3);
}

// Builds both sections with all their cards; nothing is created later, so sync only changes text,
// colours, data and visibility. Cards enter their grid in the order of the calls here.
PipelineTab::PipelineTab(QWidget* parent) : TabPage(parent) {
    setObjectName("pipelineTab");
    receiver_ = new QWidget(content());
    receiver_->setObjectName("receiverSection");
    auto* rl = new QVBoxLayout(receiver_);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(8);
    rxTitle_ = new SectionTitle("Receiver", receiver_);
    rl->addWidget(rxTitle_);
    auto* rxHolder = new QWidget(receiver_);
    auto* rxGrid = new CardGridLayout(rxHolder);
    rl->addWidget(rxHolder);
    snr_ = card(rxGrid, "snrCard", "SNR");
    ber_ = card(rxGrid, "berCard", "Pre-Viterbi BER");
    ts_ = card(rxGrid, "tsCard", "Transport stream");
    queue_ = card(rxGrid, "queueCard", "Decoder queue");
    stalls_ = card(rxGrid, "stallsCard", "Decoder stalls");
    packets_ = card(rxGrid, "packetsCard", "Received packets");
    errors_ = card(rxGrid, "packetErrorsCard", "Packet errors");
    rxCpu_ = card(rxGrid, "receiverCpuCard", "Receiver CPU");
    // The effect is created once and kept disabled, so syncReceiver only has to switch it on and
    // off. Once set on the widget it belongs to that widget, and setting another effect there
    // would delete it and leave receiverDim_ dangling.
    receiverDim_ = new QGraphicsOpacityEffect(receiver_);
    receiverDim_->setOpacity(0.55);
    receiverDim_->setEnabled(false);
    receiver_->setGraphicsEffect(receiverDim_);
    column()->addWidget(receiver_);
    rxGap_ = new QWidget(content());
    // The strip and one column spacing together make 16 pixels. It is a widget and not a layout
    // spacer so that sync can hide it along with the receiver section.
    rxGap_->setFixedHeight(16 - column()->spacing());
    column()->addWidget(rxGap_);

    transmitter_ = new QWidget(content());
    transmitter_->setObjectName("transmitterSection");
    auto* tl = new QVBoxLayout(transmitter_);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->setSpacing(8);
    txTitle_ = new SectionTitle("Transmitter", transmitter_);
    tl->addWidget(txTitle_);
    sampleRate_ = new Banner(transmitter_);
    sampleRate_->setObjectName("sampleRateBanner");
    tl->addWidget(sampleRate_);
    auto* txHolder = new QWidget(transmitter_);
    auto* txGrid = new CardGridLayout(txHolder);
    tl->addWidget(txHolder);
    input_ = card(txGrid, "inputCard", "Input");
    payload_ = card(txGrid, "payloadCard", "Payload");
    backlog_ = card(txGrid, "backlogCard", "Ingest backlog");
    drops_ = card(txGrid, "dropsCard", "Drops and underruns");
    column()->addWidget(transmitter_);
    column()->addStretch(1);
}

// Chooses between a message and the sections, and calls showContent last, when everything visible
// has been refreshed. The empty list has to be turned away first, because the code below it reads
// the last sample.
void PipelineTab::sync(const SampleList& shown) {
    if (shown.empty()) {
        showEmpty("Waiting for data from the board\u2026");
        return;
    }
    const BoardPerfSample& newest = *shown.back();
    // Only the newest sample decides: if it has neither part, the message replaces the charts even
    // when older samples had data.
    if (!newest.rx && !newest.tx) {
        showEmpty("The board reports no receiver or transmitter data.");
        return;
    }
    const auto ages = sampleAges(shown);
    // The section helpers dereference nothing optional for the newest reading, so each is called
    // only when its part is present. A hidden section keeps its old contents until the part
    // returns.
    receiver_->setVisible(newest.rx.has_value());
    rxGap_->setVisible(newest.rx.has_value());
    if (newest.rx) syncReceiver(shown, ages, *newest.rx);
    transmitter_->setVisible(newest.tx.has_value());
    if (newest.tx) syncTransmitter(shown, ages, *newest.tx);
    showContent();
}

// rx is the receiver part of the last sample in s, so headlines and the newest chart points
// describe the same reading.
void PipelineTab::syncReceiver(const SampleList& s, const std::vector<double>& ages, const BoardRx& rx) {
    const Painter paint{rx.stale};
    // Stale data is marked twice: the effect fades the whole section, and paint takes the hue out
    // of the accents and chart lines. The numbers themselves stay on show.
    receiverDim_->setEnabled(rx.stale);
    receiver_->setProperty("greyed", rx.stale);

    // The board gives hertz and the title shows megahertz, so 474000000 becomes 474 and is written
    // as "474.000 MHz". A missing value stays empty through the division and ends up as a dash.
    const OptReal freq = rx.freqHz ? OptReal(*rx.freqHz / 1e6) : std::nullopt;
    const OptReal bw = rx.bwHz ? OptReal(*rx.bwHz / 1e6) : std::nullopt;
    const std::string detail = frequencyText(freq) + " MHz" + kSep + "BW " + fmt(bw, 2) + " MHz" + kSep + "FEC " +
                               rx.fecRate.value_or("\u2013") + kSep + "port " +
                               (rx.rfPort ? std::to_string(*rx.rfPort) : std::string("\u2013")) + kSep + "gain " +
                               fmt(rx.gainDb, 1, "dB") + kSep + "RSSI " + fmt(rx.rssiDb, 1, "dB");
    // Staleness is tested before the lock, since an old reading may still say "locked". A missing
    // lock flag counts as not locked. The two live cases need no paint because they are reached
    // only when the reading is fresh.
    if (rx.stale)
        rxTitle_->set(qs(detail), "receiver not updating", paint(tmcolor::grey));
    else if (rx.tsLocked.value_or(false))
        rxTitle_->set(qs(detail), "TS locked", tmcolor::green);
    else
        rxTitle_->set(qs(detail), "Not locked", tmcolor::amber);

    // An empty result means no accent, so a headline coloured by an earlier sync is set again
    // without one as soon as the condition ends.
    auto accent = [&](bool on, const QColor& c) { return on ? std::optional<QColor>(paint(c)) : std::nullopt; };

    snr_.card->setHeadline(qs(fmt(rx.snrEstDb, 1, "dB")));
    snr_.chart->setData(chartData(
        ages,
        {series("SNR", paint(tmcolor::green),
                sampleValues(s, [](const auto& x) { return rxValue(x, [](const BoardRx& r) { return r.snrEstDb; }); }),
                true)},
        "dB"));

    ber_.card->setHeadline(qs(perftext::ber(rx.preVitBer)));
    ber_.card->setCaption(QString("log scale"));
    {
        auto d = chartData(
            ages,
            {series("BER", paint(tmcolor::orange),
                    sampleValues(
                        s, [](const auto& x) { return rxValue(x, [](const BoardRx& r) { return r.preVitBer; }); }))},
            QString());
        // A logarithmic axis needs a lower limit above zero; 1e-6 to 0.1 covers five decades. The
        // axis labels use the same formatter as the headline.
        d.logScale = true;
        d.min = 1e-6;
        d.max = 0.1;
        d.format = [](double v) { return perftext::ber(v); };
        ber_.chart->setData(std::move(d));
    }

    ts_.card->setHeadline(qs(fmt(rx.tsMbps, 2, "Mbit/s")));
    ts_.chart->setData(chartData(
        ages,
        {series("TS", paint(tmcolor::teal),
                sampleValues(s, [](const auto& x) { return rxValue(x, [](const BoardRx& r) { return r.tsMbps; }); }),
                true)},
        "Mbit/s"));

    queue_.card->setHeadline(qs(fmt(queueFill(rx), 1, "%")));
    queue_.card->setCaption(
        qs(fmt(rx.pipeUsed, 0) + " of " + fmt(rx.pipeCap, 0) + " (peak " + fmt(rx.pipeMax, 0) + ")"));
    {
        auto d = chartData(
            ages,
            {series("fill", paint(tmcolor::blue),
                    sampleValues(
                        s, [](const auto& x) { return rxValue(x, [](const BoardRx& r) { return queueFill(r); }); }),
                    true)},
            "%");
        // The share of a full queue has a natural top, so the axis limit is fixed and the height
        // of the curve can be compared from one sync to the next.
        d.max = 100;
        queue_.chart->setData(std::move(d));
    }

    // Turns a counter member into an accessor for counterRates. The inner lambda copies the member
    // pointer, because the parameter is gone once rxCounter has returned.
    auto rxCounter = [](OptInt BoardRx::*field) {
        return [field](const BoardPerfSample& x) { return x.rx ? (*x.rx).*field : OptInt{}; };
    };
    // The counters are charted as rates, and the last entry is the headline. Reading back() relies
    // on a non-empty result, so this must not be reached with an empty sample list. An unknown
    // rate counts as 0 for the accent and does not turn the headline red.
    const auto stalls = counterRates(s, rxCounter(&BoardRx::pipeStalls));
    stalls_.card->setHeadline(qs(fmt(stalls.back(), 2, "/s")), accent(stalls.back().value_or(0) > 0, tmcolor::red));
    stalls_.chart->setData(chartData(ages, {series("stalls", paint(tmcolor::red), stalls)}, "/s"));

    const auto ok = counterRates(s, rxCounter(&BoardRx::okPkts));
    packets_.card->setHeadline(qs(fmt(ok.back(), 2, "/s")));
    packets_.chart->setData(chartData(ages, {series("good packets", paint(tmcolor::teal), ok, true)}, "/s"));

    // Only bad packets colour the headline. Fixes are shown beside them but raise no alarm,
    // however high their rate.
    const auto bad = counterRates(s, rxCounter(&BoardRx::badPkts));
    const auto fixes = counterRates(s, rxCounter(&BoardRx::rsFixes));
    errors_.card->setHeadline(qs(fmt(bad.back(), 0) + " bad/s" + kSep + fmt(fixes.back(), 0) + " fixes/s"),
                              accent(bad.back().value_or(0) > 0, tmcolor::red));
    errors_.card->setCaption(QString("bad packets and Reed-Solomon fixes per second"));
    errors_.chart->setData(chartData(
        ages, {series("bad packets", paint(tmcolor::red), bad), series("RS fixes", paint(tmcolor::amber), fixes)},
        "/s"));

    // Prefers the total from the per-thread readings and falls back to the process figure, so the
    // headline can have a value while the stacked chart has no parts to draw.
    const OptReal cpu = rx.cpu && rx.cpu->totalPct ? rx.cpu->totalPct : rx.procCpuPct;
    rxCpu_.card->setHeadline(qs(fmt(cpu, 1, "%")));
    rxCpu_.card->setCaption(QString("% of one core (can exceed 100 %)"));
    {
        auto part = [&](const QString& label, const QColor& color, OptReal BoardRxCpu::*field) {
            return series(label, paint(color),
                          sampleValues(s,
                                       [field](const BoardPerfSample& x) {
                                           // Both levels are checked, since a sample may have a
                                           // receiver part without the CPU breakdown.
                                           return x.rx && x.rx->cpu ? (*x.rx->cpu).*field : OptReal{};
                                       }),
                          false, true);
        };
        auto d = chartData(
            ages,
            {part("main", tmcolor::blue, &BoardRxCpu::mainPct),
             part("viterbi", tmcolor::orange, &BoardRxCpu::viterbiPct),
             part("ber", tmcolor::purple, &BoardRxCpu::berPct), part("stage2", tmcolor::teal, &BoardRxCpu::stage2Pct)},
            "%");
        // Sets minTop and not max, unlike the queue chart, because the parts are shares of one
        // core and their sum can pass 100.
        d.minTop = 100;
        rxCpu_.chart->setData(std::move(d));
    }
}

void PipelineTab::syncTransmitter(const SampleList& s, const std::vector<double>& ages, const BoardTx& tx) {
    // Bits per second become Mbit/s, so 5000000 gives 5. The transmitter's frequency is already in
    // MHz and is passed on undivided, unlike the receiver's.
    const OptReal mux = tx.muxrateBps ? OptReal(*tx.muxrateBps / 1e6) : std::nullopt;
    const std::string detail = frequencyText(tx.freqMhz) + " MHz" + kSep + "mux " + fmt(mux, 3) + " Mbit/s" + kSep +
                               "sample rate " + fmt(tx.hwFsMhz, 3) + " MHz";
    // The order matters when both flags are set: being on air wins over being armed.
    if (tx.onAir)
        txTitle_->set(qs(detail), "ON AIR", tmcolor::red);
    else if (tx.armed)
        txTitle_->set(qs(detail), "Armed", tmcolor::grey);
    else
        txTitle_->set(qs(detail), "Off air", tmcolor::grey);

    const bool wrong = tx.wrongSampleRate();
    sampleRate_->setVisible(wrong);
    // The text is written only when the banner is visible; otherwise the old text stays in the
    // hidden banner.
    if (wrong) {
        sampleRate_->set(qs("The AD9363 sample rate is " + fmt(tx.hwFsMhz, 3) + " MHz on air; it should be 6.857 MHz."),
                         true);
    }

    auto txReal = [](OptReal BoardTx::*field) {
        return [field](const BoardPerfSample& x) { return x.tx ? (*x.tx).*field : OptReal{}; };
    };
    input_.card->setHeadline(qs(fmt(tx.inMbps, 2) + " in" + kSep + fmt(tx.nullMbps, 2) + " null Mbit/s"));
    input_.chart->setData(chartData(ages,
                                    {series("input", tmcolor::teal, sampleValues(s, txReal(&BoardTx::inMbps)), true),
                                     series("null", tmcolor::grey, sampleValues(s, txReal(&BoardTx::nullMbps)))},
                                    "Mbit/s"));

    // A missing payload share reads "idle" instead of a dash. Amber starts above 100, so exactly
    // 100 keeps the normal colour; the chart marks the same limit with a line.
    payload_.card->setHeadline(tx.payloadPct ? qs(fmt(tx.payloadPct, 1, "%")) : QString("idle"),
                               tx.payloadPct.value_or(0) > 100 ? std::optional<QColor>(tmcolor::amber) : std::nullopt);
    {
        auto d = chartData(
            ages, {series("payload", tmcolor::blue, sampleValues(s, txReal(&BoardTx::payloadPct)), true)}, "%");
        d.minTop = 100;
        d.thresholds = {{100, tmcolor::amber}};
        payload_.chart->setData(std::move(d));
    }

    backlog_.card->setHeadline(qs(fmt(tx.ingestBacklogMs, 0, "ms")));
    backlog_.chart->setData(chartData(
        ages, {series("backlog", tmcolor::orange, sampleValues(s, txReal(&BoardTx::ingestBacklogMs)), true)}, "ms"));

    // Ties a label and colour to a counter member, so one loop can treat the four alike. Their
    // order here is the order in the caption and in the chart.
    struct Counter {
        const char* label;
        QColor color;
        OptInt BoardTx::*field;
    };
    const Counter counters[] = {{"ring drops", tmcolor::red, &BoardTx::ringDrops},
                                {"catch-up drops", tmcolor::orange, &BoardTx::catchupDrops},
                                {"underruns", tmcolor::purple, &BoardTx::underruns},
                                {"clips", tmcolor::pink, &BoardTx::clipCount}};
    std::vector<ChartSeries> list;
    // Two facts gathered over all counters and shown samples: whether a rate was ever above zero,
    // and whether each counter had at least one known rate.
    bool anyAbove = false;
    bool eachHasOne = true;
    std::string caption;
    for (const auto& c : counters) {
        const auto rates =
            counterRates(s, [field = c.field](const BoardPerfSample& x) { return x.tx ? (*x.tx).*field : OptInt{}; });
        bool hasOne = false;
        for (const auto& r : rates) {
            if (r) hasOne = true;
            if (r.value_or(0) > 0) anyAbove = true;
        }
        eachHasOne = eachHasOne && hasOne;
        if (!caption.empty()) caption += kSep;
        // The caption gives the newest rates only, so it can read 0/s throughout while the
        // headline still reports an earlier problem in the chart.
        caption += std::string(c.label) + " " + fmt(rates.back(), 0) + "/s";
        list.push_back(series(c.label, c.color, rates));
    }
    // One positive rate is enough for the red headline, even if other counters are unknown. The
    // green "all 0" needs a known rate from each of the four: three at zero and one never known
    // gives "Counters unavailable", since silence is no proof of zero.
    if (anyAbove)
        drops_.card->setHeadline("problems in the last 2 min", tmcolor::red);
    else if (eachHasOne)
        drops_.card->setHeadline("all 0", tmcolor::green);
    else
        drops_.card->setHeadline("Counters unavailable");
    drops_.card->setCaption(qs(caption));
    drops_.chart->setData(chartData(ages, std::move(list), "/s"));
}

}  // namespace telvor
