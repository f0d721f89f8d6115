#include "text_tables.h"

void TextTables::fill()
{
    save_state_text = {"Unsaved", "saving", "saved"};
    send_note = {
        "Modbus enable 0:disable,1:enable",
        "Driver enable,0:disable,1:enable ",
        "motor speed ,unit is r/min",
        "motor acceleration , range is 0~30000(r/min)/s",
        "",
        "speed loop KP, range is (0 to 10000) . delegate is (0.0 to 10.0 times)",
        "speed loop KI,range is 5~2000 . delegate is 5ms~2000ms",
        "position loop KP, range is 1~5000",
        "speed feedforward,  327=1(V/KRPM)",
        "DIR polarity ,0:negative polarity,1:positive polarity",
        "Electronic gear numerator",
        "Electronic gear denumerator",
        "save flag ,0:unsave  1:save",
        "motor run pulse",
        "change Driver address, send new address",
        "change now temperature",
        "speed filter",
        "specific function",
        "absolute position",
    };
    run_mode_text = {"speed mode", "position mode", "test"};
    enable_text = {"disable", "enable"};
    com_button_text = {"OPEN COM", "CLOSE COM"};
    polarity_text = {"negative", "positive"};
    status_text = {
        QStringLiteral("runing"),
        QStringLiteral("Driver overheating( >70\u2103 )"),
        QStringLiteral("Write flash wrong"),
        QStringLiteral("Driver overheating( >90\u2103),Driver halt,temperature down to 70\u2103,Driver resume"),
        QStringLiteral("Driver overcurrent ,Driver halt ,reboot the power"),
        QStringLiteral("Driver undervoltage ,Driver halt , voltage over 20V , Driver resume"),
        QStringLiteral("Driver cann't run to the speed \uFF0Cmotor overload \uFF0Creboot the power"),
        QStringLiteral("驱动器脉冲输入频率过高,驱动器停机,重启后恢复正常"),
        QStringLiteral("wait for driver singal"),
        QStringLiteral("cann't open the COM , check the COM ID"),
        QString(),
    };
}

const TextTables &text_tables()
{
    static const TextTables tables = [] {
        TextTables t;
        t.fill();
        return t;
    }();
    return tables;
}

QString status_text_of(std::int16_t status)
{
    const auto &texts = text_tables().status_text;
    return status >= 0 && std::size_t(status) < texts.size() ? texts[std::size_t(status)] : QString();
}
