// Helpers of the viewer window tests: dialogs answered by the test, a log store in a
// temporary folder with a fixed date, and a service whose state the test sets.
#pragma once

#include "Common.h"
#include "Dialogs.h"
#include "Main.h"
#include "TempDir.h"

#include <QAbstractItemModel>
#include <QTableView>
#include <QtTest>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::qt::testing {

struct TShownMessage {
    QString Text;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
};

// Records every message and answers confirmations with ConfirmAnswer; the export's save
// dialog "returns" ExportPath (empty: cancelled).
class TRecordingDialogs final : public TDialogs {
public:
    TModalResult ShowMessage(QWidget*, const QString& Text, TMsgDlgType Type,
                             TMsgDlgButtons Buttons) override {
        Messages.push_back({Text, Type, Buttons});
        switch (Buttons) {
        case TMsgDlgButtons::mbOK:
            return TModalResult::mrOk;
        case TMsgDlgButtons::mbCancel:
            return TModalResult::mrCancel;
        case TMsgDlgButtons::mbYesNo:
            return ConfirmAnswer;
        }
        return TModalResult::mrCancel;
    }
    QString ExportFileName(QWidget*) override {
        ++ExportAsked;
        return ExportPath;
    }
    QString GoToTimeText(QWidget*) override {
        ++GoToAsked;
        return GoToText;
    }

    std::vector<TShownMessage> Messages;
    TModalResult ConfirmAnswer = TModalResult::mrNo;
    QString ExportPath;
    int ExportAsked = 0;
    QString GoToText; // the answer to "Go to time" (empty: cancelled)
    int GoToAsked = 0;
};

// The collector's service as the test wants it; Throw makes the query fail.
struct TFakeService {
    bool Found = true;
    bool Running = true;
    bool Throw = false;
    int Queries = 0;
};

// A log store in a fresh temporary folder (TESSEL_COMMON_APPDATA), followed on a fixed
// date: Wednesday 6 March 2024, so today's file is Tessel.3.log. Every write moves the
// file's time on by a second, so the viewer sees time and size change.
class TStore {
public:
    TStore() : FDir("tessel-qt") {
        ::setenv("TESSEL_COMMON_APPDATA", FDir.Path().c_str(), 1);
        std::filesystem::create_directories(LogStoreFolder());
    }
    ~TStore() { ::unsetenv("TESSEL_COMMON_APPDATA"); }

    static TLocalDateTime Today() { return {2024, 3, 6, 12, 0, 0, 0}; }
    const TClock& Clock() const { return FClock; }
    std::filesystem::path TodayFile() const { return LogStoreFolder() / "Tessel.3.log"; }
    const std::filesystem::path& Dir() const { return FDir.Path(); }

    void Append(const std::string& Lines) {
        {
            std::ofstream out(TodayFile(), std::ios::binary | std::ios::app);
            out << Lines;
            if (!out) throw std::runtime_error("cannot write the log file");
        }
        TLocalDateTime when = Today();
        when.Second = ++FWrites;
        SetFileModTime(TodayFile(), LocalToFileTime(when));
    }

    TMainFormOptions Options(TRecordingDialogs& Dialogs, TFakeService& Service) const {
        TMainFormOptions options;
        options.Core.Clock = &FClock;
        options.Core.ServiceQuery = [&Service](std::string_view, bool& Running) {
            ++Service.Queries;
            if (Service.Throw) throw std::runtime_error("service manager gone");
            Running = Service.Running;
            return Service.Found;
        };
        options.Dialogs = &Dialogs;
        options.SettingsFile = QString::fromStdString((FDir.Path() / "viewer.ini").string());
        return options;
    }

private:
    tessel::testing::TTempDir FDir;
    TFixedClock FClock{Today()};
    int FWrites = 0;
};

// What a test function's window stands on: a store folder, dialogs that record what they are
// asked, the service as the test wants it, and the window once ShowForm made it. Begin() in a
// test class's init(), End() in its cleanup(): the window goes first, the store folder last.
class TFormFixture {
protected:
    std::unique_ptr<TStore> FStore;
    std::unique_ptr<TRecordingDialogs> FDialogs;
    std::unique_ptr<TFakeService> FService;
    std::unique_ptr<TMainForm> FForm;

    void Begin() {
        FStore = std::make_unique<TStore>();
        FDialogs = std::make_unique<TRecordingDialogs>();
        FService = std::make_unique<TFakeService>();
    }
    void End() {
        FForm.reset();
        FService.reset();
        FDialogs.reset();
        FStore.reset();
    }
    // The window over the store, made and shown once (at Width x Height when given).
    TMainForm& ShowForm(int Width = 0, int Height = 0) {
        if (!FForm) {
            FForm = std::make_unique<TMainForm>(FStore->Options(*FDialogs, *FService));
            if (Width > 0) FForm->resize(Width, Height);
            FForm->show();
        }
        return *FForm;
    }
};

inline QString CellText(const TMainForm& Form, int Row, int Column) {
    const QAbstractItemModel* model = Form.List()->model();
    return model->index(Row, Column).data().toString();
}

inline int RowCount(const TMainForm& Form) {
    return Form.List()->model()->rowCount();
}

inline QStringList ColumnTexts(const TMainForm& Form, int Column) {
    QStringList texts;
    for (int r = 0; r < RowCount(Form); ++r)
        texts << CellText(Form, r, Column);
    return texts;
}

// Generous: a loaded machine may be slow to tick.
inline constexpr int WaitMs = 10000;

} // namespace tessel::qt::testing
