// Session preferences on real INI files in a temporary directory, reopened from disk for every
// read: the defaults, what makes a stored value unreadable, the fallback from a device's
// override to the global value, round trips, and a save that would store an unreadable value.

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <memory>

#include "session_preferences.h"

namespace PelmoraKit {
namespace {

// Every member differs from its default, so a load that wrongly fell back, even for one member,
// compares unequal.
const char* kFull =
    R"({"cmdAsCtrl":false,"sendSystemShortcuts":true,"fitWindow":false,"retina":true,"quality":2,)"
    R"("audio":1,"clipboard":false,"touch":"direct","pointerSpeed":0.75})";

// The same value as kFull, member for member: quality 2 is lowBandwidth and audio 1 is remote. The
// two have to change together.
SessionPreferences fullValue() {
    SessionPreferences p;
    p.cmdAsCtrl = false;
    p.sendSystemShortcuts = true;
    p.fitWindow = false;
    p.retina = true;
    p.quality = pelmora::QualityPreset::lowBandwidth;
    p.audio = pelmora::AudioMode::remote;
    p.clipboard = false;
    p.touch = TouchMode::direct;
    p.pointerSpeed = 0.75;
    return p;
}

class Preferences : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // A fresh view of the file, as a new run of the application would have.
    std::unique_ptr<QSettings> settings() const {
        return std::make_unique<QSettings>(dir.filePath("pelmora.ini"), QSettings::IniFormat);
    }
    void store(const QString& key, const QVariant& value) const {
        auto s = settings();
        s->setValue(key, value);
        s->sync();
    }
    SessionPreferences load(const std::optional<QString>& deviceId = std::nullopt) const {
        // The temporary QSettings lives until the end of the full expression, so the reference
        // stays valid throughout the load.
        return SessionPreferences::load(*settings(), deviceId);
    }

    QTemporaryDir dir;
};

TEST_F(Preferences, NothingStoredGivesTheDefaults) {
    const SessionPreferences p = load();
    EXPECT_TRUE(p.cmdAsCtrl);
    EXPECT_FALSE(p.sendSystemShortcuts);
    EXPECT_TRUE(p.fitWindow);
    EXPECT_FALSE(p.retina);
    EXPECT_EQ(p.quality, pelmora::QualityPreset::automatic);
    EXPECT_EQ(p.audio, pelmora::AudioMode::local);
    EXPECT_TRUE(p.clipboard);
    EXPECT_EQ(p.touch, TouchMode::trackpad);
    EXPECT_EQ(p.pointerSpeed, 1.5);
    // With neither an override nor a global value, a device load ends at the defaults too.
    EXPECT_EQ(load("devicea"), SessionPreferences());
}

TEST_F(Preferences, AStoredValueIsReadWhole) {
    // The stored type matters: the same text as a QString counts as unreadable.
    store("sessionPreferences", QByteArray(kFull));
    EXPECT_EQ(load(), fullValue());
    // Member order does not matter and extra members are ignored.
    store(
        "sessionPreferences",
        QByteArray(
            R"({"pointerSpeed":0.75,"touch":"direct","clipboard":false,"audio":1,"quality":2,"retina":true,)"
            R"("fitWindow":false,"sendSystemShortcuts":true,"cmdAsCtrl":false,"later":{"x":1}})"));
    EXPECT_EQ(load(), fullValue());
}

// One stored value that load has to reject, with the name shown when it does not.
struct Unreadable {
    const char* what;
    QVariant value;
};

TEST_F(Preferences, UnreadableValuesFallBackToTheDefaults) {
    QByteArray missing(kFull);
    // The comma goes with the member, so the text is still valid JSON and only the absence is
    // tested.
    missing.replace(R"(,"pointerSpeed":0.75)", "");
    // Each call edits a new copy of kFull, so a case has one defect. If the searched text were not
    // found, the copy would stay readable and the check below would fail instead of passing
    // unnoticed.
    const auto with = [](const char* from, const char* to) { return QByteArray(kFull).replace(from, to); };
    const Unreadable cases[] = {
        {"a member missing", missing},
        {"quality 3", with(R"("quality":2)", R"("quality":3)")},
        {"quality -1", with(R"("quality":2)", R"("quality":-1)")},
        {"quality 1.5", with(R"("quality":2)", R"("quality":1.5)")},
        {"quality as text", with(R"("quality":2)", R"("quality":"2")")},
        {"audio 3", with(R"("audio":1)", R"("audio":3)")},
        {"touch mouse", with(R"("touch":"direct")", R"("touch":"mouse")")},
        {"touch Direct", with(R"("touch":"direct")", R"("touch":"Direct")")},
        {"a flag as a number", with(R"("retina":true)", R"("retina":1)")},
        {"clipboard null", with(R"("clipboard":false)", R"("clipboard":null)")},
        {"pointer speed as text", with(R"("pointerSpeed":0.75)", R"("pointerSpeed":"0.75")")},
        {"pointer speed null", with(R"("pointerSpeed":0.75)", R"("pointerSpeed":null)")},
        {"not JSON", QByteArray("{cmdAsCtrl:")},
        {"a JSON array", QByteArray("[1,2]")},
        {"empty", QByteArray()},
        {"the JSON as a string", QString::fromUtf8(kFull)},
        {"a number", 7},
    };
    for (const auto& c : cases) {
        store("sessionPreferences", c.value);
        // One bad member discards the whole value. Keeping the good ones would show here, since
        // kFull has no member equal to its default.
        EXPECT_EQ(load(), SessionPreferences()) << c.what;
    }
}

TEST_F(Preferences, AnUnreadableOverrideFallsBackToTheGlobalValue) {
    store("sessionPreferences", QByteArray(kFull));
    // Valid JSON, but with the other members missing. It is not merged over the global value:
    // cmdAsCtrl stays false, as in fullValue().
    store("sessionPreferences.devicea", QByteArray(R"({"cmdAsCtrl":true})"));
    EXPECT_EQ(load("devicea"), fullValue());
    EXPECT_EQ(load("deviceb"), fullValue());
}

TEST_F(Preferences, AnOverrideIsSavedBesideTheGlobalValueAndCleared) {
    // The temporary QSettings is destroyed at the end of this statement, which writes the change
    // out before the next read.
    fullValue().save(*settings());
    SessionPreferences mine;
    // Only speed and audio leave their defaults. The rest differ from the global value, so reading
    // back exactly this shows that an override replaces the global value as a whole.
    mine.pointerSpeed = 3.25;
    mine.audio = pelmora::AudioMode::off;
    {
        auto s = settings();
        mine.save(*s, QString("devicea"));
    }
    EXPECT_EQ(load(), fullValue());
    EXPECT_EQ(load("devicea"), mine);
    EXPECT_EQ(load("deviceb"), fullValue());
    // Checked after the trip through the INI file, because a value that came back as a string
    // could not be read.
    EXPECT_TRUE(settings()->value("sessionPreferences.devicea").typeId() == QMetaType::QByteArray);

    {
        auto s = settings();
        SessionPreferences::clearOverride(*s, "devicea");
    }
    // Clearing removes the key and does not store defaults under it, so the global value shows
    // through again.
    EXPECT_FALSE(settings()->contains("sessionPreferences.devicea"));
    EXPECT_EQ(load("devicea"), fullValue());
}

TEST_F(Preferences, EverySavedValueReadsBackEqual) {
    SessionPreferences values[] = {SessionPreferences(), fullValue(), fullValue()};
    // As a double this sum is 0.30000000000000004, not 0.3, so text with too few digits would read
    // back unequal.
    values[2].pointerSpeed = 0.1 + 0.2;  // no rounding on the way through the text
    values[2].quality = pelmora::QualityPreset::best;
    values[2].audio = pelmora::AudioMode::local;
    values[2].touch = TouchMode::trackpad;
    for (const auto& value : values) {
        {
            // The block ends the life of this QSettings, and with it any unwritten change, before
            // load opens the file.
            auto s = settings();
            value.save(*s);
        }
        EXPECT_EQ(load(), value);
    }
}

TEST_F(Preferences, ASpeedJsonCannotHoldWritesNothing) {
    // Saved first, so a failed save that overwrote or removed the old value would be noticed.
    fullValue().save(*settings());
    for (double speed : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        SessionPreferences broken;
        broken.pointerSpeed = speed;
        // JSON has no NaN or infinity, so encode gives no text and save has nothing to write.
        EXPECT_FALSE(broken.encode().has_value());
        {
            auto s = settings();
            broken.save(*s);
            // The two saves cover both outcomes: an existing key keeps its value, and an absent
            // key is not created.
            broken.save(*s, QString("devicea"));
        }
        // What was saved before stays readable.
        EXPECT_EQ(load(), fullValue()) << speed;
        EXPECT_FALSE(settings()->contains("sessionPreferences.devicea")) << speed;
    }
}

}  // namespace
}  // namespace PelmoraKit
