#include "hex.h"
#include "requests.h"

#include <QtTest>

#include <limits>

class TestRequests : public QObject
{
    Q_OBJECT
private slots:
    // The one address rule of polls, writes, the scan and the receiver.
    void box_address_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("address"); // -1 = refused
        QTest::newRow("1") << "1" << 1;
        QTest::newRow("after an address change") << " 5" << 5;
        QTest::newRow("trailing blank") << "7 " << 7;
        QTest::newRow("typed 0") << "0" << 0;
        QTest::newRow("255") << "255" << 255;
        QTest::newRow("2.0 is whole") << "2.0" << 2;
        QTest::newRow("exponent") << "1e2" << 100;
        QTest::newRow("exponent over a fraction") << "25e-1" << -1;
        QTest::newRow("2.5 would round to 2") << "2.5" << -1;
        QTest::newRow("254.6 would round to 255") << "254.6" << -1;
        QTest::newRow("-0.4 would round to 0") << "-0.4" << -1;
        QTest::newRow("a fraction below precision") << "2.00000000000000000001" << -1;
        QTest::newRow("underflow") << "1e-400" << -1;
        QTest::newRow("256") << "256" << -1;
        QTest::newRow("-1") << "-1" << -1;
        QTest::newRow("overflow") << "1e400" << -1;
        QTest::newRow("hex 0x01 reads as 0") << "0x01" << -1;
        QTest::newRow("12abc") << "12abc" << -1;
        QTest::newRow("blank inside") << "1 0" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("letters") << "abc" << -1;
    }
    void box_address()
    {
        QFETCH(QString, text);
        QFETCH(int, address);
        const auto got = modbus::box_address(text.toStdString());
        QCOMPARE(got.address ? int(*got.address) : -1, address);
        QCOMPARE(got.why == nullptr, address != -1);
    }

    // The refusal says the range the parameter takes.
    void out_of_range_says_the_range_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("why");
        QTest::newRow("speed") << int(modbus::kind_speed) << "65536"
                               << "Value out of range for this parameter (-32768 to 65535); not sent";
        QTest::newRow("pulse total") << int(modbus::kind_pulse_total) << "-2147483649"
                                     << "Value out of range for this parameter (-2147483648 to 2147483647); not sent";
        QTest::newRow("temperature") << int(modbus::kind_temperature) << "-1"
                                     << "Value out of range for this parameter (0 to 2147483647); not sent";
    }
    void out_of_range_says_the_range()
    {
        QFETCH(int, kind);
        QFETCH(QString, value);
        QFETCH(QString, why);
        const auto check = modbus::check_write("1", kind, value.toStdString());
        QVERIFY(check.refused == modbus::WriteCheck::Box::data);
        QCOMPARE(QString::fromStdString(check.why), why);
    }

    // Function code and payload; "refused" where no byte may be formed.
    void write_request_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<double>("number");
        QTest::addColumn<QString>("bytes");
        QTest::newRow("speed 1000") << int(modbus::kind_speed) << 1000.0 << "06 00 02 03 E8";
        QTest::newRow("speed -1") << int(modbus::kind_speed) << -1.0 << "06 00 02 FF FF";
        QTest::newRow("speed 65535") << int(modbus::kind_speed) << 65535.0 << "06 00 02 FF FF";
        QTest::newRow("speed -32768") << int(modbus::kind_speed) << -32768.0 << "06 00 02 80 00";
        QTest::newRow("speed 65536") << int(modbus::kind_speed) << 65536.0 << "refused";
        QTest::newRow("speed -32769") << int(modbus::kind_speed) << -32769.0 << "refused";
        QTest::newRow("speed 65535.5 rounds to 65536") << int(modbus::kind_speed) << 65535.5 << "refused";
        QTest::newRow("save -> register 20") << int(modbus::kind_save) << 1.0 << "06 00 14 00 01";
        QTest::newRow("speed filter -> register 24") << int(modbus::kind_speed_filter) << 3.0 << "06 00 18 00 03";
        QTest::newRow("specific function -> register 25") << int(modbus::kind_specific_function) << 2.0 << "06 00 19 00 02";
        QTest::newRow("gear denominator -> register 11") << int(modbus::kind_gear_denominator) << 4.0 << "06 00 0B 00 04";
        QTest::newRow("pulse total -1") << int(modbus::kind_pulse_total) << -1.0 << "78 FF FF FF FF";
        QTest::newRow("pulse total min") << int(modbus::kind_pulse_total) << -2147483648.0 << "78 80 00 00 00";
        QTest::newRow("pulse total max") << int(modbus::kind_pulse_total) << 2147483647.0 << "78 7F FF FF FF";
        QTest::newRow("pulse total over") << int(modbus::kind_pulse_total) << 2147483648.0 << "refused";
        QTest::newRow("position 100000") << int(modbus::kind_absolute_position) << 100000.0 << "7B 00 01 86 A0";
        QTest::newRow("position under") << int(modbus::kind_absolute_position) << -2147483649.0 << "refused";
        QTest::newRow("address 5") << int(modbus::kind_device_address) << 5.0 << "7A 00 00 00 05";
        QTest::newRow("address 300 wraps") << int(modbus::kind_device_address) << 300.0 << "7A 00 00 00 2C";
        QTest::newRow("address -1") << int(modbus::kind_device_address) << -1.0 << "refused";
        QTest::newRow("temperature 25") << int(modbus::kind_temperature) << 25.0 << "79 00 00 00 19";
        QTest::newRow("temperature 255.6 rounded") << int(modbus::kind_temperature) << 255.6 << "79 00 00 01 00";
        QTest::newRow("temperature wraps at 65536") << int(modbus::kind_temperature) << 65537.0 << "79 00 00 00 01";
        QTest::newRow("temperature -1") << int(modbus::kind_temperature) << -1.0 << "refused";
        QTest::newRow("temperature over") << int(modbus::kind_temperature) << 2147483648.0 << "refused";
        QTest::newRow("infinite") << int(modbus::kind_speed) << std::numeric_limits<double>::infinity() << "refused";
        QTest::newRow("unknown kind") << 19 << 1.0 << "refused";
    }
    void write_request()
    {
        QFETCH(int, kind);
        QFETCH(double, number);
        QFETCH(QString, bytes);
        const auto request = modbus::write_request(kind, number);
        if (bytes == "refused") {
            QVERIFY(!request);
            return;
        }
        QVERIFY(request);
        QByteArray got(1, static_cast<char>(request->function));
        for (auto b : request->payload)
            got.append(static_cast<char>(b));
        QCOMPARE(to_hex(got), bytes);
        QCOMPARE(request->new_address.has_value(), kind == modbus::kind_device_address);
    }
};

QTEST_APPLESS_MAIN(TestRequests)
#include "tst_requests.moc"
