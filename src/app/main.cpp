#include "kestrune_v5_2.h"
#include "signal_quit.h"

#include <QApplication>
#include <QFont>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Quit_on_signals(app);
    // The pulse-total label asks for a Chinese system font that Linux desktops
    // rarely have; send it to the CJK font that set-up installs.
    QFont::insertSubstitution(QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei"));
    Kestrune_v5_2 window;
    window.show();
    return app.exec();
}
