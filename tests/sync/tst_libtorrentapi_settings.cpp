// The session's settings pack, built from the stored settings, and the texts it is built from.

#include <climits>

#include <libtorrent/alert.hpp>
#include <libtorrent/settings_pack.hpp>

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "sync/LibTorrentApi.h"

// Checks how stored texts become the port, the rate limit and the libtorrent settings pack of a
// session. The two text conversions are called directly, while the pack tests write to the
// settings file with store() and let SettingsModel read it back. No engine or session is started,
// so the checks concern the values in the pack and not their effect. The file keeps its values
// from row to row, so a pack test must first store each key its checks depend on.
class TestLibTorrentApiSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void portText_data();
    void portText();
    void rateLimitText_data();
    void rateLimitText();
    void settingsPack_data();
    void settingsPack();
    void loopbackOptionsSwitchOffLocalServices();

private:
    // Writes the texts as a hand-edited settings file would hold them.
    void store(const QString &key, const QVariant &value);

    QTemporaryDir m_home;
};

void TestLibTorrentApiSettings::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    // store() writes to this path, so without one the later tests could not set their input.
    QVERIFY(!SettingsModel::instance()->fileName().isEmpty());
}

void TestLibTorrentApiSettings::store(const QString &key, const QVariant &value)
{
    QSettings file(SettingsModel::instance()->fileName(), QSettings::IniFormat);
    file.setValue(key, value);
    file.sync();
}

void TestLibTorrentApiSettings::portText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("plain") << "6881" << 6881;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("second interface smuggled in") << "1,0.0.0.0:22" << 41000;
    QTest::newRow("not a number") << "abc" << 41000;
    QTest::newRow("zero") << "0" << 41000;
    QTest::newRow("negative") << "-5" << 41000;
    // One above 65535, the highest port 16 bits can hold; the two rows pin the limit from both
    // sides.
    QTest::newRow("too high") << "65536" << 41000;
    QTest::newRow("empty") << "" << 41000;
}

void TestLibTorrentApiSettings::portText()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(LibTorrentApi::portFromText(text), port);
}

void TestLibTorrentApiSettings::rateLimitText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bytes");
    // The text counts KiB and the result bytes: 100 * 1024 = 102400.
    QTest::newRow("100 KiB/s") << "100" << 102400;
    QTest::newRow("not a number") << "abc" << 0;
    QTest::newRow("negative") << "-1" << 0;
    // For libtorrent a rate limit of 0 means no limit, so the unusable texts above also end up
    // unlimited.
    QTest::newRow("zero") << "0" << 0;
    // 2097152 KiB/s times 1024 overflows 32 bits; it is as good as no limit.
    QTest::newRow("beyond 2 GiB/s") << "2097152" << INT_MAX;
    // Too wide for an int even before the multiplication, so it gives 0 like a text that is no
    // number, not INT_MAX like the row above.
    QTest::newRow("wider than 32 bits") << "99999999999" << 0;
}

void TestLibTorrentApiSettings::rateLimitText()
{
    QFETCH(QString, text);
    QFETCH(int, bytes);
    QCOMPARE(LibTorrentApi::rateLimitFromText(text), bytes);
}

void TestLibTorrentApiSettings::settingsPack_data()
{
    QTest::addColumn<bool>("mirror");
    QTest::addColumn<bool>("portEnabled");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("maxUpload");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("agent");
    QTest::addColumn<int>("upload");
    QTest::addColumn<int>("connections");

    // Read from an empty pack, so the desktop rows expect exactly what an untouched option gives,
    // whatever that is in the libtorrent in use.
    const int defaultConnections = lt::settings_pack().get_int(lt::settings_pack::connections_limit);
    // With the port switched off the stored 6881 is ignored and 41000 is used.
    QTest::newRow("desktop, port off") << false << false << "6881" << "" << "0.0.0.0:41000"
                                       << "Morvane/v0.49" << 0 << defaultConnections;
    QTest::newRow("desktop, port on") << false << true << "6881" << "100" << "0.0.0.0:6881"
                                      << "Morvane/v0.49" << 102400 << defaultConnections;
    // Both texts are unusable: the port falls back to 41000 and the upload limit to 0.
    QTest::newRow("hand-edited port") << false << true << "1,0.0.0.0:22" << "abc" << "0.0.0.0:41000"
                                      << "Morvane/v0.49" << 0 << defaultConnections;
    QTest::newRow("mirror") << true << true << "41001" << "" << "0.0.0.0:41001" << "Morvane_Mirror/v0.49" << 0
                            << 1000;
}

void TestLibTorrentApiSettings::settingsPack()
{
    QFETCH(bool, mirror);
    QFETCH(bool, portEnabled);
    QFETCH(QString, port);
    QFETCH(QString, maxUpload);
    QFETCH(QString, listen);
    QFETCH(QString, agent);
    QFETCH(int, upload);
    QFETCH(int, connections);
    // All three keys are written in every row, since the file still holds those of the row before.
    store("port", port);
    store("portEnabled", portEnabled);
    store("maxUpload", maxUpload);
    // Shows that the model sees the text just stored; otherwise the checks below would test old
    // values.
    QCOMPARE(SettingsModel::instance()->port(), port);

    const lt::settings_pack pack = LibTorrentApi::settingsPack(SessionOptions(), SettingsModel::instance(), mirror);
    QCOMPARE(QString::fromStdString(pack.get_str(lt::settings_pack::listen_interfaces)), listen);
    QCOMPARE(QString::fromStdString(pack.get_str(lt::settings_pack::user_agent)), agent);
    QCOMPARE(pack.get_int(lt::settings_pack::upload_rate_limit), upload);
    QCOMPARE(pack.get_int(lt::settings_pack::connections_limit), connections);
    // Tells an unset limit from a limit of 0: an empty text leaves the option out of the pack,
    // while "abc" puts a 0 into it.
    QCOMPARE(pack.has_val(lt::settings_pack::upload_rate_limit), !maxUpload.isEmpty());
    // Checked both ways: a mirror must use fastest_upload and a desktop must not.
    QCOMPARE(pack.get_int(lt::settings_pack::seed_choking_algorithm) == lt::settings_pack::fastest_upload, mirror);
    // Plain TCP only.
    QVERIFY(!pack.get_bool(lt::settings_pack::enable_incoming_utp));
    QVERIFY(!pack.get_bool(lt::settings_pack::enable_outgoing_utp));
    QCOMPARE(pack.get_int(lt::settings_pack::out_enc_policy), int(lt::settings_pack::pe_disabled));
    // The alerts the engine lives on: storage moves, removals, resume data, trackers, peers.
    const auto mask = lt::alert_category_t(static_cast<std::uint32_t>(pack.get_int(lt::settings_pack::alert_mask)));
    // libtorrent posts only alerts whose category is in the mask, so each one is tested by itself
    // and a single missing bit fails.
    for (const lt::alert_category_t category : {lt::alert_category::storage, lt::alert_category::status,
                                                lt::alert_category::error, lt::alert_category::tracker,
                                                lt::alert_category::peer, lt::alert_category::port_mapping})
        QVERIFY(mask & category);
    // The program leaves libtorrent's local services as they are.
    QVERIFY(!pack.has_val(lt::settings_pack::enable_dht));
    QVERIFY(!pack.has_val(lt::settings_pack::enable_lsd));
}

void TestLibTorrentApiSettings::loopbackOptionsSwitchOffLocalServices()
{
    // An enabled port of 6881 is stored on purpose: the loopback options must win over it.
    store("portEnabled", true);
    store("port", "6881");
    const lt::settings_pack pack =
        LibTorrentApi::settingsPack(SessionOptions::loopbackOnly(), SettingsModel::instance(), false);
    // Port 0 lets the system pick a free port, so sessions running side by side do not collide.
    QCOMPARE(QString::fromStdString(pack.get_str(lt::settings_pack::listen_interfaces)), "127.0.0.1:0");
    for (const int setting : {int(lt::settings_pack::enable_dht), int(lt::settings_pack::enable_lsd),
                              int(lt::settings_pack::enable_upnp), int(lt::settings_pack::enable_natpmp)}) {
        // The option must be in the pack and be false; if it were left out, the session would keep
        // libtorrent's own default.
        QVERIFY(pack.has_val(setting));
        QVERIFY(!pack.get_bool(setting));
    }
}

QTEST_MAIN(TestLibTorrentApiSettings)
#include "tst_libtorrentapi_settings.moc"
