// Until the board panel lands: an empty panel, so the dialog's DVB mode has its place and saves refuse
// without a connected board.
#include "settings_dialog/board_panel.h"

namespace telvor {
namespace {

class EmptyBoardPanel : public BoardPanel {
public:
    EmptyBoardPanel() : widget_(new QWidget) { widget_->setObjectName("dvb-board-panel"); }
    QWidget* widget() override { return widget_; }
    void sync() override {}
    void opened() override {}

private:
    QWidget* widget_;
};

}  // namespace

std::unique_ptr<BoardPanel> makeBoardPanel(SettingsDialogContext&) { return std::make_unique<EmptyBoardPanel>(); }

}  // namespace telvor
