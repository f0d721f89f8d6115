// A publishing tool in a process of its own, so that a test can kill it and
// see what the broker then says for it: publishes one answer of each drive
// listed (5 or 5,6) to the URL given and then waits to be killed.

#include "mqtt_publisher.h"
#include "register_decoder.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    PublishOptions options;
    QString error;
    if (args.size() != 3 || !parse_publish_target(args.at(1), &options.target, &error)) {
        std::fprintf(stderr, "usage: publish_helper mqtt://HOST:PORT/PREFIX ADDRESS %s\n", qPrintable(error));
        return 2;
    }
    options.every_s = 0;
    MqttPublisher publisher(options);
    Answer answer;
    answer.at = QDateTime::currentDateTime();
    answer.registers.assign(modbus::register_count, 0);
    modbus::decode_registers(answer.registers, answer.drive);
    QObject::connect(&publisher, &MqttPublisher::connectedChanged, [&](bool connected) {
        if (!connected)
            return;
        for (const QString &address : args.at(2).split(QLatin1Char(','))) {
            answer.address = address.toInt();
            publisher.publish(answer, QStringLiteral("running"), QString());
        }
    });
    QObject::connect(&publisher, &MqttPublisher::problem,
                     [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    if (!publisher.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(publisher.lastError()));
        return 1;
    }
    return app.exec();
}
