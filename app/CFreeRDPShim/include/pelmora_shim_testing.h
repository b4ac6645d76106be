#ifndef PELMORA_SHIM_TESTING_H
#define PELMORA_SHIM_TESTING_H
/* Seams for the bridge's own tests and benchmarks; the application does not use them. */

#include "pelmora_shim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rdp_context;

/* The session's FreeRDP client context (its settings, instance and hooks). */
struct rdp_context* pelmora_shim_testing_context(pelmora_session* session);

/* The sound back end that sessions created afterwards pass to "rdpsnd" as "sys:<name>";
 * NULL (the default) lets FreeRDP pick the first that works. `name` must stay valid. */
void pelmora_shim_testing_set_sound_backend(const char* name);

#ifdef __cplusplus
}
#endif

#endif
