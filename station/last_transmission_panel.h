// The board's own account of the transmission that just ended, as a small card over the video: duration and
// why it ended, channel, drive, channel load, queue and underrun figures, the key-up time. It closes itself after
// its display time, or by its close button; it shows one session for its whole life.
#pragma once

#include "dvb/dvb_tx_status.h"

#include <QFrame>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

namespace telvor {

// One row of the panel: a label, its value and how the value is marked.
struct LastTransmissionRow {
    enum class Mark { none, amber, error };
    QString label;
    QString value;
    Mark mark = Mark::none;
    bool operator==(const LastTransmissionRow&) const = default;
};

// The panel's rows for a session, in order; the payload row only when both payload figures were measured.
std::vector<LastTransmissionRow> lastTransmissionRows(const DvbTxSession& session);
// The stream filled the channel beyond what it can carry: payload peak above 100 % or queue peak above 300 ms.
bool lastTransmissionOverloaded(const DvbTxSession& session);

class LastTransmissionPanel : public QFrame {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultDisplayTime{30000};

    LastTransmissionPanel(DvbTxSession session, std::function<void()> onClose,
                          std::chrono::milliseconds displayTime = defaultDisplayTime, QWidget* parent = nullptr);
    ~LastTransmissionPanel() override;

    const DvbTxSession& session() const { return session_; }
    bool closed() const { return closed_; }
    // Runs once: stops the timer and calls the close callback.
    void closePanel();

private:
    DvbTxSession session_;
    std::function<void()> onClose_;
    QTimer timer_;
    bool closed_ = false;
};

}  // namespace telvor
