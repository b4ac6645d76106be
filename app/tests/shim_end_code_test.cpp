// The end code a session reports, from FreeRDP's last error, the server's error info, whether
// it ever connected and whether a stop was asked for.

#include <gtest/gtest.h>

#include "pelmora_shim.h"
#include "shim_end_code.h"

namespace {

// One row of the end-code table. Rows are filled by position, so the three neighbouring bools must
// keep this order: swapping two of them still compiles and silently tests another state.
struct Case {
    const char* name;
    uint32_t last_error;
    uint32_t error_info;
    // Decides the end when there is no error at all: true gives PELMORA_END_NETWORK_LOST, false
    // gives PELMORA_END_OTHER.
    bool connected;
    // Ranks below a credential failure but above error info and transport errors: 0x20014 with a
    // stop stays PELMORA_END_AUTH_FAILED, while error info 12 with a stop becomes
    // PELMORA_END_CANCELLED.
    bool stop_requested;
    // Separates the two 0x2000B rows that have no stop: with the abort set the end is
    // PELMORA_END_CANCELLED, without it PELMORA_END_OTHER.
    bool abort_set;
    int32_t expected;
};

// Error values as FreeRDP numbers them: connect errors 0x2xxxx, error-info errors 0x1xxxx.
const Case kCases[] = {
    {"insufficient privileges", 0x2000A, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"client revoked", 0x20010, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"account disabled", 0x20012, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"access denied", 0x20016, 0, true, false, false, PELMORA_END_LOGON_DENIED},
    {"account restriction", 0x20017, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"account locked out", 0x20018, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"account expired", 0x20019, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"logon type not granted", 0x2001A, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"authentication failed", 0x20009, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"password expired", 0x2000E, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"password certainly expired", 0x2000F, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"password must change", 0x20013, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"logon failure", 0x20014, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"wrong password", 0x20015, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"missing credentials", 0x2001B, 0, false, false, false, PELMORA_END_AUTH_FAILED},
    {"auth failure wins over a stop", 0x20014, 0, false, true, true, PELMORA_END_AUTH_FAILED},
    {"server denied connection", 0x10007, 0, false, false, false, PELMORA_END_LOGON_DENIED},
    {"cancelled by the library's abort", 0x2000B, 0, false, false, true, PELMORA_END_CANCELLED},
    {"cancelled without abort state is other", 0x2000B, 0, false, false, false, PELMORA_END_OTHER},
    {"bridge stop before connect", 0, 0, false, true, false, PELMORA_END_CANCELLED},
    {"bridge stop after a recovered network error", 0x2000D, 0, true, true, false, PELMORA_END_CANCELLED},
    {"stop wins over a server logoff", 0, 12, true, true, true, PELMORA_END_CANCELLED},
    {"rpc disconnect", 0, 1, true, false, false, PELMORA_END_SERVER_ENDED},
    {"rpc logoff", 0, 2, true, false, false, PELMORA_END_SERVER_ENDED},
    {"idle timeout", 0, 3, true, false, false, PELMORA_END_SERVER_ENDED},
    {"logon timeout", 0, 4, false, false, false, PELMORA_END_SERVER_ENDED},
    {"other connection", 0, 5, true, false, false, PELMORA_END_SERVER_ENDED},
    {"disconnect by user", 0, 11, true, false, false, PELMORA_END_SERVER_ENDED},
    {"logoff by user", 0, 12, true, false, false, PELMORA_END_SERVER_ENDED},
    {"server insufficient privileges after connect", 0, 9, true, false, false, PELMORA_END_LOGON_DENIED},
    {"connected, lost, no error", 0, 0, true, false, false, PELMORA_END_NETWORK_LOST},
    {"connected, transport failed", 0x2000D, 0, true, false, false, PELMORA_END_NETWORK_LOST},
    {"dns name not found", 0x20005, 0, false, false, false, PELMORA_END_NETWORK_LOST},
    {"connect failed", 0x20006, 0, false, false, false, PELMORA_END_NETWORK_LOST},
    {"tls connect failed", 0x20008, 0, false, false, false, PELMORA_END_NETWORK_LOST},
    {"transport failed before connect", 0x2000D, 0, false, false, false, PELMORA_END_NETWORK_LOST},
    {"0x20007 before connect", 0x20007, 0, false, false, false, PELMORA_END_OTHER},
    {"never connected, no error", 0, 0, false, false, false, PELMORA_END_OTHER},
    {"unknown error info before connect", 0, 0x1000, false, false, false, PELMORA_END_OTHER},
};

// A declined credentials prompt reaches the end code as 0x2000B, the same value as a cancel. With
// credentials_declined set and no stop requested, shim_end_last_error turns it into 0x2001B, which
// the end code reports as an authentication failure; other errors pass through unchanged.
TEST(EndCode, DeclinedCredentialsAreAnAuthenticationFailure) {
    struct Declined {
        const char* name;
        uint32_t last_error;
        bool stop_requested;
        uint32_t reported;
        int32_t expected;
    };
    // The abort is set for each row, so without the declined flag the first one would end as
    // PELMORA_END_CANCELLED, as the abort row in kCases does.
    const Declined cases[] = {
        {"declined prompt recorded as a cancel", 0x2000B, false, 0x2001B, PELMORA_END_AUTH_FAILED},
        {"a real stop stays a stop", 0x2000B, true, 0x2000B, PELMORA_END_CANCELLED},
        {"another error stays", 0x20014, false, 0x20014, PELMORA_END_AUTH_FAILED},
        {"no error stays", 0, false, 0, PELMORA_END_OTHER},
    };
    for (const Declined& c : cases) {
        // Zeroing leaves error_info at 0 and connected false, which is why the row without an
        // error expects PELMORA_END_OTHER and not PELMORA_END_NETWORK_LOST.
        shim_end_state state{};
        state.last_error = c.last_error;
        state.stop_requested = c.stop_requested;
        state.abort_set = true;
        state.credentials_declined = true;
        EXPECT_EQ(shim_end_last_error(&state), c.reported) << c.name;
        EXPECT_EQ(shim_end_code(&state), c.expected) << c.name;
        // Clearing the flag on the same state shows that the rewrite hangs on it alone, and that
        // the two calls above left the stored last_error as it was.
        state.credentials_declined = false;
        EXPECT_EQ(shim_end_last_error(&state), c.last_error) << c.name;
    }
}

TEST(EndCode, FollowsTheTable) {
    for (const Case& c : kCases) {
        // Also filled by position. The closing false is for credentials_declined, which has no
        // column in the table because the test above covers it.
        const shim_end_state state = {c.last_error,     c.error_info, c.connected,
                                      c.stop_requested, c.abort_set,  false};
        EXPECT_EQ(shim_end_code(&state), c.expected) << c.name;
    }
}

}  // namespace
