#include "register_decoder.h"

#include <QtTest>

// Registers written as "12:65535 13:65535"; all others 0.
static std::vector<std::int32_t> registers(const QString &text)
{
    std::vector<std::int32_t> regs(27, 0);
    for (const QString &pair : text.split(' ', Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(':');
        regs[parts[0].toInt()] = parts[1].toInt();
    }
    return regs;
}

class TestRegisterDecoder : public QObject
{
    Q_OBJECT
private slots:
    void label_texts_data()
    {
        QTest::addColumn<QString>("regs");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("text");
        using namespace modbus;
        QTest::newRow("speed -200") << "2:65336" << int(show_modbus_speed) << "-200";
        QTest::newRow("speed 200") << "2:200" << int(show_modbus_speed) << "200";
        QTest::newRow("pulse count -1") << "12:65535 13:65535" << int(show_pulse_count) << "-1";
        QTest::newRow("pulse count 65536") << "12:0 13:1" << int(show_pulse_count) << "65536";
        QTest::newRow("pulse count min") << "12:0 13:32768" << int(show_pulse_count) << "-2147483648";
        QTest::newRow("pulse count max") << "12:65535 13:32767" << int(show_pulse_count) << "2147483647";
        QTest::newRow("pulse total -1") << "22:65535 23:65535" << int(show_pulse_total) << "-1";
        QTest::newRow("temperature 65535 limited") << "18:65535" << int(show_motor_temperature) << "32760";
        QTest::newRow("temperature 32761 limited") << "18:32761" << int(show_motor_temperature) << "32760";
        QTest::newRow("temperature 25") << "18:25" << int(show_motor_temperature) << "25";
        QTest::newRow("current -1 count") << "15:65535" << int(show_motor_current) << "0";
        QTest::newRow("current 1.5 A") << "15:3000" << int(show_motor_current) << "1.5";
        QTest::newRow("current 0.05 ties to 0") << "15:100" << int(show_motor_current) << "0";
        QTest::newRow("current 0.15 ties to 0.2") << "15:300" << int(show_motor_current) << "0.2";
        QTest::newRow("current -0.3") << "15:64936" << int(show_motor_current) << "-0.3";
        QTest::newRow("feedforward 1") << "8:327" << int(show_speed_feedforward) << "1";
        QTest::newRow("feedforward as received") << "8:65535" << int(show_speed_feedforward) << "200.4";
        QTest::newRow("voltage 24") << "17:7848" << int(show_motor_voltage) << "24";
        QTest::newRow("speed 98.7") << "16:987" << int(show_motor_speed) << "98.7";
        QTest::newRow("speed negative") << "16:65535" << int(show_motor_speed) << "-0.1";
        QTest::newRow("pwm") << "19:32700" << int(show_motor_pwm) << "100";
        QTest::newRow("flags 13: EN") << "1:13" << int(show_enable) << "1";
        QTest::newRow("flags 13: run mode") << "1:13" << int(show_run_mode) << "0";
        QTest::newRow("flags 13: drive enable") << "1:13" << int(show_drive_enable) << "1";
        QTest::newRow("flags 13: direction") << "1:13" << int(show_direction) << "1";
        QTest::newRow("flags 65535: run mode") << "1:65535" << int(show_run_mode) << "1";
        QTest::newRow("polarity 5 as received") << "9:5" << int(show_dir_polarity) << "5";
        QTest::newRow("enable as received") << "0:65535" << int(show_modbus_enable) << "65535";
        QTest::newRow("acceleration max") << "3:65535" << int(show_acceleration) << "65535";
        QTest::newRow("save flag 3") << "20:3" << int(show_save_flag) << "3";
        QTest::newRow("gear") << "10:3 11:7" << int(show_gear_denominator) << "7";
        QTest::newRow("specific function") << "25:9" << int(show_specific_function) << "9";
        QTest::newRow("register 21 ignored") << "21:65535" << int(show_specific_function) << "0";
    }
    void label_texts()
    {
        QFETCH(QString, regs);
        QFETCH(int, field);
        QFETCH(QString, text);
        modbus::DriveRegisters drive;
        QVERIFY(modbus::decode_registers(registers(regs), drive));
        QCOMPARE(QString::fromStdString(modbus::display_texts(drive)[field]), text);
    }

    void status_map_data()
    {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("status");
        const int map[][2] = {{0, 0}, {16, 1}, {32, 2}, {17, 3}, {18, 4}, {19, 5}, {20, 6}, {21, 7},
                              {34, 8}, {49, 8}, {1, 8}, {65535, 8}};
        for (const auto &row : map)
            QTest::addRow("%d", row[0]) << row[0] << row[1];
    }
    void status_map()
    {
        QFETCH(int, reg);
        QFETCH(int, status);
        QCOMPARE(int(modbus::status_code_for(reg)), status);
    }

    void every_value_everywhere_decodes()
    {
        // No register value in any position may overflow a decoded field or its text.
        modbus::DriveRegisters drive;
        for (int reg = 0; reg < modbus::register_count; ++reg) {
            for (int value : {0, 1, 32767, 32768, 32769, 65534, 65535}) {
                std::vector<std::int32_t> regs(27, 0);
                regs[reg] = value;
                QVERIFY(modbus::decode_registers(regs, drive));
                for (const auto &text : modbus::display_texts(drive))
                    QVERIFY(!text.empty());
            }
        }
    }

    void motor_current_minus_one_reaches_chart_value()
    {
        modbus::DriveRegisters drive;
        QVERIFY(modbus::decode_registers(registers("15:65535"), drive));
        QCOMPARE(drive.motor_current, std::int16_t(-1));
    }

    void short_answer_is_not_decoded()
    {
        modbus::DriveRegisters drive;
        drive.modbus_speed = 42;
        QVERIFY(!modbus::decode_registers(std::vector<std::int32_t>(25, 7), drive));
        QCOMPARE(drive.modbus_speed, 42);
        QVERIFY(modbus::decode_registers(std::vector<std::int32_t>(26, 7), drive));
    }
};

QTEST_APPLESS_MAIN(TestRegisterDecoder)
#include "tst_register_decoder.moc"
