// The Control Center's settings in the registry: defaults, round trip, the default
// user's key, values of the wrong type.
#include "controlcenter/common/BarState.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "platform/registry/Registry.h"

#include <QCoreApplication>
#include <QTest>

#include <cstring>

using namespace cc;
namespace reg = platform::reg;

namespace {

// Checks that CCSettings survives the way into the registry and back, and which key Load() reads
// from. Both this comparison and the round trip walk the SettingNames table, where an entry stands
// either for a column width, with columnIndex at 0 or above, or for a plain member reached through
// a member pointer. An entry added to the table is therefore covered without a change here. Every
// test runs between init() and cleanup() on a registry of its own.
bool SameSettings(const CCSettings& a, const CCSettings& b) {
    for (const SettingName& entry : SettingNames) {
        const std::int32_t left = entry.columnIndex >= 0 ? a.columnWidth[entry.columnIndex] : a.*entry.field;
        const std::int32_t right = entry.columnIndex >= 0 ? b.columnWidth[entry.columnIndex] : b.*entry.field;
        if (left != right) return false;
    }
    return true;
}

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void missingKeyGivesTheDefaults();
    void writtenAndReadBack();
    void defaultUserKeyWhenTheUserHasNone();
    void valuesOfTheWrongTypeKeepTheirDefaults();
    void barStateRoundTrip();

private:
    QString m_home;
};

// QTest calls this before each test, so no test sees values written by another. PELORIN_USER_HIVE
// is removed so that a setting inherited from the caller's environment plays no part, and the
// hives are closed last so that the next access uses the new home.
void SettingsTest::init() {
    m_home = testing::NewHomeDir("cc-settings");
    QVERIFY(!m_home.isEmpty());
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    qunsetenv("PELORIN_USER_HIVE");
    QDir().mkpath(m_home + QStringLiteral("/registry"));
    reg::RegCloseHives();
}

void SettingsTest::cleanup() {
    // Closed before the directory is removed, so that no hive stays open on deleted files.
    reg::RegCloseHives();
    QDir(m_home).removeRecursively();
}

// Load() returns false when it finds neither key, and leaves the object as it was. The 5 is not a
// default, so it would be lost if Load() reset the fields first.
void SettingsTest::missingKeyGivesTheDefaults() {
    CCSettings settings;
    settings.columnWidth[2] = 5;   // Load must not touch what it does not read
    QVERIFY(!settings.Load());
    QCOMPARE(settings.top, DefaultPlacement);
    QCOMPARE(settings.width, DefaultPlacement);
    QCOMPARE(settings.showState, ShowNormal);
    QCOMPARE(settings.toolbarSize, 1);
    QCOMPARE(settings.statusbarVisible, 1);
    QCOMPARE(settings.animateWhenBusy, 1);
    QCOMPARE(settings.closeAccessLogBrowser, 1);
    QCOMPARE(settings.columnWidth[2], 5);
}

void SettingsTest::writtenAndReadBack() {
    CCSettings written;
    // Counts up so that each of the sixteen entries gets a different value, 100 to 115; two fields
    // swapped on the way would then differ. Values this far out of range for a flag or a show
    // state also have to come back unchanged.
    std::int32_t value = 100;
    for (const SettingName& entry : SettingNames) {
        (entry.columnIndex >= 0 ? written.columnWidth[entry.columnIndex] : written.*entry.field) = value++;
    }
    // Stored as an unsigned REG_DWORD, so this also shows that the sign is restored on reading.
    written.left = -20;   // a place left of the first screen is a real place
    QVERIFY(written.Save());

    CCSettings read;
    QVERIFY(read.Load());
    QVERIFY(SameSettings(read, written));

    // As an administrator sees them: sixteen REG_DWORD values under the user's key.
    reg::UniqueKey key;
    QCOMPARE(reg::RegOpenKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out()), platform::ERROR_SUCCESS);
    for (const SettingName& entry : SettingNames) {
        platform::DWORD type = 0;
        std::uint32_t stored = 0;
        // Goes in as the size of the buffer and comes back as the size of the value, so it is set
        // again for each entry.
        platform::DWORD size = sizeof stored;
        QCOMPARE(reg::RegQueryValueEx(key.get(), entry.name, &type, reinterpret_cast<platform::BYTE*>(&stored), &size),
                 platform::ERROR_SUCCESS);
        QCOMPARE(type, reg::REG_DWORD);
        QCOMPARE(size, platform::DWORD{4});
    }
}

void SettingsTest::defaultUserKeyWhenTheUserHasNone() {
    {
        reg::UniqueKey key;
        QCOMPARE(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, DefaultUserKeyPath, key.out(), nullptr), platform::ERROR_SUCCESS);
        // 0 means large buttons and differs from the default of 1, so finding it proves that the
        // value was read. The key holds nothing else, and showState keeps its default.
        const std::uint32_t large = 0;
        QCOMPARE(reg::RegSetValueEx(key.get(), "ToolbarSize", reg::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&large), 4),
                 platform::ERROR_SUCCESS);
    }
    CCSettings settings;
    QVERIFY(settings.Load());
    QCOMPARE(settings.toolbarSize, 0);
    QCOMPARE(settings.showState, ShowNormal);

    // Once the user has a key of their own, the default user's is no longer read.
    CCSettings mine;
    // The default user's key still says 0, so the 1 read back below can come only from the user's
    // own key.
    mine.toolbarSize = 1;
    QVERIFY(mine.Save());
    CCSettings again;
    QVERIFY(again.Load());
    QCOMPARE(again.toolbarSize, 1);
}

// The key exists, so Load() succeeds although two of its three values are unusable. A string and a
// two-byte binary value are passed over one by one, while the proper REG_DWORD beside them is
// still taken.
void SettingsTest::valuesOfTheWrongTypeKeepTheirDefaults() {
    reg::UniqueKey key;
    QCOMPARE(reg::RegCreateKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out(), nullptr), platform::ERROR_SUCCESS);
    const char text[] = "3";
    QCOMPARE(reg::RegSetValueEx(key.get(), "MF State", reg::REG_SZ, reinterpret_cast<const platform::BYTE*>(text), sizeof text),
             platform::ERROR_SUCCESS);
    // Were the type ignored, this 0 would switch the animation off; the expected 1 is the default.
    const std::uint16_t shortValue = 0;
    QCOMPARE(reg::RegSetValueEx(key.get(), "Animate When Busy", reg::REG_BINARY,
                                reinterpret_cast<const platform::BYTE*>(&shortValue), sizeof shortValue),
             platform::ERROR_SUCCESS);
    const std::uint32_t hidden = 0;
    QCOMPARE(reg::RegSetValueEx(key.get(), "Statusbar Visible", reg::REG_DWORD,
                                reinterpret_cast<const platform::BYTE*>(&hidden), sizeof hidden),
             platform::ERROR_SUCCESS);
    CCSettings settings;
    QVERIFY(settings.Load());
    QCOMPARE(settings.showState, ShowNormal);
    QCOMPARE(settings.animateWhenBusy, 1);
    QCOMPARE(settings.statusbarVisible, 0);
}

void SettingsTest::barStateRoundTrip() {
    QVERIFY(LoadBarState().isEmpty());
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end. The 11 bytes are 0, 1, the seven letters, 0xff and the literal's terminating
    // zero.
    const QByteArray state("\x00\x01toolbar\xff", 11);
    QVERIFY(SaveBarState(state));
    QCOMPARE(LoadBarState(), state);
}

// No widget is used here, so a QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
