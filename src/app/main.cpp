#include "command_line.h"
#include "kestrune_v5_2.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Read before QApplication exists: --help, --version and mistakes must
    // work without a display, and a bad line must not open a window.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine command_line = parse_command_line(arguments);
    if (command_line.action != CommandLine::Action::run) {
        std::fprintf(command_line.action == CommandLine::Action::fail ? stderr : stdout, "%s\n",
                     qPrintable(command_line.message.trimmed()));
        return command_line.exit_code();
    }
    apply_port_devices(command_line);

    QApplication app(argc, argv);
    QIcon icon(QStringLiteral(":/icons/kestrune-48.png"));
    icon.addFile(QStringLiteral(":/icons/kestrune-256.png"));
    QApplication::setWindowIcon(icon);
    // Lets Wayland desktops match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRUNE_APP_ID));
    // The pulse-total label asks for a Chinese system font that Linux desktops
    // rarely have; send it to the CJK font that set-up installs.
    QFont::insertSubstitution(QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei"));
    Kestrune_v5_2 window(command_line.startup_port());
    window.show();
    return app.exec();
}
