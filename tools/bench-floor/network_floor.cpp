// Floor for the windowless benchmark over Modbus TCP: what a Qt program must
// at least spend per poll to ask a gateway for the drive's 26 registers and
// take its answer, with nothing decoded, paired, judged or kept. Qt's own
// event loop, as the tool's windowless runs use, a QTimer for the read cycle
// and a QTcpSocket. Each answer's registers are printed as mbpoll prints
// them, a line each, fully buffered, so that a benchmark counts the answers
// the same way. With --unbuffered the socket is opened unbuffered and read
// straight into a buffer of the program's own, as Qt allows, which spares
// Qt's read buffer and its size query at each answer.
//
//   kestrune-bench-network-floor [--unbuffered] HOST PORT [PERIOD_MS]     default 50 (20 Hz)

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int registers = 26;
constexpr int reply_bytes = 7 + 2 + 2 * registers;  // MBAP header, function, byte count, registers

} // namespace

int main(int argc, char **argv)
{
    const bool unbuffered = argc > 1 && std::strcmp(argv[1], "--unbuffered") == 0;
    char **args = argv + (unbuffered ? 1 : 0);
    const int count = argc - (unbuffered ? 1 : 0);
    const int port = count >= 3 ? std::atoi(args[2]) : 0;
    const int period_ms = count > 3 ? std::atoi(args[3]) : 50;
    if (count < 3 || port <= 0 || port > 65535 || period_ms <= 0) {
        std::fprintf(stderr, "usage: %s [--unbuffered] HOST PORT [PERIOD_MS]\n", argv[0]);
        return 2;
    }
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QTcpSocket socket;
    QIODevice::OpenMode mode = QIODevice::ReadWrite;
    if (unbuffered)
        mode |= QIODevice::Unbuffered;
    socket.connectToHost(QString::fromLocal8Bit(args[1]), quint16(port), mode);
    quint16 transaction = 0;
    QTimer cycle;
    cycle.setTimerType(Qt::PreciseTimer);
    cycle.setInterval(period_ms);
    QObject::connect(&cycle, &QTimer::timeout, [&] {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return;
        ++transaction;
        const char request[12] = {char(transaction >> 8), char(transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, 26};
        socket.write(request, sizeof request);
        socket.flush();
    });
    QByteArray held;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        if (unbuffered) {
            char chunk[4096];
            const qint64 n = socket.read(chunk, sizeof chunk);
            if (n < 0) {
                QCoreApplication::exit(1);
                return;
            }
            held.append(chunk, n);
        } else {
            held += socket.readAll();
        }
        for (; held.size() >= reply_bytes; held.remove(0, reply_bytes)) {
            const auto *r = reinterpret_cast<const unsigned char *>(held.constData()) + 9;
            for (int k = 0; k < registers; ++k)
                std::printf("[%d]: \t%d\n", k + 1, r[2 * k] << 8 | r[2 * k + 1]);
        }
    });
    cycle.start();
    return app.exec();
}
