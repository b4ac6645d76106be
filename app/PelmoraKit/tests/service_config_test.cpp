// Which account service the application talks to.

#include <QJsonArray>

#include <gtest/gtest.h>

#include "app_info.h"
#include "service_config.h"

namespace PelmoraKit::testing {
namespace {

// Starts from an empty environment, so a PELMORA_SERVICE set for the test process cannot leak in.
// With nullopt the variable is absent, which is a different case from an empty value.
QProcessEnvironment environmentWith(const std::optional<QString>& service) {
    QProcessEnvironment environment;
    environment.insert("HOME", "/home/someone");
    if (service) environment.insert("PELMORA_SERVICE", *service);
    return environment;
}

TEST(ServiceConfigTest, ProductionIsAnHttpsOriginWithoutTrailingSlash) {
    const QString production = ServiceConfig::production();
    EXPECT_TRUE(production.startsWith("https://")) << production.toStdString();
    EXPECT_FALSE(production.endsWith('/'));
    EXPECT_EQ(production.indexOf('/', 8), -1);
}

// The override is trimmed first, Unicode spaces included, and the compiled value takes over if
// nothing is left. Only then is a single trailing slash dropped: two slashes leave one, and "/"
// ends as an empty string instead of falling back.
TEST(ServiceConfigTest, ResolveTrimsFallsBackAndDropsOneSlash) {
    const QString compiled = "https://compiled.example";
    const struct {
        std::optional<QString> override;
        QString compiled;
        QString expected;
    } cases[] = {
        {std::nullopt, compiled, compiled},
        {"", compiled, compiled},
        {" \t\n\u00a0\u2003", compiled, compiled},
        {" \n https://other.example/ \r\n", compiled, "https://other.example"},
        {"https://other.example//", compiled, "https://other.example/"},
        {"https://other.example/v2/", compiled, "https://other.example/v2"},
        {"/", compiled, ""},
        {"not a url at all", compiled, "not a url at all"},
        {std::nullopt, "https://compiled.example/", "https://compiled.example"},
        {"", " https://padded.example ", " https://padded.example "},  // compiled is taken as it is
    };
    for (const auto& item : cases) {
        // The placeholder tells a missing override from an empty one in the failure trace.
        SCOPED_TRACE(item.override.value_or("<none>").toStdString());
        EXPECT_EQ(ServiceConfig::resolve(item.compiled, item.override), item.expected);
    }
}

// The source is chosen before any trimming. An empty environment value counts as unset and lets
// the info through, while "  \n" is chosen, trims to nothing and so ends at production.
TEST(ServiceConfigTest, EnvironmentThenApplicationInfoThenProduction) {
    const QString production = ServiceConfig::production();
    // The spaces and the slash show that an info value gets the same cleaning as an environment
    // value.
    const QJsonObject info{{"PelmoraService", " https://info.example/ "}};
    const struct {
        const char* name;
        std::optional<QString> environment;
        QJsonObject info;
        QString expected;
    } cases[] = {
        {"neither source", std::nullopt, {}, production},
        {"application info only", std::nullopt, info, "https://info.example"},
        {"empty environment value", "", info, "https://info.example"},
        {"environment over application info", "https://env.example/", info, "https://env.example"},
        {"blank environment value: production, not the info", "  \n", info, production},
        {"info value a number", std::nullopt, {{"PelmoraService", 42}}, production},
        {"info value a Boolean", std::nullopt, {{"PelmoraService", true}}, production},
        {"info value a list",
         std::nullopt,
         {{"PelmoraService", QJsonArray{"https://x.example"}}},
         production},
        {"info value null", std::nullopt, {{"PelmoraService", QJsonValue::Null}}, production},
        {"info value empty", std::nullopt, {{"PelmoraService", ""}}, production},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(ServiceConfig::current(environmentWith(item.environment), item.info), item.expected);
    }
}

TEST(ServiceConfigTest, CurrentReadsTheProcessEnvironmentOnEveryCall) {
    // Cleared first, so a value inherited from the shell cannot decide the first expectation.
    qunsetenv("PELMORA_SERVICE");
    // The application info holds what the build was configured with, if anything.
    const QString fromBuild = PELMORA_TEST_INFO_SERVICE;
    EXPECT_EQ(AppInfo::info().contains("PelmoraService"), !fromBuild.isEmpty());
    // An empty fromBuild resolves to production, so the same expectation serves builds with and
    // without a configured service.
    const QString withoutEnvironment = ServiceConfig::resolve(ServiceConfig::production(), fromBuild);
    EXPECT_EQ(ServiceConfig::current(), withoutEnvironment);
    qputenv("PELMORA_SERVICE", " http://127.0.0.1:8080/ ");
    EXPECT_EQ(ServiceConfig::current(), QString("http://127.0.0.1:8080"));
    // A second, different value would expose a result cached from the first call.
    qputenv("PELMORA_SERVICE", "http://127.0.0.1:9090");
    EXPECT_EQ(ServiceConfig::current(), QString("http://127.0.0.1:9090"));
    // Removing the variable checks the way back and keeps it from reaching later tests in this
    // process.
    qunsetenv("PELMORA_SERVICE");
    EXPECT_EQ(ServiceConfig::current(), withoutEnvironment);
}

TEST(AppInfoTest, TheBuildWritesTheVersionAndTheApplicationId) {
    EXPECT_EQ(AppInfo::version(), QString(PELMORA_TEST_PROJECT_VERSION));
    EXPECT_FALSE(AppInfo::applicationId().isEmpty());
}

}  // namespace
}  // namespace PelmoraKit::testing
