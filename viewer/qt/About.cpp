/*
 * Builds and runs the Qt About dialog, a fixed-size window with the program picture, a rich-text
 * label, and a default Close button. The label holds the title, the version, the notice, the site
 * link and the rights line. The button's icon turns lighter while the mouse is over it; the
 * dialog's event filter swaps the icon. ShowForm creates the dialog on the stack and runs it
 * modally.
 */
#include "About.h"

#include "TesselIcon.h"
#include "ViewerCore.h"

#include <QApplication>
#include <QDate>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessel::qt {

// The four parts come from the build's TESSEL_VERSION_* definitions, so there is no failure path
// and it always returns true.
bool GetFileVersionNumbers(int& Major, int& Minor, int& Release, int& Build) {
    Major = TESSEL_VERSION_MAJOR;
    Minor = TESSEL_VERSION_MINOR;
    Release = TESSEL_VERSION_PATCH;
    Build = TESSEL_VERSION_TWEAK;
    return true;
}

TAboutForm::TAboutForm(QWidget* Parent) : QDialog(Parent) {
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    auto* image = new QLabel(this);
    image->setPixmap(TesselPicture(128));
    image->setAlignment(Qt::AlignCenter);
    image->setFixedSize(225, 143);

    int major = 0, minor = 0, release = 0, build = 0;
    GetFileVersionNumbers(major, minor, release, build);
    // Each constant text is HTML-escaped before it goes into the rich-text label, so a '<' or '&'
    // shows as written, not as markup.
    auto text = [](std::string_view Text) {
        return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())).toHtmlEscaped();
    };
    QString info = QStringLiteral("<br><b><font size=\"+1\">") + text(ViewerTitle) +
                   QString::asprintf(" V%d.%d.%d.%d", major, minor, release, build) +
                   QStringLiteral("</font></b><br><br>");
    // The notice's year range ends with the year of today's local date, read whenever the dialog
    // is built.
    info += text(MakerNoticeStart) + QString::number(QDate::currentDate().year()) + u' ' +
            text(MakerName) + QStringLiteral("<br>");
    info += QStringLiteral("<a href=\"") + text(MakerSiteUrl) + QStringLiteral("\">") +
            text(MakerSiteText) + QStringLiteral("</a><br>");
    info += text(MakerRightsText);

    mInfo = new QLabel(info, this);
    mInfo->setTextFormat(Qt::RichText);
    mInfo->setWordWrap(true);
    mInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A clicked link opens outside the application; interaction is limited to links, and the label
    // takes no focus.
    mInfo->setOpenExternalLinks(true);
    mInfo->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    mInfo->setFocusPolicy(Qt::NoFocus);

    // Normal and focused: green; hot (the mouse over it): lighter. The style shows a focused
    // button's Active pixmap, so both modes of each icon carry the same picture.
    const QColor green(0, 128, 0);
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Active}) {
        FGlyph.addPixmap(CloseGlyph(16, green), mode);
        FHotGlyph.addPixmap(CloseGlyph(16, LightenColor(green, 30)), mode);
    }
    bClose = new QPushButton(FGlyph, QStringLiteral("Close"), this);
    // Lets eventFilter see the button's Enter and Leave events, which swap in the hot or the
    // normal glyph.
    bClose->installEventFilter(this);
    bClose->setFixedSize(100, 32);
    bClose->setDefault(true);
    bClose->setAutoDefault(true);
    // Esc rejects the dialog; Enter presses the default button: both close it.
    connect(bClose, &QPushButton::clicked, this, &QDialog::accept);

    auto* upper = new QHBoxLayout;
    upper->setContentsMargins(6, 6, 12, 0);
    upper->addWidget(image, 0, Qt::AlignTop);
    upper->addSpacing(8);
    upper->addWidget(mInfo, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(12, 14, 12, 14);
    bottom->addStretch(1);
    bottom->addWidget(bClose);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(upper, 1);
    layout->addLayout(bottom);
    resize(624, 212);
    // Freezes the dialog at the size just set, so it cannot be resized.
    setFixedSize(size());
    bClose->setFocus();
}

bool TAboutForm::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == bClose) {
        if (Event->type() == QEvent::Enter) bClose->setIcon(FHotGlyph);
        if (Event->type() == QEvent::Leave) bClose->setIcon(FGlyph);
    }
    // The events are only watched, never consumed: the base class still handles them.
    return QDialog::eventFilter(Watched, Event);
}

// Returns the label's text as built, markup included.
QString TAboutForm::InfoText() const {
    return mInfo->text();
}

void TAboutForm::ShowForm(QWidget* Parent) {
    // The form lives on the stack: exec returns when Close, Enter or Esc ends it, and the form is
    // then destroyed.
    TAboutForm form(Parent);
    form.exec();
}

} // namespace tessel::qt
