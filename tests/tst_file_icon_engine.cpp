#include "file_icon_engine.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QtTest>

// The window icon read on demand must be the picture a plain QIcon of the
// same files gives, at every size the window system may ask for.
class TestFileIconEngine : public QObject
{
    Q_OBJECT
private slots:
    void same_pictures_as_a_plain_icon_data()
    {
        QTest::addColumn<int>("asked");
        QTest::newRow("48, exact") << 48;
        QTest::newRow("256, exact") << 256;
        QTest::newRow("32, from 48") << 32;
        QTest::newRow("100, from 256") << 100;
        QTest::newRow("512, largest") << 512;
    }
    void same_pictures_as_a_plain_icon()
    {
        QFETCH(int, asked);
        const QString small = QStringLiteral(KESTRUNE_ICON_DIR "/48/" KESTRUNE_APP_ID ".png");
        const QString large = QStringLiteral(KESTRUNE_ICON_DIR "/256/" KESTRUNE_APP_ID ".png");
        QIcon plain(small);
        plain.addFile(large);
        const QIcon on_demand(new FileIconEngine({{{48, 48}, small}, {{256, 256}, large}}));

        QCOMPARE(on_demand.availableSizes(), plain.availableSizes());
        QCOMPARE(on_demand.actualSize(QSize(asked, asked)), plain.actualSize(QSize(asked, asked)));
        const QImage expected = plain.pixmap(asked).toImage();
        QVERIFY(!expected.isNull());
        QCOMPARE(on_demand.pixmap(asked).toImage(), expected);
    }
};

QTEST_MAIN(TestFileIconEngine)
#include "tst_file_icon_engine.moc"
