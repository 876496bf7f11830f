#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "TestFiles.h"

// A stand-in xdg-open, first on PATH while the recorder lives: each run records the arguments it
// was given and the descriptors it was started with. Those are listed by a child of a shell that
// the stand-in becomes, so neither the script's own file nor the listing's directory is among
// them. The recorder also listens on a loopback port through a socket opened as libtorrent opens
// its own, without close-on-exec: a start that hands our descriptors on shows it in the list.
class UrlRecorder final
{
public:
    struct Run
    {
        QStringList arguments;
        QStringList descriptors;
    };

    UrlRecorder()
    {
        const QString bin = m_folder.filePath(QStringLiteral("bin"));
        m_records = m_folder.filePath(QStringLiteral("runs"));
        QDir().mkpath(m_records);
        const QByteArray records = QFile::encodeName(m_records);
        const QByteArray script = "#!/bin/sh\n"
                                  "record='" + records + "'/run-$$\n"
                                  "printf '%s\\0' \"$@\" > \"$record.arguments\"\n"
                                  "exec /bin/sh -c 'ls /proc/$$/fd; mv \"$0.part\" \"$0.descriptors\"' \"$record\""
                                  " > \"$record.part\"\n";
        const QString stub = bin + QStringLiteral("/xdg-open");
        if (!writeTestFile(stub, script)
            || !QFile::setPermissions(stub, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            qFatal("cannot write %s", qPrintable(stub));
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ':' + m_path);

        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_socket, 1) != 0)
            qFatal("cannot listen on loopback");
    }

    ~UrlRecorder()
    {
        qputenv("PATH", m_path);
        ::close(m_socket);
    }

    UrlRecorder(const UrlRecorder &) = delete;
    UrlRecorder &operator=(const UrlRecorder &) = delete;

    // The runs that have finished recording, in no particular order.
    QList<Run> runs() const
    {
        QList<Run> done;
        const QDir folder(m_records);
        for (const QString &name : folder.entryList({QStringLiteral("*.descriptors")}, QDir::Files)) {
            const QString stem = folder.filePath(name.chopped(int(sizeof(".descriptors")) - 1));
            Run run;
            QByteArray arguments = readTestFile(stem + QStringLiteral(".arguments"));
            if (arguments.endsWith('\0'))
                arguments.chop(1);
            for (const QByteArray &argument : arguments.split('\0'))
                run.arguments << QString::fromUtf8(argument);
            run.descriptors = QString::fromLatin1(readTestFile(stem + QStringLiteral(".descriptors")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            done << run;
        }
        return done;
    }

    // Waits until that many runs have recorded.
    bool waitForRuns(int count, int timeoutMs = 20000) const
    {
        return QTest::qWaitFor([this, count] { return runs().size() >= count; }, timeoutMs);
    }

    // The addresses of the finished runs.
    QStringList opened() const
    {
        QStringList addresses;
        for (const Run &run : runs())
            addresses << run.arguments.join(QLatin1Char(' '));
        return addresses;
    }

    void clear() const
    {
        QDir folder(m_records);
        for (const QString &name : folder.entryList(QDir::Files))
            folder.remove(name);
    }

    static QStringList standardDescriptors() { return {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}; }

private:
    QTemporaryDir m_folder;
    QString m_records;
    QByteArray m_path;
    int m_socket = -1;
};
