#include "parameter_file.h"
#include "parameter_restore.h"
#include "visible_text.h"

#include <QtTest>

namespace {

modbus::ParameterFile sample()
{
    modbus::ParameterFile file;
    file.tool = "kestrune 1.0.0";
    file.time = "2026-12-25T14:26:15.520+01:00";
    file.address = 7;
    for (int i = 0; i < modbus::parameter_count; ++i)
        file.values[i] = static_cast<std::uint16_t>(100 * i + 1);
    file.values[0] = 65336; // speed -200 as the drive sends it
    return file;
}

QString sample_text() { return QString::fromStdString(modbus::write_parameter_file(sample())); }

// The sample with one line replaced: `from` is a whole line of it.
QString edited(const QString &from, const QString &to)
{
    QString text = sample_text();
    const int at = text.indexOf(from + "\n");
    return at < 0 ? QString("missing line ") + from : text.replace(at, from.size(), to);
}

} // namespace

class TestParameterFile : public QObject
{
    Q_OBJECT
private slots:
    // The file holds the twelve settings by their list texts and registers,
    // and never a kind that acts.
    void parameters_are_the_setting_kinds()
    {
        QCOMPARE(modbus::parameter_count, 12);
        for (const auto &p : modbus::parameters) {
            QVERIFY(p.kind != modbus::kind_modbus_enable && p.kind != modbus::kind_enable && p.kind != modbus::kind_save);
            const auto request = modbus::write_request(p.kind, 1);
            QVERIFY(request);
            QCOMPARE(int(request->function), int(modbus::function_write_single_register));
            QCOMPARE(int(request->payload[1]), p.register_number);
        }
    }

    void written_file_reads_back()
    {
        const std::string text = modbus::write_parameter_file(sample());
        const auto read = modbus::read_parameter_file(text);
        QVERIFY2(read.file, read.error.c_str());
        QCOMPARE(read.file->values, sample().values);
        QCOMPARE(read.file->address, 7);
        QCOMPARE(read.file->tool, std::string("kestrune 1.0.0"));
        QCOMPARE(read.file->time, sample().time);
        // One line per parameter, so that a changed value is a one-line diff.
        QVERIFY(QString::fromStdString(text).contains("\nspeed = register 2, value 65336\n"));
        QVERIFY(QString::fromStdString(text).contains("\nspecific function = register 25, value 1101\n"));
        QCOMPARE(read.file->lines[0], int(QString::fromStdString(text).left(QString::fromStdString(text).indexOf("\nspeed =")).count('\n') + 2));
    }

    void edited_files_that_still_read_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("CRLF and a byte-order mark")
            << "\xEF\xBB\xBF" + sample_text().replace("\n", "\r\n");
        QTest::newRow("comments, blank lines and blanks")
            << edited("speed = register 2, value 65336", "; a note\n\n   speed=register 2 ,value   65336  ");
        QTest::newRow("parameters in another order")
            << edited("speed = register 2, value 65336", "").append("speed = register 2, value 65336\n");
        QTest::newRow("no newline at the end") << sample_text().chopped(1);
        // CRLF converted to CRLF again: the CRs are the line's end, not its value.
        QTest::newRow("CR CR LF") << sample_text().replace("\n", "\r\r\n");
    }
    void edited_files_that_still_read()
    {
        QFETCH(QString, text);
        const QByteArray bytes = text.toUtf8();
        const auto read = modbus::read_parameter_file(std::string_view(bytes.constData(), bytes.size()));
        QVERIFY2(read.file, read.error.c_str());
        QCOMPARE(read.file->values, sample().values);
    }

    // Each refusal names the line that is wrong; text that does not parse
    // names its column too.
    void refused_files_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("another model") << edited("model = Kestrune_v5_2", "model = Kestrune_v6")
                                       << "line 5: a file for another drive model (\"Kestrune_v6\")";
        QTest::newRow("another register map") << edited("speed = register 2, value 65336", "speed = register 3, value 1")
                                              << "line 11: \"speed\" is register 2 on this drive, the file says 3";
        QTest::newRow("value above 65535") << edited("acceleration = register 3, value 101", "acceleration = register 3, value 65536")
                                           << "line 12: value 65536 is out of the register's range, 0 to 65535";
        QTest::newRow("negative value") << edited("acceleration = register 3, value 101", "acceleration = register 3, value -5")
                                        << "line 12: value -5 is out of the register's range";
        QTest::newRow("huge value") << edited("acceleration = register 3, value 101", "acceleration = register 3, value 99999999999999999999")
                                    << "line 12: value ";
        QTest::newRow("modbus enable") << edited("speed = register 2, value 65336", "modbus enable = register 0, value 1")
                                       << "line 11: \"modbus enable\" acts rather than sets";
        QTest::newRow("EN(enable)") << sample_text() + "EN(enable) = register 1, value 1\n"
                                    << "line 23: \"EN(enable)\" acts rather than sets";
        QTest::newRow("save") << sample_text() + "save = register 20, value 1\n" << "line 23: \"save\" acts rather than sets";
        QTest::newRow("unknown parameter") << sample_text() + "torque = register 30, value 1\n"
                                           << "line 23: no parameter \"torque\"";
        QTest::newRow("twice") << sample_text() + "speed = register 2, value 1\n" << "line 23: \"speed\" again (first at line 11)";
        QTest::newRow("one missing") << edited("speed filter = register 24, value 1001", "")
                                     << "line 10: [parameters] lacks \"speed filter\"";
        QTest::newRow("no model") << edited("model = Kestrune_v5_2", "") << "line 4: [drive] names no model";
        QTest::newRow("address 300") << edited("address = 7", "address = 300") << "line 8: address 300 is not 0 to 255";
        QTest::newRow("not a parameter file") << "hello\n" << "line 1, column 6: '=' is missing";
        QTest::newRow("empty") << "" << "line 1: the file has no [drive] section";
        QTest::newRow("a recording") << "time,address,reg 0\n2026-01-01,1,0\n" << "line 1, column 19: '=' is missing";
        QTest::newRow("missing comma") << edited("speed = register 2, value 65336", "speed = register 2 value 65336")
                                       << "line 11, column 20: ',' is wanted";
        QTest::newRow("fraction") << edited("speed = register 2, value 65336", "speed = register 2, value 1.5")
                                  << "line 11, column 28: a whole number is wanted, not \"1.5\"";
        QTest::newRow("no number") << edited("speed = register 2, value 65336", "speed = register 2, value")
                                   << "line 11, column 26: a whole number is wanted";
        QTest::newRow("trailing text") << edited("speed = register 2, value 65336", "speed = register 2, value 5 r/min")
                                       << "line 11, column 29: nothing may follow the value";
        QTest::newRow("unclosed section") << edited("[parameters]", "[parameters") << "line 10, column 12: ']' is missing";
        QTest::newRow("unknown section") << edited("[parameters]", "[settings]") << "line 10: unknown section [settings]";
        QTest::newRow("before any section") << "speed = register 2, value 1\n" + sample_text()
                                            << "line 1: \"speed\" stands before any section";
        // [drive] names once each, as parameters are: never the last one taken.
        QTest::newRow("address twice") << edited("address = 7", "address = 7\naddress = 9")
                                       << "line 9: \"address\" again (first at line 8)";
        QTest::newRow("tool twice") << edited("tool = kestrune 1.0.0", "tool = a\ntool = b")
                                    << "line 7: \"tool\" again (first at line 6)";
        QTest::newRow("model twice") << edited("model = Kestrune_v5_2", "model = Kestrune_v5_2\nmodel = Kestrune_v5_2")
                                     << "line 6: \"model\" again (first at line 5)";
        QTest::newRow("time twice, apart") << sample_text().replace("[parameters]", "time = 2027\n[parameters]")
                                           << "line 10: \"time\" again (first at line 7)";
        // File text quoted in a refusal reaches a terminal or a dialog.
        QTest::newRow("escape in a model") << edited("model = Kestrune_v5_2", "model = \x1b[8mX")
                                           << "line 5: a file for another drive model (\"\\x1b[8mX\")";
        QTest::newRow("escape in a name") << sample_text() + "\x1b]0;title\x07 = register 1, value 1\n"
                                          << "line 23: no parameter \"\\x1b]0;title\\x07\"";
        QTest::newRow("CR inside a value") << edited("speed = register 2, value 65336", "speed = register 2, value 12\r00")
                                           << "line 11, column 29: a whole number is wanted, not \"12\\x0d00\"";
    }
    void refused_files()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const QByteArray bytes = text.toUtf8();
        const auto read = modbus::read_parameter_file(std::string_view(bytes.constData(), bytes.size()));
        QVERIFY(!read.file);
        QVERIFY2(QString::fromStdString(read.error).startsWith(error), read.error.c_str());
    }

    // What a terminal or a dialog would take as a command is shown as an
    // escape; what it prints as text stays.
    void visible_text_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("plain") << QByteArray("kestrune 1.0.0") << QByteArray("kestrune 1.0.0");
        QTest::newRow("ESC [8m, which hides what follows") << QByteArray("a\x1b[8mb") << QByteArray("a\\x1b[8mb");
        QTest::newRow("CR, BEL, TAB, NUL") << QByteArray("a\rb\x07\t", 5).append('\0') << QByteArray("a\\x0db\\x07\\x09\\x00");
        QTest::newRow("DEL") << QByteArray("\x7f") << QByteArray("\\x7f");
        QTest::newRow("C1 CSI, U+009B") << QByteArray("\xc2\x9b" "8m") << QByteArray("\\xc2\\x9b" "8m");
        QTest::newRow("printable UTF-8") << QByteArray("宋体 µs ü €") << QByteArray("宋体 µs ü €");
        QTest::newRow("no-break space, U+00A0") << QByteArray("\xc2\xa0") << QByteArray("\xc2\xa0");
        QTest::newRow("lone CSI byte") << QByteArray("\x9b" "2J") << QByteArray("\\x9b" "2J");
        QTest::newRow("cut sequence") << QByteArray("\xe2\x82") << QByteArray("\\xe2\\x82");
        QTest::newRow("overlong ESC") << QByteArray("\xc0\x9b") << QByteArray("\\xc0\\x9b");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
        QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x94\xa7") << QByteArray("\xf0\x9f\x94\xa7");
    }
    void visible_text()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(modbus::visible_text(text.toStdString())), shown);
    }

    void comparison_and_plan()
    {
        modbus::ParameterValues drive = sample().values;
        modbus::ParameterValues file = drive;
        file[1] = 2000;
        file[9] = 3;
        const auto rows = modbus::compare_parameters(file, drive);
        QCOMPARE(modbus::differing(rows), 2);
        const QString table = QString::fromStdString(modbus::comparison_table(rows, "file", "drive"));
        QCOMPARE(table.count('\n'), 13);
        QVERIFY2(table.contains(QRegularExpression("\nacceleration +3 +2000 +101  differs\n")), qPrintable(table));
        QVERIFY2(table.contains(QRegularExpression("\nspeed +2 +65336 +65336\n")), qPrintable(table));
        const auto plan = modbus::restore_plan(drive, file);
        QCOMPARE(plan.size(), std::size_t(2));
        QCOMPARE(plan[0].index, 1);
        QCOMPARE(int(plan[0].value), 2000);
        QCOMPARE(int(plan[0].before), 101);
        QCOMPARE(plan[1].index, 9);
    }
};

QTEST_MAIN(TestParameterFile)
#include "tst_parameter_file.moc"
