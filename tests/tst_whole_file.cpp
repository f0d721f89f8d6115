#include "input_file.h"
#include "whole_file.h"

#include <QFileInfo>
#include <QtTest>

#include <thread>

#ifdef Q_OS_UNIX
#include "small_filesystem.h"

#include <csignal>

#include <sys/stat.h>
#endif

// The one writer and the one bounded reader of files the tool handles whole,
// on real files, FIFOs, devices and a filesystem that fills; on Windows
// those that Windows has, and a target that cannot be replaced.
class TestWholeFile : public QObject
{
    Q_OBJECT
private:
    static QByteArray content(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }
    static bool put(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    // What else the folder holds than `keep`: a temporary file left behind.
    static QStringList others(const QString &folder, const QStringList &keep)
    {
        QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : keep)
            left.removeAll(name);
        return left;
    }

private slots:
    // The endless writer learns that the reader gave up from EPIPE, as the
    // tool's own writers do.
    void initTestCase()
    {
#ifdef Q_OS_UNIX
        std::signal(SIGPIPE, SIG_IGN);
#endif
    }

    // Every kind of target, and what becomes of what was there.
    void write_targets_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("refusal"); // empty: written
        QTest::newRow("regular file: replaced") << "regular" << "";
        QTest::newRow("missing: created") << "missing" << "";
        QTest::newRow("FIFO: refused, left a FIFO") << "fifo" << "target is a FIFO, not a file";
        QTest::newRow("character device: refused") << "device" << "target is a device, not a file";
        QTest::newRow("folder: refused") << "folder" << "target is a folder, not a file";
        QTest::newRow("read-only folder: old file kept")
            << "read-only" << "cannot write %1: Read-only file system; the file there is as it was";
        QTest::newRow("full filesystem: old file kept")
            << "full" << "cannot write %1: No space left on device; the file there is as it was";
        // The system's reason in the middle is worded by the system.
        QTest::newRow("open without sharing its deletion (Windows): old file kept")
            << "held open" << "cannot write %1: *; the file there is as it was";
    }
    void write_targets()
    {
        QFETCH(QString, target);
        QFETCH(QString, refusal);
        const QByteArray old_bytes = QByteArray("the old backup\n").repeated(50);
        const QByteArray new_bytes = QByteArray("the new backup\n").repeated(60);
        QTemporaryDir dir;
        QString folder = dir.path();
#ifdef Q_OS_UNIX
        if (target == "held open")
            QSKIP("Windows only: POSIX replaces a file that is open");
        SmallFilesystem small;
        if (target == "read-only" || target == "full") {
            if (!small.mounted)
                QSKIP(qPrintable(small.why_not));
            folder = small.path;
        }
#else
        if (target == "fifo" || target == "device" || target == "read-only" || target == "full")
            QSKIP("POSIX only");
#endif
        const QString path = QDir(folder).filePath("target");
        if (target == "regular" || target == "read-only" || target == "full" || target == "held open")
            QVERIFY(put(path, old_bytes));
        if (target == "folder")
            QVERIFY(QDir(folder).mkdir("target"));
#ifdef Q_OS_UNIX
        if (target == "fifo")
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
        if (target == "device")
            QVERIFY(QFile::link("/dev/null", path));
        if (target == "read-only")
            QVERIFY(small.make_read_only());
        if (target == "full")
            QVERIFY(small.fill());
#endif
        // As an editor or a viewer may hold it: readers and writers let in,
        // but not its deletion, which a rename over it is.
        QFile holder(path);
        if (target == "held open")
            QVERIFY(holder.open(QIODevice::ReadOnly));
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        const QString error = write_whole_file(path, new_bytes);
        holder.close();
        QCOMPARE(others(folder, before + QStringList{"target"}), QStringList());
        if (refusal.isEmpty()) {
            QCOMPARE(error, QString());
            QCOMPARE(content(path), new_bytes);
            return;
        }
        if (refusal.contains('*')) {
            const QStringList ends = refusal.arg(path).split('*');
            QVERIFY2(error.startsWith(ends.first()) && error.endsWith(ends.last())
                         && error.size() > ends.first().size() + ends.last().size(),
                     qPrintable(error));
        } else {
            QCOMPARE(error, refusal.contains("%1") ? refusal.arg(path) : refusal.replace("target", path));
        }
        const QFileInfo info(path);
        if (target == "fifo") {
#ifdef Q_OS_UNIX
            struct stat st {};
            QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
#endif
        } else if (target == "device") {
            QVERIFY(info.isSymLink() && info.symLinkTarget() == "/dev/null");
        } else if (target == "folder") {
            QVERIFY(info.isDir());
        } else {
            QCOMPARE(content(path), old_bytes);
        }
    }

    // As an editor keeps them: the old file's permissions, and a link that
    // stays a link to the file it named.
    void replaced_file_keeps_its_mode_and_link()
    {
#ifndef Q_OS_UNIX
        QSKIP("POSIX only: modes and symbolic links");
#else
        QTemporaryDir dir;
        const QString file = dir.filePath("drive.ini"), link = dir.filePath("latest.ini");
        QVERIFY(put(file, "old"));
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        QVERIFY(QFile::link(file, link));
        QCOMPARE(write_whole_file(link, "new"), QString());
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(content(file), QByteArray("new"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(file).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(others(dir.path(), {"drive.ini", "latest.ini"}), QStringList());
#endif
    }

    void read_limits_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("refusal"); // empty: read whole
        QTest::newRow("at the limit") << "limit" << "";
        QTest::newRow("a byte more") << "limit+1" << "source holds more than 1024 bytes, too many for a test file";
        QTest::newRow("a link to /dev/zero") << "zero" << "source is a device, not a file";
        QTest::newRow("a folder") << "folder" << "source is a folder, not a file";
        QTest::newRow("a FIFO that delivers and closes") << "fifo" << "";
        QTest::newRow("a FIFO nobody writes to")
            << "silent fifo" << "nothing came from source for 3 s";
        QTest::newRow("a FIFO whose writer stops") << "stalled fifo" << "nothing came from source for 3 s";
        QTest::newRow("a FIFO that never ends") << "endless fifo"
                                                << "source holds more than 1024 bytes, too many for a test file";
    }
    void read_limits()
    {
        QFETCH(QString, source);
        QFETCH(QString, refusal);
        constexpr qint64 limit = 1024;
        const QByteArray whole(limit, 'p');
        QTemporaryDir dir;
        const QString path = dir.filePath("source");
#ifndef Q_OS_UNIX
        if (source == "zero" || source.contains("fifo"))
            QSKIP("POSIX only");
#endif
        std::thread writer;
        if (source == "limit")
            QVERIFY(put(path, whole));
        if (source == "limit+1")
            QVERIFY(put(path, whole + "q"));
        if (source == "folder")
            QVERIFY(QDir(dir.path()).mkdir("source"));
#ifdef Q_OS_UNIX
        if (source == "zero")
            QVERIFY(QFile::link("/dev/zero", path));
        if (source.contains("fifo")) {
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
            if (source != "silent fifo")
                writer = std::thread([path, source, &whole] {
                    QFile out(path);
                    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                        return;
                    out.write(whole.left(300));
                    if (source == "stalled fifo")
                        std::this_thread::sleep_for(std::chrono::milliseconds(InputFile::silence_ms + 1000));
                    else if (source == "endless fifo")
                        while (out.write(whole) > 0) {
                        }
                    else
                        out.write(whole.mid(300));
                });
        }
#endif
        // A read without end would hang here until the test's own time limit.
        const WholeFile read = read_whole_file(path, limit, "a test file");
        if (writer.joinable())
            writer.join();
        if (refusal.isEmpty()) {
            QVERIFY2(read.bytes, qPrintable(read.error));
            QCOMPARE(*read.bytes, whole);
            return;
        }
        QVERIFY(!read.bytes);
        QCOMPARE(read.error, QString(refusal).replace("source", path));
    }
};

QTEST_MAIN(TestWholeFile)
#include "tst_whole_file.moc"
