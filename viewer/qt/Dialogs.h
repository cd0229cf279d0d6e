// The viewer's modal dialogs behind one small interface, so tests can answer them instead of
// a user: message dialogs with a kind and a set of buttons, and the export's save dialog.
#pragma once

#include "ViewerCore.h"

#include <QString>

class QWidget;

namespace tessel::qt {

class TDialogs {
public:
    virtual ~TDialogs() = default;
    // A modal message; closing it without a button counts as Cancel (or No).
    virtual TModalResult ShowMessage(QWidget* Parent, const QString& Text, TMsgDlgType Type,
                                     TMsgDlgButtons Buttons) = 0;
    // The export's save dialog; the chosen path, or empty when cancelled.
    virtual QString ExportFileName(QWidget* Parent) = 0;
    // Asks for the time to go to (Ctrl+G); empty when cancelled.
    virtual QString GoToTimeText(QWidget* Parent) = 0;
};

// QMessageBox and QFileDialog.
TDialogs& StandardDialogs();

// Name filters of the save dialog, CSV files first.
QStringList ExportNameFilters();

} // namespace tessel::qt
