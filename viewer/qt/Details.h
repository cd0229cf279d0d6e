// The details view: one message whole, every field and the stored line as it stands, in
// selectable text. One window, shown beside the main window and filled anew for each row
// opened (double-click or Enter on a row).
#pragma once

#include "ViewerCore.h"

#include <QDialog>

#include <vector>

class QPlainTextEdit;

namespace tessel::qt {

class TDetailsForm : public QDialog {
    Q_OBJECT
public:
    explicit TDetailsForm(QWidget* Parent = nullptr);

    // Shows the fields, one "<name>: <value>" line each (the stored line last), and brings
    // the window up.
    void ShowFields(const std::vector<TViewerCore::TDetailField>& Fields);
    QPlainTextEdit* Text() const noexcept { return FText; }

private:
    QPlainTextEdit* FText;
};

} // namespace tessel::qt
