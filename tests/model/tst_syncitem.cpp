/*
 * Checks the state a SyncItem holds by itself: the size text, which statuses count as active, the
 * values of a new item, and reading the status from another thread. A minimal subclass makes the
 * abstract class constructible, and every test builds its own item. The data functions supply rows
 * to the test of the same name, while the thread test shares one item between a writer and a
 * reader.
 */
#include <QtTest>

#include <QThread>

#include "model/SyncItem.h"
#include "model/SyncStatus.h"

namespace {

// The overrides are stubs that no test looks at. The using declaration in the public section makes
// setStatus callable from the tests.
class PlainItem final : public SyncItem
{
public:
    using SyncItem::SyncItem;
    using SyncItem::setStatus;
    bool optional() const override { return false; }
    bool ticked() const override { return false; }
    void checkboxClicked() override {}
    void check() override {}
    QString progressText() override { return {}; }
    void processCompletion() override {}
};

} // namespace

class TestSyncItem : public QObject
{
    Q_OBJECT

private slots:
    void sizeText_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        const qint64 gb = qint64(1) << 30;
        // Zero means the size is unknown and gives a placeholder, not "0.00 B".
        QTest::newRow("unknown") << qint64(0) << "??.?? MB";
        QTest::newRow("one byte") << qint64(1) << "1.00 B";
        // A unit is left only above 1024, not at it: 1025 / 1024 is 1.0009 and prints as "1.00
        // kB".
        QTest::newRow("1024 stays in B") << qint64(1024) << "1024.00 B";
        QTest::newRow("1025") << qint64(1025) << "1.00 kB";
        QTest::newRow("1536") << qint64(1536) << "1.50 kB";
        QTest::newRow("1 MiB stays in kB") << qint64(1048576) << "1024.00 kB";
        QTest::newRow("1 MiB + 1") << qint64(1048577) << "1.00 MB";
        // GB is the largest unit, so bigger sizes just get a longer number.
        QTest::newRow("past 1024 GB") << qint64(1024 * gb + 1) << "1024.00 GB";
        QTest::newRow("5 TiB in GB") << qint64(5 * 1024 * gb) << "5120.00 GB";
        QTest::newRow("negative") << qint64(-1) << "-1.00 B";
    }
    void sizeText()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        PlainItem item(QStringLiteral("@mod"));
        item.setFileSize(bytes);
        QCOMPARE(item.sizeText(), text);
    }

    void activeStates_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("active");
        for (const QString &s : {SyncStatus::CHECKING, SyncStatus::CHECKING_PATCHES,
                                 SyncStatus::DOWNLOADING, SyncStatus::DOWNLOADING_PATCHES,
                                 SyncStatus::MOVING_FILES, SyncStatus::NO_PEERS,
                                 SyncStatus::PATCHING, SyncStatus::QUEUED, SyncStatus::READY})
            QTest::newRow(qPrintable(s)) << s << true;
        // Matching is exact in case. The explicit QString gives the concatenation the same type as
        // the other list elements.
        for (const QString &s :
             {SyncStatus::NO_SYNC_CONNECTION, SyncStatus::STARTING, SyncStatus::INACTIVE,
              SyncStatus::WAITING, SyncStatus::PAUSED, SyncStatus::EXTRACTING_PATCH,
              SyncStatus::ERRORED, QString(SyncStatus::ERRORED + QStringLiteral("disk full")),
              SyncStatus::REPOSITORY_ERROR, QStringLiteral("ready"), QStringLiteral("READY")})
            QTest::newRow(qPrintable(s)) << s << false;
    }
    void activeStates()
    {
        QFETCH(QString, status);
        QFETCH(bool, active);
        PlainItem item(QStringLiteral("@mod"));
        item.setStatus(status);
        QCOMPARE(item.isActiveState(), active);
        QCOMPARE(item.status(), status);
    }

    void freshItem()
    {
        PlainItem item(QStringLiteral("@ace"));
        QCOMPARE(item.name(), QStringLiteral("@ace"));
        QCOMPARE(item.status(), SyncStatus::NO_SYNC_CONNECTION);
        QCOMPARE(item.fileSize(), qint64(0));
        QVERIFY(qobject_cast<ISyncItem *>(&item) != nullptr);
    }

    // A reader on another thread sees a whole old or a whole new text, never a torn one.
    void concurrentStatus()
    {
        PlainItem item(QStringLiteral("@mod"));
        const QString a = QString(200, QLatin1Char('a'));
        const QString b = QString(300, QLatin1Char('b'));
        // Set before the reader starts; otherwise the reader would see the initial status and
        // count it as torn.
        item.setStatus(a);
        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        QThread *reader = QThread::create([&] {
            while (!stop.load()) {
                const QString s = item.status();
                if (s != a && s != b)
                    ++torn;
            }
        });
        reader->start();
        // Begins with b because a is already set, so every call changes the text. The different
        // lengths expose a mix of old size and new characters.
        for (int i = 0; i < 20000; ++i)
            item.setStatus(i % 2 ? a : b);
        // The reader loops until this flag is set, so it must come before the wait, and the thread
        // is deleted only after it has ended.
        stop = true;
        reader->wait();
        delete reader;
        QCOMPARE(torn.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncItem)
#include "tst_syncitem.moc"
