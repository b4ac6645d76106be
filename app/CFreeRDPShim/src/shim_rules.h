#ifndef PELMORA_SHIM_RULES_H
#define PELMORA_SHIM_RULES_H
/* Small pure rules of the bridge: scale factors, connection type, size requests, pointer
 * pixels and the reconnect budget. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <freerdp/channels/disp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The desktop scale is used only within 100..500 percent. */
bool shim_scale_in_range(uint32_t scale_percent);

/* The device scale FreeRDP expects for a desktop scale: 100, 140 or 180. */
uint32_t shim_device_scale(uint32_t scale_percent);

/* FreeRDP connection type for a quality choice: LAN for best, modem for low bandwidth,
 * auto-detect for everything else. */
uint32_t shim_connection_type(int32_t quality);

/* The one-monitor layout asking for width x height at a scale; false when the size is
 * refused (either side below 200, height above 8192, even width above 8192). */
bool shim_size_layout(uint32_t width, uint32_t height, uint32_t scale_percent,
                      DISPLAY_CONTROL_MONITOR_LAYOUT* layout);

/* Premultiplies RGBA pixels in place: each colour becomes floor(colour * alpha / 255). */
void shim_premultiply_rgba(uint8_t* pixels, size_t pixel_count);

/* Automatic reconnections allowed over a session's whole life (FreeRDP makes up to its
 * retry count of attempts for each): a link that keeps failing ends the session. */
#define SHIM_RECONNECTS_MAX 10u

#ifdef __cplusplus
}
#endif

#endif
