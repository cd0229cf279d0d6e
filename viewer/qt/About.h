// Unit About: the modal dialog behind Help -> About..., with the program's picture, its title
// and version, and the maker's lines.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

class QLabel;
class QPushButton;

namespace tessel::qt {

// The program's version as built (the project version of the build).
bool GetFileVersionNumbers(int& Major, int& Minor, int& Release, int& Build);

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* Parent = nullptr);

    // Creates the dialog, shows it modally and frees it when it closes.
    static void ShowForm(QWidget* Parent);

    // The rich text shown beside the picture (the title line first).
    QString InfoText() const;
    QPushButton* CloseButton() const { return bClose; }

protected:
    // The close glyph takes its hot colour while the mouse is over the button, and only then.
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    QIcon FGlyph;
    QIcon FHotGlyph;
    QLabel* mInfo;
    QPushButton* bClose;
};

} // namespace tessel::qt
