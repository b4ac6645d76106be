/*
 * Turns requested scale, quality and size into values for FreeRDP's settings and display control
 * channel, and premultiplies pointer pixels; the functions keep no state between calls.
 */
#include "shim_rules.h"

#include <freerdp/settings_types.h>

#include "pelmora_shim.h"

enum { REQUEST_SIDE_MIN = 200, REQUEST_SIDE_MAX = 8192 };

bool shim_scale_in_range(uint32_t scale_percent)
{
    return scale_percent >= 100 && scale_percent <= 500;
}

uint32_t shim_device_scale(uint32_t scale_percent)
{
    if (scale_percent < 140)
        return 100;
    if (scale_percent < 180)
        return 140;
    return 180;
}

uint32_t shim_connection_type(int32_t quality)
{
    switch (quality) {
    case PELMORA_QUALITY_BEST: return CONNECTION_TYPE_LAN;
    case PELMORA_QUALITY_LOW_BANDWIDTH: return CONNECTION_TYPE_MODEM;
    default: return CONNECTION_TYPE_AUTODETECT;
    }
}

bool shim_size_layout(uint32_t width, uint32_t height, uint32_t scale_percent,
                      DISPLAY_CONTROL_MONITOR_LAYOUT* layout)
{
    /* Width is rounded down to even before the upper check, so 8193 passes as 8192, while the
       lower check uses the raw width. */
    const uint32_t even_width = width & ~1u;
    if (height > REQUEST_SIDE_MAX || even_width > REQUEST_SIDE_MAX || width < REQUEST_SIDE_MIN ||
        height < REQUEST_SIDE_MIN)
        return false;
    /* A scale outside the range does not refuse the size; it falls back to 100. */
    const uint32_t scale = shim_scale_in_range(scale_percent) ? scale_percent : 100;
    *layout = (DISPLAY_CONTROL_MONITOR_LAYOUT){
        .Flags = DISPLAY_CONTROL_MONITOR_PRIMARY,
        .Left = 0,
        .Top = 0,
        .Width = even_width,
        .Height = height,
        .PhysicalWidth = 0,
        .PhysicalHeight = 0,
        .Orientation = 0,
        .DesktopScaleFactor = scale,
        .DeviceScaleFactor = shim_device_scale(scale),
    };
    return true;
}

void shim_premultiply_rgba(uint8_t* pixels, size_t pixel_count)
{
    for (size_t i = 0; i < pixel_count; i++) {
        uint8_t* p = pixels + i * 4;
        const unsigned alpha = p[3];
        /* The product is at most 65025, and the division rounds down: colour 200 at alpha 128
           gives 25600 / 255 = 100. Alpha itself stays unchanged. */
        p[0] = (uint8_t)(p[0] * alpha / 255u);
        p[1] = (uint8_t)(p[1] * alpha / 255u);
        p[2] = (uint8_t)(p[2] * alpha / 255u);
    }
}
