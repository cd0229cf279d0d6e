// A window stand-in for the viewer core: records what the core asks of it.
#pragma once

#include "ViewerCore.h"

#include <deque>
#include <string>
#include <vector>

namespace tessel::testing {

struct TShownMessage {
    std::string Text;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
};

class TFakeUi final : public IViewerUi {
public:
    TModalResult ShowMessage(std::string_view Text, TMsgDlgType Type,
                             TMsgDlgButtons Buttons) override {
        Messages.push_back({std::string(Text), Type, Buttons});
        if (!Answers.empty()) {
            const TModalResult answer = Answers.front();
            Answers.pop_front();
            return answer;
        }
        return Buttons == TMsgDlgButtons::mbYesNo ? TModalResult::mrNo
               : Buttons == TMsgDlgButtons::mbOK  ? TModalResult::mrOk
                                                  : TModalResult::mrCancel;
    }
    void BeginBusy() override { ++Busy; }
    void EndBusy() override { --Busy; }
    void BeginUpdate() override { ++Updating; }
    void EndUpdate() override { --Updating; }
    int SelectedIndex() override { return Selected; }
    void SetSelectedIndex(int Index) override { Selected = Index; }
    void RowsChanged() override { ++RowsChangedCount; }
    void StatusChanged() override { ++StatusChangedCount; }
    bool LastRowVisible() override { return AtEnd; }
    void ScrollToEnd() override {
        ++ScrolledToEnd;
        AtEnd = true;
    }
    void ShowRow(int Index) override { ShownRow = Index; }
    void DayChanged() override { ++DayChangedCount; }
    void DetailsChanged() override { ++DetailsChangedCount; }

    std::vector<TShownMessage> Messages;
    std::deque<TModalResult> Answers;
    int Busy = 0;
    int Updating = 0;
    int Selected = -1;
    int RowsChangedCount = 0;
    int StatusChangedCount = 0;
    bool AtEnd = true; // the list shows its last row
    int ScrolledToEnd = 0;
    int ShownRow = -1; // the row last scrolled into view
    int DayChangedCount = 0;
    int DetailsChangedCount = 0;
};

// A service query that answers as told.
struct TFakeService {
    bool Found = false;
    bool Running = false;
    TServiceQuery Query() {
        return [this](std::string_view, bool& IsRunning) {
            IsRunning = Running;
            return Found;
        };
    }
};

// The Message column of every row, in display order.
inline std::vector<std::string> MessageColumn(const TMessageRows& Rows) {
    std::vector<std::string> out;
    for (std::size_t row = 0; row < Rows.Count(); ++row)
        out.emplace_back(Rows.Cell(row, colMessage));
    return out;
}

} // namespace tessel::testing
