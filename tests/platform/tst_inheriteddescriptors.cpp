#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/InheritedDescriptors.h"

// A program started detached, as the game is, outlives everything of ours; it must hold none of
// our descriptors either.
class TestInheritedDescriptors : public QObject
{
    Q_OBJECT

private slots:
    void detachedProgramHoldsNoDescriptor();
    void detachedStartOfMissingProgramFails();
};

void TestInheritedDescriptors::detachedProgramHoldsNoDescriptor()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int inherited = ::open("/dev/null", O_RDONLY);
    QVERIFY(inherited >= 0);
    const int highCopy = 900;
    QCOMPARE(::dup2(inherited, highCopy), highCopy);

    const QString report = dir.filePath(QStringLiteral("report"));
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"),
                          QStringLiteral("for fd in %1 %2; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done;"
                                         " echo done")
                              .arg(inherited)
                              .arg(highCopy)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(report);
    QVERIFY2(InheritedDescriptors::startDetached(process), qPrintable(process.errorString()));
    ::close(inherited);
    ::close(highCopy);

    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            QFile file(report);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }(),
        QByteArray("done\n"), 10000);
}

void TestInheritedDescriptors::detachedStartOfMissingProgramFails()
{
    QProcess process;
    process.setProgram(QStringLiteral("/nonexistent/morvane-game"));
    QVERIFY(!InheritedDescriptors::startDetached(process));
    QCOMPARE(process.error(), QProcess::FailedToStart);
}

QTEST_GUILESS_MAIN(TestInheritedDescriptors)
#include "tst_inheriteddescriptors.moc"
