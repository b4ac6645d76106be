/*
 * Reduces the state recorded at the end of a session to one PELMORA_END_* code.
 * shim_end_last_error first corrects FreeRDP's last error, and shim_end_code then compares the
 * result, the server's error info and the bridge's flags with fixed tables. The first matching
 * test decides, so the order of the tests is part of the behaviour. Both functions only read the
 * state passed in and keep nothing between calls.
 */
#include "shim_end_code.h"

#include <freerdp/error.h>

#include "pelmora_shim.h"

static bool is_one_of(uint32_t value, const uint32_t* set, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        if (set[i] == value)
            return true;
    return false;
}

/* Works on true arrays only; on a pointer, such as the set parameter above, it would give a wrong
   count. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

uint32_t shim_end_last_error(const shim_end_state* state)
{
    if (state->credentials_declined && !state->stop_requested &&
        state->last_error == FREERDP_ERROR_CONNECT_CANCELLED)
        return FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS;
    return state->last_error;
}

int32_t shim_end_code(const shim_end_state* state)
{
    static const uint32_t logon_denied[] = {
        FREERDP_ERROR_INSUFFICIENT_PRIVILEGES,     FREERDP_ERROR_CONNECT_CLIENT_REVOKED,
        FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED,    FREERDP_ERROR_CONNECT_ACCESS_DENIED,
        FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION, FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT,
        FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED,     FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED,
    };
    static const uint32_t auth_failed[] = {
        FREERDP_ERROR_AUTHENTICATION_FAILED,
        FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED,
        FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED,
        FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE,
        FREERDP_ERROR_CONNECT_LOGON_FAILURE,
        FREERDP_ERROR_CONNECT_WRONG_PASSWORD,
        FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS,
    };
    static const uint32_t server_ended[] = {
        ERRINFO_RPC_INITIATED_DISCONNECT,
        ERRINFO_RPC_INITIATED_LOGOFF,
        ERRINFO_IDLE_TIMEOUT,
        ERRINFO_LOGON_TIMEOUT,
        ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION,
        ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER,
        ERRINFO_LOGOFF_BY_USER,
    };
    static const uint32_t unreachable[] = {
        FREERDP_ERROR_DNS_NAME_NOT_FOUND,
        FREERDP_ERROR_CONNECT_FAILED,
        FREERDP_ERROR_TLS_CONNECT_FAILED,
        FREERDP_ERROR_CONNECT_TRANSPORT_FAILED,
    };

    /* The corrected error is used, not the raw one. A declined prompt recorded as a cancel becomes
       missing credentials, matches auth_failed and gives PELMORA_END_AUTH_FAILED; with a stop
       requested it stays a cancel and gives PELMORA_END_CANCELLED. */
    const uint32_t last_error = shim_end_last_error(state);
    if (is_one_of(last_error, logon_denied, COUNT(logon_denied)))
        return PELMORA_END_LOGON_DENIED;
    if (is_one_of(last_error, auth_failed, COUNT(auth_failed)))
        return PELMORA_END_AUTH_FAILED;
    if (last_error == FREERDP_ERROR_SERVER_DENIED_CONNECTION)
        return PELMORA_END_LOGON_DENIED;
    /* A stop asked of the bridge always ends as cancelled, whatever FreeRDP recorded
     * before it (a network error from a failure that was later recovered, for one). */
    if (state->stop_requested ||
        (state->abort_set && last_error == FREERDP_ERROR_CONNECT_CANCELLED))
        return PELMORA_END_CANCELLED;
    /* The server's reason has to be tested before the connected flag: after a user's logoff,
       connected is still true, and the session would otherwise be reported as a lost network. */
    if (is_one_of(state->error_info, server_ended, COUNT(server_ended)))
        return PELMORA_END_SERVER_ENDED;
    if (state->error_info == ERRINFO_SERVER_INSUFFICIENT_PRIVILEGES)
        return PELMORA_END_LOGON_DENIED;
    /* Once a connection has succeeded, an end that no test above explains counts as a lost
       network, whatever the last error is. */
    if (state->connected)
        return PELMORA_END_NETWORK_LOST;
    /* Reached only when no connection ever succeeded; errors outside the table fall through to
       PELMORA_END_OTHER. */
    if (is_one_of(last_error, unreachable, COUNT(unreachable)))
        return PELMORA_END_NETWORK_LOST;
    return PELMORA_END_OTHER;
}
