#ifndef PELMORA_SHIM_INPUT_QUEUE_H
#define PELMORA_SHIM_INPUT_QUEUE_H
/*
 * Queued input (pure): every input event is one 64-bit word; the queue policy bounds memory
 * and drops redundant moves and repeated presses; the drain decides what is sent next and
 * when, from a clock reading the caller passes in.
 *
 * Word layout: bits 0-7 kind, 8-15 zero, 16-31 flags, 32-47 x / scancode / UTF-16 unit,
 * 48-63 y / extended flag (scancodes) / zero (Unicode).
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SHIM_INPUT_POINTER = 0,     /* RDP pointer event */
    SHIM_INPUT_POINTER_EXT = 1, /* extended pointer event (fourth and fifth buttons) */
    SHIM_INPUT_SCANCODE = 2,    /* flags 1 press, 0 release */
    SHIM_INPUT_UNICODE = 3,     /* flags 0 press, 0x8000 release */
};

#define SHIM_INPUT_QUEUE_LIMIT 4096u /* presses and plain moves beyond this are dropped */
#define SHIM_KEY_GAP_MS 30u          /* a scancode press follows the last key event by this */
#define SHIM_UNICODE_GAP_MS 100u     /* a Unicode character is held apart by this */
#define SHIM_WHEEL_STEP_MAX 255      /* one RDP wheel event rotates at most this much */
#define SHIM_WHEEL_STEPS_MAX 64      /* one wheel call queues at most this many events */

#define SHIM_PTR_FLAGS_MOVE 0x0800u
#define SHIM_PTR_FLAGS_WHEEL 0x0200u
#define SHIM_PTR_FLAGS_HWHEEL 0x0400u
#define SHIM_PTR_FLAGS_WHEEL_NEGATIVE 0x0100u
#define SHIM_KBD_FLAGS_RELEASE 0x8000u

typedef struct input_queue {
    uint64_t* items; /* oldest first; NULL until the first append */
    uint64_t count;
    uint64_t capacity;
} input_queue;

uint64_t input_word(uint8_t kind, uint16_t flags, uint16_t code, uint16_t extra);
uint8_t input_word_kind(uint64_t word);
uint16_t input_word_flags(uint64_t word);
uint16_t input_word_code(uint64_t word);  /* x, scancode or UTF-16 unit */
uint16_t input_word_extra(uint64_t word); /* y or the extended flag */
bool input_word_is_press(uint64_t word);  /* key words only */
bool input_word_is_plain_move(uint64_t word);

/* Files the word into key_queue (kinds 2, 3) or mouse_queue (kinds 0, 1), or drops it. */
void queue_policy(input_queue* key_queue, input_queue* mouse_queue, uint64_t word);

/* Appends; false (queue unchanged) when the array cannot grow. */
bool input_queue_append(input_queue* queue, uint64_t word);
/* Takes the oldest word out; the queue must not be empty. */
uint64_t input_queue_take_first(input_queue* queue);
void input_queue_free(input_queue* queue);

/* The pointer flags of the wheel events for one wheel amount, in order; returns how many
 * (0 for an amount of 0, at most SHIM_WHEEL_STEPS_MAX). Horizontal amounts are inverted. */
size_t wheel_split(bool vertical, int32_t amount, uint16_t flags[SHIM_WHEEL_STEPS_MAX]);

/* Key pacing state, touched by the draining thread only. */
typedef struct input_pacing {
    uint64_t next_key_ms; /* no key press before this tick */
    uint64_t last_key_ms; /* tick of the last key event sent */
} input_pacing;

typedef enum input_drain_action {
    INPUT_DRAIN_SEND, /* send `word` now */
    INPUT_DRAIN_WAIT, /* a key press waits `wait_ms` for its turn */
    INPUT_DRAIN_IDLE, /* nothing queued */
} input_drain_action;

typedef struct input_drain_step {
    input_drain_action action;
    uint64_t word;
    uint64_t wait_ms;
} input_drain_step;

/* The next step of a drain at now_ms: pointer words first, always at once; then the key
 * word at the head of key_queue when it is due. A word to send is taken out of its queue. */
input_drain_step input_drain_next(input_queue* key_queue, input_queue* mouse_queue,
                                  const input_pacing* pacing, uint64_t now_ms);

/* Records that `word` went out at sent_ms. */
void input_pacing_sent(input_pacing* pacing, uint64_t word, uint64_t sent_ms);

#ifdef __cplusplus
}
#endif

#endif
