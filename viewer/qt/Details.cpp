/*
 * Builds the modeless message window and fills it with one "name: value" line per detail field,
 * reusing the same window for each row opened.
 */
#include "Details.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessel::qt {

TDetailsForm::TDetailsForm(QWidget* Parent) : QDialog(Parent) {
    setWindowTitle(QStringLiteral("Message"));
    FText = new QPlainTextEdit(this);
    FText->setReadOnly(true);
    FText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    FText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    FText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FText, 1);
    layout->addWidget(buttons);
    resize(640, 360);
}

void TDetailsForm::ShowFields(const std::vector<TViewerCore::TDetailField>& Fields) {
    QString text;
    for (const auto& field : Fields) {
        if (!text.isEmpty()) text += u'\n';
        // A blank line comes before the stored line's field. Fields A, B and then the stored line
        // give "A: …", "B: …", an empty line, and then the stored line.
        if (field.Name == StoredLineCaption) text += u'\n'; // set apart from the cells
        // Both the name and the value are read as UTF-8 (fromStdString decodes UTF-8).
        text += QString::fromUtf8(field.Name.data(), static_cast<qsizetype>(field.Name.size()));
        text += QStringLiteral(": ");
        text += QString::fromStdString(field.Value);
    }
    FText->setPlainText(text);
    // show, not exec: the window is modeless, so the main window stays usable behind it.
    show();
    raise();
    activateWindow();
}

} // namespace tessel::qt
