/*
 * Starts programs detached and checks that a shell so started finds none of the descriptors opened
 * here in its own /proc entry, and that a missing program is reported as a failure with the
 * system's reason.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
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
    // A high number catches a start that closes only a low range of descriptors. dup2() also
    // leaves the copy without close-on-exec, so nothing closes it by itself.
    const int highCopy = 900;
    QCOMPARE(::dup2(inherited, highCopy), highCopy);

    const QString report = dir.filePath(QStringLiteral("report"));
    QString error;
    QVERIFY2(InheritedDescriptors::startDetached(
                 QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("{ for fd in %1 %2; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done;"
                                 " echo done; } > report")
                      .arg(inherited)
                      .arg(highCopy)},
                 dir.path(), &error),
             qPrintable(error));
    ::close(inherited);
    ::close(highCopy);

    // A detached shell cannot be waited for, so its report is read again until it is complete. A
    // missing or still empty file just compares unequal; a leaked descriptor puts a line such as
    // "open 900" before "done" and the comparison times out.
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            QFile file(report);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }(),
        QByteArray("done\n"), 10000);
}

void TestInheritedDescriptors::detachedStartOfMissingProgramFails()
{
    QString error;
    QVERIFY(!InheritedDescriptors::startDetached(QStringLiteral("/nonexistent/morvane-game"), {}, QString(), &error));
    QVERIFY2(error.contains(QStringLiteral("No such file or directory")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestInheritedDescriptors)
#include "tst_inheriteddescriptors.moc"
