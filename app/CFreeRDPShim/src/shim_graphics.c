/* Graphics: paint and resize reports out of FreeRDP's software frame buffer, pointer shapes
 * as premultiplied RGBA, and desktop-size requests through display control. */

#include <stdlib.h>

#include <freerdp/codec/color.h>
#include <freerdp/codecs.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>

#include "shim_context.h"
#include "shim_rules.h"

/* FreeRDP allocates this from the size given in shim_graphics_install and hands it back as
   rdpPointer*. The casts in the hooks rely on the base struct staying the first member. */
typedef struct shim_pointer {
    rdpPointer pointer;
    uint8_t* rgba; /* width * height * 4 bytes, premultiplied; NULL without an image */
} shim_pointer;

/* Its address, with a size of 0 x 0, tells the application to hide the pointer. */
static const uint8_t hidden_pointer_marker = 0;

/* Reports the frame buffer's size when it differs from the size last reported: one report
 * per size, whichever thread paints. */
void shim_graphics_report_size(shim_context* ctx)
{
    rdpGdi* gdi = ctx->common.context.gdi;
    /* Without a buffer, or at 0 x 0, there is nothing to show. This also keeps 0 x 0 free to mean
       "nothing reported yet" in last_width and last_height. */
    if (!gdi || !gdi->primary_buffer || (gdi->width == 0 && gdi->height == 0))
        return;
    const uint32_t width = (uint32_t)gdi->width;
    const uint32_t height = (uint32_t)gdi->height;
    EnterCriticalSection(&ctx->size_lock);
    /* For example, a first paint at 1920 x 1080 differs from the initial 0 x 0 and is reported;
       the next paint at that size is not. */
    if (width != ctx->last_width || height != ctx->last_height) {
        ctx->last_width = width;
        ctx->last_height = height;
        /* Runs with size_lock held, so reports from two threads cannot overlap or arrive out of
           order. A slow callback holds up the other thread's paint. */
        if (ctx->callbacks.on_resized)
            ctx->callbacks.on_resized(ctx->callbacks.user_data, gdi->primary_buffer, gdi->stride,
                                      width, height);
    }
    LeaveCriticalSection(&ctx->size_lock);
}

/* Resets to 0 x 0, a size that is not reported, so the next report goes out even if the frame
   buffer has kept its size. */
void shim_graphics_forget_size(shim_context* ctx)
{
    EnterCriticalSection(&ctx->size_lock);
    ctx->last_width = 0;
    ctx->last_height = 0;
    LeaveCriticalSection(&ctx->size_lock);
}

static BOOL shim_begin_paint(rdpContext* context)
{
    rdpGdi* gdi = context->gdi;
    /* Marks the invalid region as empty, so that at the end of the paint it covers only what was
       drawn since this point. */
    if (gdi && gdi->primary && gdi->primary->hdc && gdi->primary->hdc->hwnd &&
        gdi->primary->hdc->hwnd->invalid)
        gdi->primary->hdc->hwnd->invalid->null = TRUE;
    return TRUE;
}

static BOOL shim_end_paint(rdpContext* context)
{
    shim_context* ctx = shim_of(context);
    rdpGdi* gdi = context->gdi;
    if (!gdi || !gdi->primary || !gdi->primary->hdc)
        return TRUE;
    /* The size goes out before the frame, so the application knows the new dimensions before it
       gets a rectangle inside them. */
    shim_graphics_report_size(ctx);
    const HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    /* A null region means that this paint drew nothing. That is a normal outcome, so the hook
       still returns TRUE. */
    if (!hwnd || !hwnd->invalid || hwnd->invalid->null || !gdi->primary_buffer)
        return TRUE;
    const GDI_RGN* r = hwnd->invalid;
    /* Passes the start of the whole buffer together with the changed rectangle; the callback finds
       the rectangle's first pixel at y * stride + x * 4. */
    if (r->w > 0 && r->h > 0 && ctx->callbacks.on_frame)
        ctx->callbacks.on_frame(ctx->callbacks.user_data, gdi->primary_buffer, gdi->stride, r->x,
                                r->y, r->w, r->h);
    return TRUE;
}

/* Makes the frame buffer follow the desktop size in the settings. Outside the graphics
 * pipeline FreeRDP's codecs keep buffers of the old size, so they are reset too. */
static bool resize_to_desktop(rdpContext* context)
{
    rdpGdi* gdi = context->gdi;
    if (!gdi)
        return false;
    const uint32_t width = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth);
    const uint32_t height = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight);
    /* An unchanged size keeps the buffer and the codec state and counts as success. */
    if ((uint32_t)gdi->width == width && (uint32_t)gdi->height == height)
        return true;
    if (!gdi_resize(gdi, width, height))
        return false;
    /* Skipped when gdi->gfx is set, that is, when the graphics pipeline is in use. The flags come
       from the settings, so the same codecs are set up again at the new size. */
    if (!gdi->gfx && context->codecs &&
        !freerdp_client_codecs_reset(
            context->codecs, freerdp_settings_get_codecs_flags(context->settings), width, height))
        return false;
    return true;
}

/* FreeRDP's hook for a new desktop size. It reports only a real change, unlike
   shim_graphics_follow_desktop_size, which forgets the last size first and so reports even an
   equal one. */
static BOOL shim_desktop_resize(rdpContext* context)
{
    if (!resize_to_desktop(context))
        return FALSE;
    shim_graphics_report_size(shim_of(context));
    return TRUE;
}

bool shim_graphics_follow_desktop_size(shim_context* ctx)
{
    if (!resize_to_desktop(&ctx->common.context))
        return false;
    /* As after a first connection: the application gets the whole picture again. */
    shim_graphics_forget_size(ctx);
    shim_graphics_report_size(ctx);
    return true;
}

/* --- pointer -------------------------------------------------------------------------- */

static BOOL shim_pointer_new(rdpContext* context, rdpPointer* pointer)
{
    shim_pointer* p = (shim_pointer*)pointer;
    /* Widened to size_t before multiplying so that the product is not cut to 32 bits. A 32 x 32
       pointer takes 32 * 32 * 4 = 4096 bytes. */
    const size_t size = (size_t)pointer->width * (size_t)pointer->height * 4u;
    p->rgba = NULL;
    /* A pointer without pixels is accepted with rgba left NULL; shim_pointer_set then makes no
       callback for it. */
    if (size == 0)
        return TRUE;
    p->rgba = calloc(1, size);
    if (!p->rgba)
        return FALSE;
    const rdpGdi* gdi = context->gdi;
    /* Combines the XOR and AND masks into RGBA with the given bit depth. The palette is needed for
       colour-indexed pointers and is passed only when a GDI exists. */
    if (!freerdp_image_copy_from_pointer_data(
            p->rgba, PIXEL_FORMAT_RGBA32, pointer->width * 4, 0, 0, pointer->width, pointer->height,
            pointer->xorMaskData, pointer->lengthXorMask, pointer->andMaskData,
            pointer->lengthAndMask, pointer->xorBpp, gdi ? &gdi->palette : NULL)) {
        free(p->rgba);
        /* Cleared after the free so that shim_pointer_free, should it run on this pointer later,
           does not free the image twice. */
        p->rgba = NULL;
        return FALSE;
    }
    /* The conversion writes straight alpha, while on_pointer promises premultiplied. The count is
       in pixels, not bytes: 1024 for a 32 x 32 pointer. */
    shim_premultiply_rgba(p->rgba, (size_t)pointer->width * pointer->height);
    return TRUE;
}

/* Releases only the image that shim_pointer_new added. It may be NULL, which free accepts. */
static void shim_pointer_free(rdpContext* context, rdpPointer* pointer)
{
    (void)context;
    shim_pointer* p = (shim_pointer*)pointer;
    free(p->rgba);
    p->rgba = NULL;
}

static BOOL shim_pointer_set(rdpContext* context, rdpPointer* pointer)
{
    shim_context* ctx = shim_of(context);
    const shim_pointer* p = (const shim_pointer*)pointer;
    /* The image was prepared in shim_pointer_new, so showing a cached pointer again costs no
       conversion. xPos and yPos are the hotspot. */
    if (ctx->callbacks.on_pointer && p->rgba)
        ctx->callbacks.on_pointer(ctx->callbacks.user_data, p->rgba, pointer->width,
                                  pointer->height, pointer->xPos, pointer->yPos);
    return TRUE;
}

static BOOL shim_pointer_set_null(rdpContext* context)
{
    shim_context* ctx = shim_of(context);
    /* The marker's address is non-NULL, which is what separates "hide" from the NULL that
       shim_pointer_set_default passes for the arrow. With a size of 0 x 0 no pixel is to be read
       from it. */
    if (ctx->callbacks.on_pointer)
        ctx->callbacks.on_pointer(ctx->callbacks.user_data, &hidden_pointer_marker, 0, 0, 0, 0);
    return TRUE;
}

static BOOL shim_pointer_set_default(rdpContext* context)
{
    shim_context* ctx = shim_of(context);
    if (ctx->callbacks.on_pointer)
        ctx->callbacks.on_pointer(ctx->callbacks.user_data, NULL, 0, 0, 0, 0);
    return TRUE;
}

/* The server cannot move the local pointer. */
static BOOL shim_pointer_set_position(rdpContext* context, UINT32 x, UINT32 y)
{
    (void)context, (void)x, (void)y;
    return TRUE;
}

void shim_graphics_install(shim_context* ctx)
{
    rdpContext* context = &ctx->common.context;
    /* The size field makes FreeRDP allocate room for shim_pointer and not just rdpPointer; without
       it, writing rgba would run past the allocation. */
    const rdpPointer prototype = {
        .size = sizeof(shim_pointer),
        .New = shim_pointer_new,
        .Free = shim_pointer_free,
        .Set = shim_pointer_set,
        .SetNull = shim_pointer_set_null,
        .SetDefault = shim_pointer_set_default,
        .SetPosition = shim_pointer_set_position,
    };
    graphics_register_pointer(context->graphics, &prototype);
    context->update->BeginPaint = shim_begin_paint;
    context->update->EndPaint = shim_end_paint;
    context->update->DesktopResize = shim_desktop_resize;
}

/* --- display control ------------------------------------------------------------------ */

/* The server's capabilities arrive on the dynamic-channel thread; a layout sent before them
 * is dropped by the server, so requests fail until they are here. */
static UINT shim_disp_caps(DispClientContext* disp, UINT32 max_monitors, UINT32 area_factor_a,
                           UINT32 area_factor_b)
{
    (void)max_monitors, (void)area_factor_a, (void)area_factor_b;
    shim_context* ctx = disp->custom;
    EnterCriticalSection(&ctx->channel_lock);
    /* Capabilities from a channel that has been detached or replaced must not mark the current one
       as ready. */
    if (ctx->disp == disp)
        ctx->disp_ready = true;
    LeaveCriticalSection(&ctx->channel_lock);
    return CHANNEL_RC_OK;
}

/* Each new channel starts as not ready, even after a reconnection, because its own capabilities
   have yet to arrive. The context is stored in custom because shim_disp_caps finds the session
   through it. */
void shim_disp_attach(shim_context* ctx, DispClientContext* disp)
{
    EnterCriticalSection(&ctx->channel_lock);
    disp->custom = ctx;
    disp->DisplayControlCaps = shim_disp_caps;
    ctx->disp = disp;
    ctx->disp_ready = false;
    LeaveCriticalSection(&ctx->channel_lock);
}

/* After this, pelmora_request_size returns -1 until another channel is attached and has sent its
   capabilities. */
void shim_disp_detach(shim_context* ctx)
{
    EnterCriticalSection(&ctx->channel_lock);
    ctx->disp = NULL;
    ctx->disp_ready = false;
    LeaveCriticalSection(&ctx->channel_lock);
}

int32_t pelmora_request_size(pelmora_session* session, uint32_t width, uint32_t height,
                             uint32_t scale_percent)
{
    if (!session)
        return -1;
    DISPLAY_CONTROL_MONITOR_LAYOUT layout;
    /* The size is checked and the layout built before the lock is taken, so a refused size does
       not touch the channel. */
    if (!shim_size_layout(width, height, scale_percent, &layout))
        return -1;
    shim_context* ctx = session->context;
    int32_t result = -1;
    EnterCriticalSection(&ctx->channel_lock);
    /* The send happens under the lock, so shim_disp_detach, called from another thread, waits
       until it is over. A missing channel, missing capabilities or a refused layout all leave the
       result at -1. */
    if (ctx->disp && ctx->disp_ready && ctx->disp->SendMonitorLayout &&
        ctx->disp->SendMonitorLayout(ctx->disp, 1, &layout) == CHANNEL_RC_OK)
        result = 0;
    LeaveCriticalSection(&ctx->channel_lock);
    return result;
}
