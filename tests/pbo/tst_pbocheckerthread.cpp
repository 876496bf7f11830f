#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "PboTestGenerator.h"
#include "RecordingPrinter.h"
#include "TestFiles.h"
#include "pbo/PboChecker.h"

// What the checker thread leaves to OpenSSL once the checker is gone. These hooks must be in
// place before OpenSSL's first allocation and its first thread-local key, hence a test of its
// own, set up before main.
namespace {
std::atomic<pid_t> checkerThread{0};
std::atomic<bool> checkerDestroyed{false};
std::atomic<int> lateFrees{0};

void *hookedMalloc(size_t size, const char *, int)
{
    return std::malloc(size);
}

void *hookedRealloc(void *memory, size_t size, const char *, int)
{
    return std::realloc(memory, size);
}

void hookedFree(void *memory, const char *, int)
{
    if (memory && checkerDestroyed.load() && gettid() == checkerThread.load())
        lateFrees.fetch_add(1);
    std::free(memory);
}

// Thread-local destructors run in the order of their keys. This key is made before OpenSSL's, so
// its destructor runs first and holds the exiting checker thread a moment: whatever OpenSSL state
// the thread still has is freed only then, well after the checker's destruction has returned.
pthread_key_t slowExitKey;

void slowExit(void *)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

const bool hooksInstalled = []() {
    pthread_key_create(&slowExitKey, slowExit);
    return CRYPTO_set_mem_functions(hookedMalloc, hookedRealloc, hookedFree) == 1;
}();
} // namespace

class TestPboCheckerThread : public QObject
{
    Q_OBJECT

private slots:
    void threadEndsItsOpenSslUseBeforeItEnds();
};

void TestPboCheckerThread::threadEndsItsOpenSslUseBeforeItEnds()
{
    if (!hooksInstalled)
        QSKIP("OpenSSL allocated memory before the hooks could be installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString mod = dir.filePath("@mod");
    const PboTestKey signer("b_new");
    PboTestArchive archive;
    archive.entries = {{"init.sqf", "hint 'init';"}, {"config.bin", "raP"}};
    QVERIFY(writeTestFile(mod + "/keys/b_new.bikey", signer.bikey()));
    QVERIFY(writeTestFile(mod + "/addons/a.pbo", archive.bytes()));
    QVERIFY(writeTestFile(mod + "/addons/a.pbo.b_new.bisign", archive.bisign(signer, 3)));

    auto lines = std::make_shared<RecordingPrinter::Lines>();
    lines->onHeader = []() {
        checkerThread = gettid();
        pthread_setspecific(slowExitKey, &slowExitKey);
    };
    auto checker = std::make_unique<PboChecker>();
    checker->setPrinter(std::make_unique<RecordingPrinter>(lines));
    std::optional<PboChecker::ModResult> result;
    QObject context;
    checker->checkModAsync(mod, &context, [&](bool ok, const QStringList &failed) {
        result = PboChecker::ModResult(ok, failed);
    });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(*result, PboChecker::ModResult(true, {}));

    checker.reset();
    checkerDestroyed = true;
    const QString task = QStringLiteral("/proc/self/task/%1").arg(checkerThread.load());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(task), 10000);
    QCOMPARE(lateFrees.load(), 0);
}

QTEST_GUILESS_MAIN(TestPboCheckerThread)
#include "tst_pbocheckerthread.moc"
