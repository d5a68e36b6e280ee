// The "Processes" tab of the board task manager, always on the live samples: ARM summary tiles, the process
// table sorted by the screen's sort column (a stable sort, so equal rows keep their order across refreshes), and
// the FPGA part with its resource tiles, the block table and the footer.
#pragma once

#include "task_manager/board_perf.h"
#include "task_manager/tab_page.h"

#include <vector>

class QLabel;
class QTableWidget;

namespace telvor {

class SummaryTile;

// Sorts a copy of the process list by a table column (0 name, 1 CPU, 2 memory, 3 threads, anything else count),
// highest first unless `ascending`; rows with equal keys keep their order.
std::vector<BoardProcess> sortedProcesses(std::vector<BoardProcess> processes, int column, bool ascending);

// The error rate of a logic-block row against the previous live sample; none without a usable previous row.
OptReal blockErrorRate(const BoardPerfSample& newest, const BoardFpgaBlock& row, const BoardPerfSample* previous);

class ProcessesTab : public TabPage {
    Q_OBJECT

public:
    explicit ProcessesTab(QWidget* parent = nullptr);

    void sync(const SampleList& live, int sortColumn, bool sortAscending);
    QTableWidget* processTable() const { return processes_; }
    QTableWidget* blockTable() const { return blocks_; }

Q_SIGNALS:
    // A header press: the column and the direction it asks for.
    void sortRequested(int column, bool ascending);

private:
    void syncArm(const BoardPerfSample& newest, const std::vector<BoardProcess>& procs);
    void syncFpga(const SampleList& live);
    void syncProcessTable(const std::vector<BoardProcess>& procs, int sortColumn, bool sortAscending);

    std::vector<SummaryTile*> armTiles_;
    QLabel* noProcesses_;
    QTableWidget* processes_;
    QLabel* noFpga_;
    QWidget* fpgaPart_;
    std::vector<SummaryTile*> fpgaTiles_;
    QLabel* fpgaNote_;
    QTableWidget* blocks_;
    QLabel* footer_;
    int sortColumn_ = 1;
    bool sortAscending_ = false;
};

}  // namespace telvor
