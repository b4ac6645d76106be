#ifndef PELMORA_SHIM_END_CODE_H
#define PELMORA_SHIM_END_CODE_H
/* Why a session ended, from what FreeRDP and the bridge know at the end (pure). */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct shim_end_state {
    uint32_t last_error;       /* freerdp_get_last_error */
    uint32_t error_info;       /* freerdp_error_info: the server's reason */
    bool connected;            /* post-connect succeeded at least once */
    bool stop_requested;       /* the bridge's own stop flag */
    bool abort_set;            /* freerdp_shall_disconnect_context */
    bool credentials_declined; /* FreeRDP asked for credentials and the bridge declined */
} shim_end_state;

/* The last error to report. FreeRDP records a declined credentials prompt as a cancel; the
 * bridge declines only when the settings lack a user or password, so unless a stop was
 * asked for that is a failure for want of credentials. */
uint32_t shim_end_last_error(const shim_end_state* state);

/* One of PELMORA_END_*, from shim_end_last_error and the rest of the state. */
int32_t shim_end_code(const shim_end_state* state);

#ifdef __cplusplus
}
#endif

#endif
