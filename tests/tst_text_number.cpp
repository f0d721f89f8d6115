#include "number_format.h"
#include "text_number.h"

#include <QtTest>

#include <cmath>
#include <limits>

Q_DECLARE_METATYPE(std::optional<double>)

static const double inf = std::numeric_limits<double>::infinity();

class TestTextNumber : public QObject
{
    Q_OBJECT
private slots:
    void leading_number_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("digit") << "1" << 1.0;
        QTest::newRow("leading blank") << " 5" << 5.0;
        QTest::newRow("blanks inside") << " 1 2" << 12.0;
        QTest::newRow("fraction") << "2.5" << 2.5;
        QTest::newRow("bare fraction") << "-.5" << -0.5;
        QTest::newRow("trailing point") << "5." << 5.0;
        QTest::newRow("plus") << "+7" << 7.0;
        QTest::newRow("exponent") << "1e3" << 1000.0;
        QTest::newRow("negative exponent") << "25E-1" << 2.5;
        QTest::newRow("unfinished exponent") << "1e" << 1.0;
        QTest::newRow("stops at letter") << " 12abc" << 12.0;
        QTest::newRow("leading zeros") << "01" << 1.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("letters") << "abc" << 0.0;
        QTest::newRow("double sign") << "--5" << 0.0;
        QTest::newRow("hex prefix") << "0x10" << 0.0;
        QTest::newRow("full-width digits") << "１２" << 0.0;
        QTest::newRow("overflow") << "1e400" << inf;
        QTest::newRow("negative overflow") << "-1e400" << -inf;
        QTest::newRow("underflow") << "1e-400" << 0.0;
        QTest::newRow("400 digits") << QString(400, '9') << inf;
        QTest::newRow("long zeros") << QString(5000, '0') + "3" << 3.0;
        QTest::newRow("huge exponent digits") << "1e" + QString(300, '9') << inf;
    }
    void leading_number()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(numbers::leading_number(text.toStdString()), value);
    }

    void whole_number_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("value");
        QTest::newRow("after address change") << " 5" << true << 5.0;
        QTest::newRow("trailing blank") << "7 " << true << 7.0;
        QTest::newRow("fraction") << "7.5" << true << 7.5;
        QTest::newRow("exponent") << "2e2" << true << 200.0;
        QTest::newRow("empty") << "" << false << 0.0;
        QTest::newRow("letters") << "abc" << false << 0.0;
        QTest::newRow("trailing letter") << "5a" << false << 0.0;
        QTest::newRow("blank inside") << "1 2" << false << 0.0;
        QTest::newRow("overflow") << "1e400" << false << 0.0;
    }
    void whole_number()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(double, value);
        const auto got = numbers::whole_number(text.toStdString());
        QCOMPARE(got.has_value(), ok);
        if (ok)
            QCOMPARE(*got, value);
    }

    // What a box holds for a value that goes to the drive.
    void box_number_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("holds"); // "nothing", "more", or the value
        QTest::addColumn<bool>("whole");
        QTest::newRow("digit") << "1" << "1" << true;
        QTest::newRow("blanks around") << "  12 " << "12" << true;
        QTest::newRow("tab after") << "12\t" << "12" << true;
        QTest::newRow("half") << "12.5" << "12.5" << false;
        QTest::newRow("sign") << "-7" << "-7" << true;
        QTest::newRow("plus") << "+7" << "7" << true;
        QTest::newRow("exponent") << "1.5e3" << "1500" << true;
        QTest::newRow("exponent leaves a fraction") << "15e-1" << "1.5" << false;
        QTest::newRow("trailing zeros in the fraction") << "3.000" << "3" << true;
        QTest::newRow("zero") << "0" << "0" << true;
        QTest::newRow("trailing point") << "5." << "5" << true;
        QTest::newRow("bare fraction") << ".5" << "0.5" << false;
        QTest::newRow("overflow") << "1e400" << "inf" << true;
        QTest::newRow("underflow") << "1e-400" << "0" << false;
        QTest::newRow("empty") << "" << "nothing" << false;
        QTest::newRow("blanks") << "   " << "nothing" << false;
        QTest::newRow("letters") << "abc" << "nothing" << false;
        QTest::newRow("sign alone") << "-" << "nothing" << false;
        QTest::newRow("hex") << "0x1" << "more" << false;
        QTest::newRow("letters after") << "12abc" << "more" << false;
        QTest::newRow("comma") << "1,5" << "more" << false;
        QTest::newRow("blanks inside") << "1 2 3" << "more" << false;
        QTest::newRow("blank after the sign") << "- 5" << "more" << false;
        QTest::newRow("unfinished exponent") << "1e" << "more" << false;
        QTest::newRow("two points") << "1.2.3" << "more" << false;
    }
    void box_number()
    {
        QFETCH(QString, text);
        QFETCH(QString, holds);
        QFETCH(bool, whole);
        const numbers::BoxNumber box = numbers::box_number(text.toStdString());
        using Holds = numbers::BoxNumber::Holds;
        if (holds == "nothing" || holds == "more") {
            QCOMPARE(box.holds, holds == "nothing" ? Holds::nothing : Holds::more_than_a_number);
            return;
        }
        QCOMPARE(box.holds, Holds::number);
        QCOMPARE(box.value, holds == "inf" ? inf : holds.toDouble());
        QCOMPARE(box.whole, whole);
    }

    void round_half_even_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("rounded");
        QTest::newRow("2.5") << 2.5 << 2.0;
        QTest::newRow("3.5") << 3.5 << 4.0;
        QTest::newRow("-2.5") << -2.5 << -2.0;
        QTest::newRow("-3.5") << -3.5 << -4.0;
        QTest::newRow("254.6") << 254.6 << 255.0;
        QTest::newRow("just below half") << 0.49999999999999994 << 0.0;
        QTest::newRow("huge") << 1e300 << 1e300;
    }
    void round_half_even()
    {
        QFETCH(double, value);
        QFETCH(double, rounded);
        QCOMPARE(numbers::round_half_even(value), rounded);
    }

    void label_value_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value"); // -999 = no value
        QTest::newRow("2.5 counts as 2") << "2.5" << 2;
        QTest::newRow("3.5 counts as 4") << "3.5" << 4;
        QTest::newRow("not a number") << "Position" << 0;
        QTest::newRow("negative") << "-1" << -1;
        QTest::newRow("too big") << "1e10" << -999;
    }
    void label_value()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        const auto got = numbers::label_value(text.toStdString());
        QCOMPARE(got.has_value(), value != -999);
        if (got)
            QCOMPARE(*got, value);
    }

    void one_decimal_text_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("divisor");
        QTest::addColumn<QString>("text");
        QTest::newRow("1.5 A") << 3000 << 2000 << "1.5";
        QTest::newRow("whole") << 4000 << 2000 << "2";
        QTest::newRow("negative") << -600 << 2000 << "-0.3";
        QTest::newRow("0.25 tie down") << 500 << 2000 << "0.2";
        QTest::newRow("0.05 tie to 0") << 100 << 2000 << "0";
        QTest::newRow("0.15 tie up") << 300 << 2000 << "0.2";
        QTest::newRow("no minus zero") << -100 << 2000 << "0";
        QTest::newRow("small negative") << -1 << 327 << "0";
        QTest::newRow("feedforward 1") << 327 << 327 << "1";
        QTest::newRow("24 V") << 7848 << 327 << "24";
        QTest::newRow("speed") << 987 << 10 << "98.7";
        QTest::newRow("speed minimum") << -32768 << 10 << "-3276.8";
        QTest::newRow("current maximum") << 32767 << 2000 << "16.4";
        QTest::newRow("feedforward maximum") << 65535 << 327 << "200.4";
    }
    void one_decimal_text()
    {
        QFETCH(int, value);
        QFETCH(int, divisor);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(numbers::one_decimal_text(value, divisor)), text);
    }

    void general_text_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 8.0 << "8";
        QTest::newRow("half") << 8.5 << "8.5";
        QTest::newRow("negative") << -8.0 << "-8";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("minus zero") << -0.0 << "0";
        QTest::newRow("15 digits") << 0.1 + 0.2 << "0.3";
        QTest::newRow("large") << 1e20 << "1E+20";
    }
    void general_text()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(numbers::general_text(value)), text);
    }
};

QTEST_APPLESS_MAIN(TestTextNumber)
#include "tst_text_number.moc"
