#ifndef PELMORA_SHIM_CONTEXT_H
#define PELMORA_SHIM_CONTEXT_H
/* The bridge's FreeRDP client context and the pieces of the bridge that share it. */

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>

#include <freerdp/client.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/disp.h>
#include <freerdp/freerdp.h>
#include <winpr/synch.h>

#include "pelmora_shim.h"
#include "shim_input_queue.h"

/*
 * FreeRDP allocates the context zero-filled with the size announced at creation, so every
 * field below starts at zero, NULL or false. FreeRDP calls the hooks on the run-loop thread
 * and on its dynamic-channel thread; fields either thread touches are atomic or locked.
 */
typedef struct shim_context {
    rdpClientContext common;

    pelmora_session_callbacks callbacks; /* set once at creation */

    /* channel_lock: recursive; guards the channel pointers, disp_ready and the local text. */
    CRITICAL_SECTION channel_lock;
    DispClientContext* disp;       /* channel_lock: display control while connected */
    bool disp_ready;               /* channel_lock: the server's display-control caps came */
    CliprdrClientContext* cliprdr; /* channel_lock: clipboard while connected */
    WCHAR* clip_text;              /* channel_lock: local text, NUL-terminated UTF-16; owned */
    uint64_t clip_text_len;        /* channel_lock: UTF-16 units without the terminator */
    atomic_bool clip_ready;        /* the clipboard's start-up exchange is done */
    atomic_uint requested_format;  /* format last requested from the server */

    /* size_lock: the paint and resize hooks run on the run-loop thread and on the
     * dynamic-channel thread; it makes "size differs, report it" one step. */
    CRITICAL_SECTION size_lock;
    uint32_t last_width;   /* size_lock: frame-buffer size last reported */
    uint32_t last_height;  /* size_lock */
    atomic_bool connected; /* post-connect succeeded at least once; never cleared */

    /* input_lock: guards both queues and the reset of input_event. */
    CRITICAL_SECTION input_lock;
    HANDLE input_event;      /* manual reset: input queued or a stop asked for */
    input_queue key_queue;   /* input_lock */
    input_queue mouse_queue; /* input_lock */
    input_pacing pacing;     /* run-loop thread only */
    /* set once at creation; tests only: what the drain sent */
    const struct pelmora_shim_testing_input_observer* input_observer;

    atomic_bool stop_requested;       /* pelmora_session_stop ran; FreeRDP resets its own
                                        abort state when it connects, this flag stays */
    atomic_bool credentials_declined; /* FreeRDP asked for credentials; none were given */
    bool locks_ready;                 /* client new initialised the three locks */
    bool run_called;                  /* run-loop thread only */
    bool connect_attempted;           /* run-loop thread only */
    uint32_t reconnects;              /* run-loop thread only: reconnections started */
} shim_context;

struct pelmora_session {
    shim_context* context;
};

static inline shim_context* shim_of(rdpContext* context)
{
    return (shim_context*)context;
}

/* shim_graphics.c */
void shim_graphics_install(shim_context* ctx);
void shim_graphics_report_size(shim_context* ctx);
void shim_graphics_forget_size(shim_context* ctx);
bool shim_graphics_follow_desktop_size(shim_context* ctx);
void shim_disp_attach(shim_context* ctx, DispClientContext* disp);
void shim_disp_detach(shim_context* ctx);

/* shim_clipboard.c */
void shim_clipboard_attach(shim_context* ctx, CliprdrClientContext* cliprdr);
void shim_clipboard_detach(shim_context* ctx);

/* shim_input.c: sends what is due; returns the next wait's time-out in ms (INFINITE when
 * no key input waits). */
DWORD shim_input_drain(shim_context* ctx);

#endif
