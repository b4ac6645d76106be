#ifndef PELMORA_SHIM_H
#define PELMORA_SHIM_H
/*
 * The C bridge over FreeRDP 3: one remote desktop session created from a configuration
 * record and a record of callbacks, run to its end on the caller's thread, stopped from any
 * thread, with paced input, display-control resize requests and clipboard text.
 *
 * Failure is reported by return value only: a NULL handle from pelmora_session_new, -1 from
 * pelmora_request_size, an end code from pelmora_session_run.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where remote sound plays (`audio`). */
enum {
    PELMORA_AUDIO_LOCAL = 0,  /* on this computer */
    PELMORA_AUDIO_REMOTE = 1, /* on the remote computer */
    PELMORA_AUDIO_OFF = 2,
};

/* Connection quality choice (`quality`). */
enum {
    PELMORA_QUALITY_AUTOMATIC = 0,
    PELMORA_QUALITY_BEST = 1,
    PELMORA_QUALITY_LOW_BANDWIDTH = 2,
};

/* Why pelmora_session_run returned. */
enum {
    PELMORA_END_CANCELLED = 0,    /* stopped */
    PELMORA_END_AUTH_FAILED = 1,  /* authentication failed */
    PELMORA_END_LOGON_DENIED = 2, /* logon denied */
    PELMORA_END_SERVER_ENDED = 3, /* the server ended the session */
    PELMORA_END_NETWORK_LOST = 4, /* network lost */
    PELMORA_END_OTHER = 5,        /* any other end */
};

/* Read only during pelmora_session_new; the strings belong to the caller. */
typedef struct pelmora_session_config {
    const char* host;         /* server host name or address, may be NULL */
    uint16_t port;            /* TCP port */
    const char* user;         /* may be NULL */
    const char* password;     /* may be NULL */
    const char* domain;       /* may be NULL */
    uint32_t width;           /* desktop width in pixels */
    uint32_t height;          /* desktop height in pixels */
    uint32_t scale_percent;   /* desktop scale, 100 = none; used only within 100..500 */
    uint32_t keyboard_layout; /* Windows keyboard layout id (1033 = US English) */
    int32_t audio;            /* PELMORA_AUDIO_* */
    int32_t quality;          /* PELMORA_QUALITY_*; other values mean automatic */
    int32_t clipboard;        /* non-zero: share clipboard text */
    int32_t auto_reconnect;   /* non-zero: reconnect automatically after a network failure */
    int32_t h264;             /* non-zero: allow H.264 (AVC420 and AVC444) */
} pelmora_session_config;

/*
 * Copied at creation. Every pointer may be NULL. The callbacks arrive on the thread running
 * pelmora_session_run or on threads of FreeRDP's own (the dynamic-channel thread); every
 * pointer handed to them is valid only during the call.
 *
 * Frame pixels are FreeRDP's whole software frame buffer, 4 bytes per pixel in the order
 * B, G, R, X, `stride` bytes per row, top row first. The fourth byte is not reliable: treat
 * every pixel as opaque.
 *
 * on_pointer: image NULL = the default arrow; image non-NULL with width or height 0 = hide
 * the pointer; otherwise width x height RGBA pixels, premultiplied alpha, width * 4 bytes
 * per row.
 */
typedef struct pelmora_session_callbacks {
    void* user_data; /* handed back as the first argument; never dereferenced */
    void (*on_connected)(void* user_data);
    void (*on_resized)(void* user_data, const uint8_t* pixels, uint32_t stride, uint32_t width,
                       uint32_t height);
    void (*on_frame)(void* user_data, const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y,
                     int32_t width, int32_t height);
    void (*on_pointer)(void* user_data, const uint8_t* image, uint32_t width, uint32_t height,
                       uint32_t hotspot_x, uint32_t hotspot_y);
    void (*on_clipboard)(void* user_data, const char* text);
    void (*on_reconnecting)(void* user_data);
} pelmora_session_callbacks;

typedef struct pelmora_session pelmora_session;

/* NULL on any failure. Both arguments must be valid. */
pelmora_session* pelmora_session_new(const pelmora_session_config* config,
                                     const pelmora_session_callbacks* callbacks);

/*
 * Connects and runs the session on the calling thread until it ends; returns a
 * PELMORA_END_* code. last_error and error_info (each may be NULL) receive FreeRDP's last
 * error and the server's error info as they stand at the end. A second call returns
 * PELMORA_END_OTHER at once.
 */
int32_t pelmora_session_run(pelmora_session* session, uint32_t* last_error, uint32_t* error_info);

/* Asks the session to end; any thread, before or during pelmora_session_run. NULL: nothing. */
void pelmora_session_stop(pelmora_session* session);

/* Only after pelmora_session_run has returned, or when it never ran. NULL: nothing. */
void pelmora_session_free(pelmora_session* session);

/* FreeRDP's version string; never NULL. */
const char* pelmora_freerdp_version(void);

/*
 * Input, from any thread between pelmora_session_new and pelmora_session_free. Each call
 * only queues the event and wakes the session's loop, which sends it at a paced rate.
 * Pointer flags are RDP's pointer flags, passed through.
 */
void pelmora_send_mouse(pelmora_session* session, uint16_t flags, uint16_t x, uint16_t y);
void pelmora_send_mouse_ext(pelmora_session* session, uint16_t flags, uint16_t x, uint16_t y);
/* amount in wheel units (120 per notch); horizontal amounts are sent with inverted sign */
void pelmora_send_wheel(pelmora_session* session, bool vertical, int32_t amount, uint16_t x,
                        uint16_t y);
void pelmora_send_key(pelmora_session* session, uint16_t scancode, bool extended, bool down);
void pelmora_send_unicode(pelmora_session* session, uint16_t code_unit, bool down);

/*
 * Asks the server for a new desktop size through display control: 0 when the layout was
 * handed to the channel, -1 when the size is refused, the channel is not ready (connected
 * and its capabilities received) or the channel refused the layout. Any thread.
 */
int32_t pelmora_request_size(pelmora_session* session, uint32_t width, uint32_t height,
                             uint32_t scale_percent);

/* The local clipboard text (UTF-8, copied), or NULL for none. Any thread. */
void pelmora_set_clipboard_text(pelmora_session* session, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_SHIM_H */
