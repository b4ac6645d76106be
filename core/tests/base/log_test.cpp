// The core's diagnostic log: the level that PELMORA_LOG names, the threshold and what a disabled
// level costs, the form of a line, what a line does with text from outside, the URL and fault
// texts made fit for the log, and lines written from several threads at once.

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/captured_log.h"

namespace pelmora {
namespace {

using log::Level;
using test::CapturedLog;

TEST(LogLevel, NamesFromTheEnvironmentValue) {
    struct Case {
        const char* value;  // null: the variable is not set
        Level expected;
    };
    const std::vector<Case> cases = {
        {nullptr, Level::Off},
        {"", Level::Off},
        {"off", Level::Off},
        {"error", Level::Error},
        {"warn", Level::Warn},
        {"info", Level::Info},
        {"debug", Level::Debug},
        {"DEBUG", Level::Debug},
        {"Trace", Level::Trace},
        {"junk", Level::Off},
        {"debug ", Level::Off},
        {" info", Level::Off},
        {"warning", Level::Off},
        {"4", Level::Off},
        {"debu", Level::Off},
        {"debug\n", Level::Off},
        {"d\xc3\xa9"
         "bug",
         Level::Off},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value ? std::string("\"") + c.value + "\"" : "unset";
        EXPECT_EQ(log::parse_level(c.value), c.expected) << shown;
        if (c.value) {
            ASSERT_EQ(setenv("PELMORA_LOG", c.value, 1), 0);
        } else {
            ASSERT_EQ(unsetenv("PELMORA_LOG"), 0);
        }
        EXPECT_EQ(log::level_from_environment(), c.expected) << shown;
    }
    ASSERT_EQ(unsetenv("PELMORA_LOG"), 0);
}

// The first use in a fresh process reads PELMORA_LOG: what it names is the threshold, a value
// that names no level leaves the log off with one notice, and nothing crashes.
TEST(LogLevelDeathTest, FirstUseReadsTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        const char* expected_stderr;  // a regular expression
    };
    const std::vector<Case> cases = {
        {nullptr, "^threshold off\n$"},
        {"", "^threshold off\n$"},
        {"DEBUG", "info  probe: written\nthreshold debug\n$"},
        {"warn", "^threshold warn\n$"},
        {"verbose", "^pelmora: PELMORA_LOG names no level .*\nthreshold off\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) {
                    setenv("PELMORA_LOG", c.value, 1);
                } else {
                    unsetenv("PELMORA_LOG");
                }
                PELMORA_LOG_INFO("probe", "written");
                std::fprintf(stderr, "threshold %s\n",
                             std::string(log::level_name(log::threshold())).c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(0), c.expected_stderr)
            << (c.value ? c.value : "unset");
    }
}

TEST(LogThreshold, WritesItsLevelAndTheMoreSevereOnesOnly) {
    CapturedLog captured(Level::Info);
    EXPECT_TRUE(log::enabled(Level::Error));
    EXPECT_TRUE(log::enabled(Level::Warn));
    EXPECT_TRUE(log::enabled(Level::Info));
    EXPECT_FALSE(log::enabled(Level::Debug));
    EXPECT_FALSE(log::enabled(Level::Trace));
    EXPECT_FALSE(log::enabled(Level::Off));

    // A disabled level does not even evaluate its message.
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return std::string("costly");
    };
    PELMORA_LOG_DEBUG("test", "never ", costly());
    PELMORA_LOG_TRACE("test", "never ", costly());
    EXPECT_EQ(evaluated, 0);
    PELMORA_LOG_WARN("test", "once ", costly());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(captured.lines().size(), 1u);

    log::set_threshold(Level::Off);
    PELMORA_LOG_ERROR("test", "not even errors ", costly());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(captured.lines().size(), 1u);
}

TEST(LogLine, TimeLevelAreaAndMessage) {
    CapturedLog captured(Level::Trace);
    PELMORA_LOG_WARN("signaling", "closed: code ", 4403, " \"", std::string("device removed"), "\" after ",
                     2.5, " s, retry ", true);
    PELMORA_LOG_TRACE("ice", "state ", uint8_t{7});
    const std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex time("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, time)) << line;
    EXPECT_EQ(lines[0].substr(25),
              "warn  signaling: closed: code 4403 \"device removed\" after 2.5 s, retry yes\n");
    EXPECT_EQ(lines[1].substr(25), "trace ice: state 7\n");
}

TEST(LogLine, TextFromOutsideStaysOnOneLine) {
    struct Case {
        std::string message;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"reason\nfake line", "reason\\x0afake line"},
        {"cr\rtab\tdel\x7f"
         "esc\x1b[31m",
         "cr\\x0dtab\\x09del\\x7f"
         "esc\\x1b[31m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},           // UTF-8 is kept
        {"bad \xc3 \xff \xed\xa0\x80", "bad \\xc3 \\xff \\xed\\xa0\\x80"},  // bytes that are not
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log::format_event(Level::Info, "area", c.message), "info  area: " + c.written) << c.written;
    }

    // A message of a megabyte becomes a line of about 2 KiB that says how much was left out.
    const std::string huge(1 << 20, 'x');
    const std::string line = log::format_event(Level::Warn, "relay", huge);
    EXPECT_LT(line.size(), 2200u);
    EXPECT_NE(line.find(" (" + std::to_string(huge.size() - 2048) + " more bytes)"), std::string::npos)
        << line;
}

TEST(LogText, UrlsLoseTheirUserPartQueryAndFragment) {
    struct Case {
        std::string url, logged;
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:4000/v1/relay?t=grant-token", "ws://127.0.0.1:4000/v1/relay"},
        {"wss://relay.example/v1/relay?x=1&t=grant-token#f", "wss://relay.example/v1/relay"},
        {"wss://user:secret@svc.example:443/v1/ws?device=abc", "wss://svc.example:443/v1/ws"},
        {"ws://svc.example?t=a@b", "ws://svc.example"},
        {"ws://svc.example/path@segment", "ws://svc.example/path@segment"},
        {"https://svc.example", "https://svc.example"},
        {"not a url?t=secret", "not a url"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(log::loggable_url(c.url), c.logged) << c.url;
}

TEST(LogText, FaultTextsLoseTheirQuotedValues) {
    struct Case {
        std::string fault, logged;
    };
    const std::vector<Case> cases = {
        {"invalid type: string \"s3cret\", expected u32 at line 1 column 9",
         "invalid type: string \"…\", expected u32 at line 1 column 9"},
        {"string \"a\\\"b\" and \"c\"", "string \"…\" and \"…\""},
        {"unterminated \"abc", "unterminated \"…"},
        {"unknown variant `offerx`, no quotes", "unknown variant `offerx`, no quotes"},
        {"\"\"", "\"…\""},
    };
    for (const Case& c : cases) EXPECT_EQ(log::without_quoted_values(c.fault), c.logged) << c.fault;
}

TEST(LogSink, LinesFromManyThreadsStayWhole) {
    CapturedLog captured(Level::Debug);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                PELMORA_LOG_DEBUG("thread", "writer ", t, " line ", i, " ", std::string(100, 'a' + t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    const std::regex whole("^\\S+ debug thread: writer ([0-7]) line [0-9]+ ([a-h])\\2{99}\n$");
    std::vector<int> per_thread(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        ASSERT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str())) << line;
        ++per_thread[std::stoi(match[1].str())];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines) << t;
}

}  // namespace
}  // namespace pelmora
