// The About dialog: title line with the build's version, closing by Enter, Esc and Close;
// and the glyph colours.

#include "About.h"
#include "TesselIcon.h"

#include <QApplication>
#include <QDate>
#include <QPushButton>
#include <QtTest>

using namespace tessel::qt;

// Each slot builds its own TAboutForm, so no dialog state carries over from one test to the next.
class TAboutTest : public QObject {
    Q_OBJECT

private slots:
    void titleLineCarriesTheVersion() {
        TAboutForm form;
        const QString info = form.InfoText();
        QVERIFY2(info.startsWith(QStringLiteral(
                     "<br><b><font size=\"+1\">Corvane Tessel Viewer V" TESSEL_TEST_VERSION
                     "</font></b><br><br>")),
                 qPrintable(info));
        // The maker's lines, worded as in the Windows viewer.
        QVERIFY2(info.endsWith(QStringLiteral("Copyright \u00A9 2020-%1 Corvane<br>"
                                              "<a href=\"https://www.corvane.example/tessel\">"
                                              "www.corvane.example</a><br>All rights reserved.")
                                   .arg(QDate::currentDate().year())),
                 qPrintable(info));
        QCOMPARE(form.windowTitle(), QStringLiteral("About"));
    }

    // The Close button starts focused and is drawn in Active mode. The 16 pixel Active pixmap is
    // therefore compared with a glyph rendered in the expected colour: plain green, 30 percent
    // lighter while an Enter event is in effect, and plain again after Leave.
    void glyphIsHotOnlyUnderTheMouse() {
        TAboutForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QPushButton* close = form.CloseButton();
        QTRY_VERIFY(close->hasFocus());
        const QColor green(0, 128, 0);
        auto shows = [&](const QColor& Color) {
            // The style draws a focused button's icon in Active mode.
            return close->icon().pixmap(16, QIcon::Active).toImage() ==
                   CloseGlyph(16, Color).toImage();
        };
        QVERIFY(shows(green)); // focused, the mouse elsewhere
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(close, &enter);
        QVERIFY(shows(LightenColor(green, 30)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(close, &leave);
        QVERIFY(shows(green));
    }

    // A key of 0 makes the test click the Close button with the mouse instead of pressing a key.
    void enterEscAndCloseCloseIt_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Esc") << int(Qt::Key_Escape);
        QTest::newRow("Close button") << 0;
    }
    void enterEscAndCloseCloseIt() {
        QFETCH(int, key);
        TAboutForm form;
        form.open();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        if (key == 0)
            QTest::mouseClick(form.CloseButton(), Qt::LeftButton);
        else
            QTest::keyClick(&form, Qt::Key(key));
        // QTRY_VERIFY polls, since the dialog may hide only after the event loop has run.
        QTRY_VERIFY(!form.isVisible());
    }

    void lightenColor_data() {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QColor>("expected");
        // The expected colours match moving each channel the given percent of the way to 255 and
        // rounding: green 128 + 127 × 0.3 = 166.1 gives 166, red 0 + 255 × 0.3 = 76.5 gives 77,
        // and 255 × 0.5 = 127.5 gives 128.
        QTest::newRow("hot glyph") << QColor(0, 128, 0) << 30 << QColor(77, 166, 77);
        QTest::newRow("none") << QColor(0, 128, 0) << 0 << QColor(0, 128, 0);
        QTest::newRow("half rounds away") << QColor(0, 0, 0) << 50 << QColor(128, 128, 128);
        QTest::newRow("above 100 is 100") << QColor(10, 20, 30) << 255 << QColor(255, 255, 255);
    }
    void lightenColor() {
        QFETCH(QColor, color);
        QFETCH(int, percent);
        QFETCH(QColor, expected);
        QCOMPARE(LightenColor(color, percent), expected);
    }
};

QTEST_MAIN(TAboutTest)
#include "AboutTest.moc"
