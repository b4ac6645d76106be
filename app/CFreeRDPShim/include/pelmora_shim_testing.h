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

/* Reports every input event a session hands to FreeRDP's input calls, in the order sent, on
 * the session thread: the queued word's kind (0 pointer, 1 extended pointer, 2 scancode,
 * 3 Unicode), flags, code (x, scancode or UTF-16 unit) and extra (y or the extended-key
 * flag), and whether FreeRDP accepted it (it returns FALSE when nothing was written). */
typedef struct pelmora_shim_testing_input_observer {
    void (*sent)(void* user_data, uint8_t kind, uint16_t flags, uint16_t code, uint16_t extra,
                 bool accepted);
    void* user_data;
} pelmora_shim_testing_input_observer;

/* Sessions created afterwards report to `observer`; NULL (the default) reports nothing.
 * `observer` must stay valid as long as those sessions exist. */
void pelmora_shim_testing_set_input_observer(const pelmora_shim_testing_input_observer* observer);

#ifdef __cplusplus
}
#endif

#endif
