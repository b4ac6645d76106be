// Device rows and the card data derived from them: artwork by id hash, the main action and
// menu share entry by presence and modes, and the edition and device type keys.

#include <gtest/gtest.h>

#include <QSet>

#include "device_row.h"
#include "host_mode.h"
#include "pc_card.h"

namespace PelmoraKit {
namespace {

// Leaves the edition and the time last seen unset, which the equality test below builds on.
DeviceRow row(bool online, QList<HostMode> modes, bool isSelf = false) {
    return DeviceRow{.id = "dev",
                     .name = "PC",
                     .platform = "windows",
                     .online = online,
                     .modes = std::move(modes),
                     .publicKey = "key",
                     .isSelf = isSelf};
}

// The expected rows agree with reading the hash from its low end: three bits for the palette, then
// two each for x1, y1, x2 and y2. For "abc" the hash ends in 0x90B, binary 1001 0000 1011, which
// gives 011 = 3, 01 = 1, 00 = 0, 10 = 2 and 00 = 0. A change to the hash or to this order would
// give existing devices other artwork.
TEST(PcCard, ArtworkComesFromTheUtf8HashOfTheId) {
    struct Case {
        QString id;
        uint32_t hash;
        Artwork artwork;
    };
    const Case cases[] = {
        {"", 0x811C9DC5u, {.palette = 5, .x1 = 0, .y1 = 2, .x2 = 3, .y2 = 2}},
        {"abc", 0x1A47E90Bu, {.palette = 3, .x1 = 1, .y1 = 0, .x2 = 2, .y2 = 0}},
        // Two UTF-8 bytes, C3 A9; over the one UTF-16 unit 0xE9 the hash would be 0x6C0B6C44.
        {QString::fromUtf8("\xC3\xA9"), 0x1E9DE8C1u, {.palette = 1, .x1 = 0, .y1 = 2, .x2 = 1, .y2 = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(PcCard::idHash(c.id), c.hash);
        EXPECT_EQ(PcCard::artwork(c.id), c.artwork);
    }
    const Artwork abc = PcCard::artwork("abc");
    // The artwork holds indexes, not values: they are looked up in the palette and in the steps.
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(PcCard::palette[abc.palette], (PcCard::ColourPair{0x5B21B6, 0x8B5CF6}));
    EXPECT_DOUBLE_EQ(PcCard::steps[abc.x1], 0.38);
    EXPECT_DOUBLE_EQ(PcCard::steps[abc.y1], 0.15);
    EXPECT_DOUBLE_EQ(PcCard::steps[abc.x2], 0.62);
    EXPECT_EQ(PcCard::offline, (PcCard::ColourPair{0xD1D5DB, 0x9CA3AF}));
}

// Being offline overrides the modes. Online, a session is the main action wherever it is offered,
// whatever the order of the modes, and sharing then moves to the menu. If sharing is the only mode
// it is the main action itself, and the menu does not repeat it.
TEST(PcCard, MainActionAndShareEntryFollowPresenceAndModes) {
    using enum HostMode;
    struct Case {
        const char* what;
        DeviceRow row;
        CardAction primary;
        bool shareInMenu;
    };
    const Case cases[] = {
        {"offline with both modes", row(false, {session, share}), CardAction::none, false},
        {"online, share then session", row(true, {share, session}), CardAction::connect, true},
        {"online, session only", row(true, {session}), CardAction::connect, false},
        {"online, share only", row(true, {share}), CardAction::shareScreen, false},
        {"online, no modes", row(true, {}), CardAction::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PcCard::primary(c.row), c.primary);
        EXPECT_EQ(PcCard::offersShareInMenu(c.row), c.shareInMenu);
    }
}

TEST(PcCard, EditionAndDeviceTypeKeys) {
    // "Professional" counts only as the whole name, since "ProfessionalWorkstation" gets the
    // general Windows key, while "CoreSingleLanguage" shares the key of "Core". An absent edition
    // gets the general key as well.
    const std::pair<std::optional<QString>, const char*> editions[] = {
        {QString("Professional"), "Card_EditionPro"},
        {QString("ProfessionalWorkstation"), "Card_EditionWindows"},
        {QString("Core"), "Card_EditionHome"},
        {QString("CoreSingleLanguage"), "Card_EditionHome"},
        {QString("Enterprise"), "Card_EditionWindows"},
        {std::nullopt, "Card_EditionWindows"},
    };
    for (const auto& [edition, key] : editions) EXPECT_EQ(PcCard::editionKey(edition), QString(key));

    // Platform names are case-sensitive, and one that is not known counts as Windows: "MacOS" does
    // not give the Mac key.
    const std::pair<const char*, const char*> platforms[] = {
        {"macos", "Device_TypeMac"},     {"ios", "Device_TypeIos"},         {"android", "Device_TypeAndroid"},
        {"linux", "Device_TypeLinux"},   {"windows", "Device_TypeWindows"}, {"MacOS", "Device_TypeWindows"},
        {"Linux", "Device_TypeWindows"}, {"", "Device_TypeWindows"},
    };
    for (const auto& [platform, key] : platforms) {
        EXPECT_EQ(PcCard::deviceTypeKey(platform), QString(key)) << platform;
    }
}

TEST(DeviceRow, AHostOffersAModeAndIsNotThisDevice) {
    // Presence plays no part: an offline device that offers a mode is still a host.
    EXPECT_TRUE(row(false, {HostMode::share}).isHost());
    EXPECT_FALSE(row(true, {}).isHost());
    EXPECT_FALSE(row(true, {HostMode::session, HostMode::share}, /*isSelf=*/true).isHost());
}

TEST(DeviceRow, EqualityAndHashTakeEveryFieldWithModesInOrder) {
    const DeviceRow base = row(true, {HostMode::session, HostMode::share});
    DeviceRow swapped = base;
    swapped.modes = {HostMode::share, HostMode::session};
    DeviceRow seen = base;
    seen.lastSeenAt = 0;
    DeviceRow edition = base;
    // Sets the optional to a null string, which is a value and so differs from the edition that is
    // absent in the base row.
    edition.edition = QString();
    EXPECT_EQ(base, row(true, {HostMode::session, HostMode::share}));
    EXPECT_NE(base, swapped);
    EXPECT_NE(base, seen);  // a time of 0 is not an absent time
    EXPECT_NE(base, edition);
    // Five entries go in and the base row is there twice, so four remain if equal rows hash alike
    // and the variants stay distinct.
    const QSet<DeviceRow> set{base, swapped, seen, edition, base};
    EXPECT_EQ(set.size(), 4);
}

TEST(HostMode, TextForms) {
    EXPECT_EQ(hostModeText(HostMode::session), QString("session"));
    EXPECT_EQ(hostModeFromText(u"share"), HostMode::share);
    // The text form is case-sensitive, and a JSON value that is not a string gives no mode instead
    // of being converted.
    EXPECT_EQ(hostModeFromText(u"Session"), std::nullopt);
    EXPECT_EQ(hostModeFromJson(QJsonValue("session")), HostMode::session);
    EXPECT_EQ(hostModeFromJson(QJsonValue(1)), std::nullopt);
    EXPECT_EQ(toJson(HostMode::share), QJsonValue("share"));
    // Runs over the list of all modes, so a mode added there needs its core counterpart in both
    // directions.
    for (const HostMode mode : allHostModes) EXPECT_EQ(fromCoreMode(toCoreMode(mode)), mode);
}

}  // namespace
}  // namespace PelmoraKit
