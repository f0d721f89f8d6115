#include "session_test_access.h"
#include "window_rig.h"

#include <QtTest>

class TestWindowRefresh : public QObject
{
    Q_OBJECT
private slots:
    void first_tick_replaces_design_captions()
    {
        WindowRig rig;
        auto &ui = rig.ui();
        QCOMPARE(ui.Label_modbus_enable_explain->text(), QString("禁止"));
        QCOMPARE(ui.Frame1->title(), QString("波形显示"));
        rig.in().read_cycle_tick();
        QCOMPARE(ui.Label_drive_RunMode_explain->text(), QString("speed mode"));
        QCOMPARE(ui.Label_drive_EN_explain->text(), QString("disable"));
        QCOMPARE(ui.Label_modbus_enable_explain->text(), QString("disable"));
        QCOMPARE(ui.Label_modbus_EN_explain->text(), QString("disable"));
        QCOMPARE(ui.Label_modbus_save_flag_explain->text(), QString("Unsaved"));
        QCOMPARE(ui.Label_DIR_polarity_explain->text(), QString("negative"));
        QCOMPARE(ui.Label_drive_DIR_explain->text(), QString("Forward"));
        QCOMPARE(ui.Label_send_note->text(), QString("Modbus enable 0:disable,1:enable"));
    }

    void explanations_from_value_labels_data()
    {
        QTest::addColumn<QString>("value_label");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("explain_label");
        QTest::addColumn<QString>("explanation");
        QTest::newRow("enable 3 odd") << "Label_modbus_enable" << "3" << "Label_modbus_enable_explain" << "enable";
        QTest::newRow("enable 4 even") << "Label_modbus_enable" << "4" << "Label_modbus_enable_explain" << "disable";
        QTest::newRow("enable negative kept") << "Label_modbus_enable" << "-1" << "Label_modbus_enable_explain" << "禁止";
        QTest::newRow("EN 1") << "Label_modbus_EN" << "1" << "Label_modbus_EN_explain" << "enable";
        QTest::newRow("run mode 2.5 is 2") << "Label_drive_RunMode" << "2.5" << "Label_drive_RunMode_explain" << "test";
        QTest::newRow("run mode 3.5 is 4, kept") << "Label_drive_RunMode" << "3.5" << "Label_drive_RunMode_explain" << "Position";
        QTest::newRow("run mode 1") << "Label_drive_RunMode" << "1" << "Label_drive_RunMode_explain" << "position mode";
        QTest::newRow("drive EN 1") << "Label_drive_EN" << "1" << "Label_drive_EN_explain" << "enable";
        QTest::newRow("save 2") << "Label_modbus_save_flag" << "2" << "Label_modbus_save_flag_explain" << "saved";
        QTest::newRow("save 3 kept") << "Label_modbus_save_flag" << "3" << "Label_modbus_save_flag_explain" << "未保存";
        QTest::newRow("save 65535 kept") << "Label_modbus_save_flag" << "65535" << "Label_modbus_save_flag_explain" << "未保存";
    }
    void explanations_from_value_labels()
    {
        QFETCH(QString, value_label);
        QFETCH(QString, shown);
        QFETCH(QString, explain_label);
        QFETCH(QString, explanation);
        WindowRig rig;
        rig->findChild<QLabel *>(value_label)->setText(shown);
        rig.in().read_cycle_tick();
        QCOMPARE(rig->findChild<QLabel *>(explain_label)->text(), explanation);
    }

    void polarity_clamped_to_one_data()
    {
        QTest::addColumn<int>("polarity");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stored");
        QTest::newRow("0") << 0 << "negative" << 0;
        QTest::newRow("1") << 1 << "positive" << 1;
        QTest::newRow("2") << 2 << "positive" << 1;
        QTest::newRow("65535") << 65535 << "positive" << 1;
    }
    void polarity_clamped_to_one()
    {
        QFETCH(int, polarity);
        QFETCH(QString, text);
        QFETCH(int, stored);
        WindowRig rig;
        rig.in().state().drive.dir_polarity = polarity;
        rig.in().read_cycle_tick();
        QCOMPARE(rig.ui().Label_DIR_polarity_explain->text(), text);
        QCOMPARE(rig.in().state().drive.dir_polarity, stored);
    }

    void send_note_follows_kind()
    {
        WindowRig rig;
        rig.ui().Combo_send_type->setCurrentIndex(4); // weak magnetic angle: empty note
        rig.in().read_cycle_tick();
        QCOMPARE(rig.ui().Label_send_note->text(), QString());
        rig.ui().Combo_send_type->setCurrentIndex(8);
        rig.in().read_cycle_tick();
        QCOMPARE(rig.ui().Label_send_note->text(), QString("speed feedforward,  327=1(V/KRPM)"));
    }

    void warning_text_for_every_status_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "runing";
        QTest::newRow("1") << 1 << "Driver overheating( >70\u2103 )";
        QTest::newRow("6") << 6 << "Driver cann't run to the speed \uFF0Cmotor overload \uFF0Creboot the power";
        QTest::newRow("7") << 7 << "驱动器脉冲输入频率过高,驱动器停机,重启后恢复正常";
        QTest::newRow("10") << 10 << "";
    }
    void warning_text_for_every_status()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        WindowRig rig;
        SessionTestAccess(rig.in().session()).set_status_code(static_cast<std::int16_t>(status));
        rig.in().read_cycle_tick();
        QCOMPARE(rig.ui().Label_waring_code_note->text(), text);
    }

    void address_scan_data()
    {
        QTest::addColumn<bool>("port_open");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("every_third_tick");
        QTest::newRow("climbs") << true << "7" << QStringList{"8", "9", "10"};
        // Polls refuse it, so it would climb past 255 answered by nobody.
        QTest::newRow("fraction kept") << true << "7.5" << QStringList{"7.5", "7.5"};
        QTest::newRow("exponent") << true << "1e2" << QStringList{"101", "102"};
        QTest::newRow("stops at 255") << true << "254" << QStringList{"255", "255"};
        QTest::newRow("after address change") << true << " 5" << QStringList{"6", "7"};
        QTest::newRow("port closed") << false << "1" << QStringList{"2", "3"};
        QTest::newRow("not a number kept") << true << "abc" << QStringList{"abc", "abc"};
        QTest::newRow("empty kept") << true << "" << QStringList{"", ""};
    }
    void address_scan()
    {
        QFETCH(bool, port_open);
        QFETCH(QString, start);
        QFETCH(QStringList, every_third_tick);
        WindowRig rig(port_open);
        rig.ui().Text_device_add->setText(start);
        rig.ui().Check_search_read_modbus_add->setChecked(true);
        QString before = start;
        for (const QString &expected : every_third_tick) {
            rig.in().read_cycle_tick();
            rig.in().read_cycle_tick();
            QCOMPARE(rig.ui().Text_device_add->text(), before);
            rig.in().read_cycle_tick();
            QCOMPARE(rig.ui().Text_device_add->text(), expected);
            before = expected;
        }
    }

    void scan_counts_ticks_while_off()
    {
        WindowRig rig;
        rig.ui().Text_device_add->setText("7");
        rig.in().read_cycle_tick();
        rig.in().read_cycle_tick();
        rig.ui().Check_search_read_modbus_add->setChecked(true);
        rig.in().read_cycle_tick(); // third tick since startup: the step fires at once
        QCOMPARE(rig.ui().Text_device_add->text(), QString("8"));
    }
};

QTEST_MAIN(TestWindowRefresh)
#include "tst_window_refresh.moc"
