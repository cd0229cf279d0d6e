/*
 * Implements TDialogs with Qt's stock dialogs. Message kinds and button sets map onto a
 * QMessageBox, the export uses a save-file dialog, and go-to-time uses a text prompt.
 * StandardDialogs hands out a single function-local instance made on first call, while tests can
 * hand the window a TDialogs of their own.
 */
#include "Dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

namespace tessel::qt {

namespace {

class TStandardDialogs final : public TDialogs {
public:
    TModalResult ShowMessage(QWidget* Parent, const QString& Text, TMsgDlgType Type,
                             TMsgDlgButtons Buttons) override {
        // The box lives on the stack; exec below runs it modally and it is destroyed on return.
        QMessageBox box(Parent);
        switch (Type) {
        case TMsgDlgType::mtInformation:
            box.setIcon(QMessageBox::Information);
            box.setWindowTitle(QStringLiteral("Information"));
            break;
        case TMsgDlgType::mtError:
            box.setIcon(QMessageBox::Critical);
            box.setWindowTitle(QStringLiteral("Error"));
            break;
        case TMsgDlgType::mtConfirmation:
            box.setIcon(QMessageBox::Question);
            box.setWindowTitle(QStringLiteral("Confirm"));
            break;
        }
        box.setText(Text);
        // Each set names an escape button, so Esc, or closing the box, answers with that button.
        switch (Buttons) {
        case TMsgDlgButtons::mbOK:
            box.setStandardButtons(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Ok);
            break;
        case TMsgDlgButtons::mbCancel:
            box.setStandardButtons(QMessageBox::Cancel);
            box.setEscapeButton(QMessageBox::Cancel);
            break;
        case TMsgDlgButtons::mbYesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::No); // Enter must not delete anything
            box.setEscapeButton(QMessageBox::No);
            break;
        }
        box.exec();
        // clickedButton is read after exec, and standardButton maps it back to Qt's enum.
        switch (box.standardButton(box.clickedButton())) {
        case QMessageBox::Ok:
            return TModalResult::mrOk;
        case QMessageBox::Yes:
            return TModalResult::mrYes;
        case QMessageBox::No:
            return TModalResult::mrNo;
        default:
            // Any other answer counts as the safe one: No for a yes/no question, Cancel otherwise.
            // So an mbCancel box, whose Cancel has no case above, returns mrCancel.
            return Buttons == TMsgDlgButtons::mbYesNo ? TModalResult::mrNo : TModalResult::mrCancel;
        }
    }

    QString ExportFileName(QWidget* Parent) override {
        QFileDialog dialog(Parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters(ExportNameFilters());
        // ExportNameFilters lists CSV first, so CSV is the preselected filter.
        dialog.selectNameFilter(ExportNameFilters().front());
        // The default suffix is added when the typed name has none.
        dialog.setDefaultSuffix(QString::fromUtf8(ExportDefaultExt.data(),
                                                  static_cast<qsizetype>(ExportDefaultExt.size())));
        dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        dialog.selectFile(QString::fromUtf8(ExportFileNameText.data(),
                                            static_cast<qsizetype>(ExportFileNameText.size())));
        // Overwrite confirmation is on by default; the dialog stays resizable.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        // A save dialog in AnyFile mode returns a single path; the first is taken.
        return dialog.selectedFiles().front();
    }

    QString GoToTimeText(QWidget* Parent) override {
        auto text = [](std::string_view Text) {
            return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
        };
        bool ok = false;
        const QString answer = QInputDialog::getText(
            Parent, text(GoToTimeCaption), text(GoToTimePrompt), QLineEdit::Normal, QString(), &ok);
        // A cancelled prompt and an accepted empty answer both give an empty string, which callers
        // treat as cancelled.
        return ok ? answer : QString();
    }
};

} // namespace

TDialogs& StandardDialogs() {
    // A function-local static is built once, on first use, and lives until the program ends.
    static TStandardDialogs dialogs;
    return dialogs;
}

QStringList ExportNameFilters() {
    // The order matters: element 0 is the filter ExportFileName preselects.
    return {QStringLiteral("CSV files (*.csv)"), QStringLiteral("Text files (*.txt)"),
            QStringLiteral("All Files (*)")};
}

} // namespace tessel::qt
