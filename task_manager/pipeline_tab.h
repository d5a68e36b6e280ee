// The "DVB-T pipeline" tab of the board task manager: the receiver section (eight cards, greyed and dimmed while
// the board says its receiver is not updating) and the transmitter section (four cards and the sample-rate
// warning), each shown by the newest sample alone while its charts cover all shown samples.
#pragma once

#include "task_manager/board_perf.h"
#include "task_manager/tab_page.h"

#include <QColor>

class QGraphicsOpacityEffect;

namespace telvor {

class Banner;
class CardGridLayout;
class SectionTitle;

// A colour replaced by its luminance (0.2126 red, 0.7152 green, 0.0722 blue), alpha unchanged.
QColor greyOf(const QColor& color);
// A frequency in MHz with three decimals, or "–".
std::string frequencyText(OptReal mhz);

class PipelineTab : public TabPage {
    Q_OBJECT

public:
    explicit PipelineTab(QWidget* parent = nullptr);

    void sync(const SampleList& shown);

private:
    void syncReceiver(const SampleList& s, const std::vector<double>& ages, const BoardRx& rx);
    void syncTransmitter(const SampleList& s, const std::vector<double>& ages, const BoardTx& tx);

    QWidget* receiver_;
    QGraphicsOpacityEffect* receiverDim_;
    SectionTitle* rxTitle_;
    ChartCardView snr_, ber_, ts_, queue_, stalls_, packets_, errors_, rxCpu_;
    QWidget* rxGap_;
    QWidget* transmitter_;
    SectionTitle* txTitle_;
    Banner* sampleRate_;
    ChartCardView input_, payload_, backlog_, drops_;
};

}  // namespace telvor
