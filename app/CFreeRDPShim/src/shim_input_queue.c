/*
 * Packs input events into 64-bit words, holds them in separate key and mouse arrays, and picks the
 * next one to send. queue_policy files or drops a word on the way in, and input_drain_next takes
 * words out, mouse first. After sending, the caller must report the word to input_pacing_sent,
 * since the next decision about a key press depends on those times. Nothing here locks, so callers
 * must serialise access to the queues.
 */
#include "shim_input_queue.h"

#include <stdlib.h>
#include <string.h>

uint64_t input_word(uint8_t kind, uint16_t flags, uint16_t code, uint16_t extra)
{
    /* A press of extended scancode 0x1D is kind 2, flags 1, code 0x1D and extra 1, which packs to
       0x0001001D00010002. */
    return (uint64_t)kind | ((uint64_t)flags << 16) | ((uint64_t)code << 32) |
           ((uint64_t)extra << 48);
}

uint8_t input_word_kind(uint64_t word)
{
    return (uint8_t)(word & 0xFF);
}
uint16_t input_word_flags(uint64_t word)
{
    return (uint16_t)(word >> 16);
}
uint16_t input_word_code(uint64_t word)
{
    return (uint16_t)(word >> 32);
}
uint16_t input_word_extra(uint64_t word)
{
    return (uint16_t)(word >> 48);
}

bool input_word_is_press(uint64_t word)
{
    switch (input_word_kind(word)) {
    case SHIM_INPUT_SCANCODE: return input_word_flags(word) != 0;
    case SHIM_INPUT_UNICODE: return (input_word_flags(word) & SHIM_KBD_FLAGS_RELEASE) == 0;
    default: return false;
    }
}

bool input_word_is_plain_move(uint64_t word)
{
    return input_word_kind(word) == SHIM_INPUT_POINTER &&
           input_word_flags(word) == SHIM_PTR_FLAGS_MOVE;
}

bool input_queue_append(input_queue* queue, uint64_t word)
{
    if (queue->count == queue->capacity) {
        const uint64_t capacity = queue->capacity == 0 ? 64 : queue->capacity * 2;
        /* The result goes to a local first: when realloc fails, the old block is still valid and
           the queue must keep pointing to it. */
        uint64_t* items = realloc(queue->items, (size_t)capacity * sizeof(uint64_t));
        if (!items)
            return false;
        queue->items = items;
        queue->capacity = capacity;
    }
    queue->items[queue->count++] = word;
    return true;
}

uint64_t input_queue_take_first(input_queue* queue)
{
    const uint64_t word = queue->items[0];
    queue->count--;
    /* The remaining words shift down one place, so the oldest stays at index 0 and a take costs
       time in proportion to the queue length. */
    memmove(queue->items, queue->items + 1, (size_t)queue->count * sizeof(uint64_t));
    return word;
}

void input_queue_free(input_queue* queue)
{
    free(queue->items);
    *queue = (input_queue){0};
}

void queue_policy(input_queue* key_queue, input_queue* mouse_queue, uint64_t word)
{
    const uint8_t kind = input_word_kind(word);
    if (kind == SHIM_INPUT_SCANCODE || kind == SHIM_INPUT_UNICODE) {
        /* A press equal to the newest queued word is key repeat that has not gone out yet, so one
           copy is enough. Releases skip both tests, even at the limit, because a lost release
           would leave the key held down on the server. */
        if (input_word_is_press(word) && key_queue->count > 0 &&
            (key_queue->count >= SHIM_INPUT_QUEUE_LIMIT ||
             key_queue->items[key_queue->count - 1] == word))
            return;
        (void)input_queue_append(key_queue, word);
        return;
    }
    if (input_word_is_plain_move(word)) {
        /* Only a move at the very tail is replaced. A click queued between two moves keeps both,
           so it still happens at the right position. */
        if (mouse_queue->count > 0 &&
            input_word_is_plain_move(mouse_queue->items[mouse_queue->count - 1])) {
            mouse_queue->items[mouse_queue->count - 1] = word;
            return;
        }
        if (mouse_queue->count >= SHIM_INPUT_QUEUE_LIMIT)
            return;
    }
    (void)input_queue_append(mouse_queue, word);
}

size_t wheel_split(bool vertical, int32_t amount, uint16_t flags[SHIM_WHEEL_STEPS_MAX])
{
    /* One call rotates at most SHIM_WHEEL_STEPS_MAX full steps: a wild amount must not
     * queue millions of events. */
    const int32_t limit = SHIM_WHEEL_STEP_MAX * SHIM_WHEEL_STEPS_MAX;
    if (amount > limit)
        amount = limit;
    if (amount < -limit)
        amount = -limit;
    const uint16_t base = vertical ? SHIM_PTR_FLAGS_WHEEL : SHIM_PTR_FLAGS_HWHEEL;
    size_t count = 0;
    while (amount != 0) {
        int32_t step = amount;
        if (step > SHIM_WHEEL_STEP_MAX)
            step = SHIM_WHEEL_STEP_MAX;
        if (step < -SHIM_WHEEL_STEP_MAX)
            step = -SHIM_WHEEL_STEP_MAX;
        /* Negative steps keep the low byte of their two's complement beside the negative flag.
           Vertical -300 splits into -255 and -45, giving 0x0301 and 0x03D3; horizontal 120 is
           inverted to -120 and gives 0x0588. */
        const int32_t v = vertical ? step : -step;
        flags[count++] =
            v >= 0 ? (uint16_t)(base | (uint16_t)v)
                   : (uint16_t)(base | SHIM_PTR_FLAGS_WHEEL_NEGATIVE | ((uint16_t)v & 0xFF));
        amount -= step;
    }
    return count;
}

input_drain_step input_drain_next(input_queue* key_queue, input_queue* mouse_queue,
                                  const input_pacing* pacing, uint64_t now_ms)
{
    if (mouse_queue->count > 0)
        return (input_drain_step){INPUT_DRAIN_SEND, input_queue_take_first(mouse_queue), 0};
    if (key_queue->count == 0)
        return (input_drain_step){INPUT_DRAIN_IDLE, 0, 0};

    const uint64_t word = key_queue->items[0];
    uint64_t due = pacing->next_key_ms;
    /* A Unicode press also keeps its gap from the last key event of either kind. With last_key_ms
       1000 and next_key_ms 1030 it is due at 1100, so at 1040 the wait is 60. */
    if (input_word_kind(word) == SHIM_INPUT_UNICODE && input_word_is_press(word) &&
        pacing->last_key_ms + SHIM_UNICODE_GAP_MS > due)
        due = pacing->last_key_ms + SHIM_UNICODE_GAP_MS;
    /* Releases are not delayed, but one queued behind a waiting press stays behind it, which keeps
       key order. */
    if (input_word_is_press(word) && now_ms < due)
        return (input_drain_step){INPUT_DRAIN_WAIT, 0, due - now_ms};
    return (input_drain_step){INPUT_DRAIN_SEND, input_queue_take_first(key_queue), 0};
}

void input_pacing_sent(input_pacing* pacing, uint64_t word, uint64_t sent_ms)
{
    switch (input_word_kind(word)) {
    case SHIM_INPUT_UNICODE:
        pacing->last_key_ms = sent_ms;
        /* The gap for following presses starts at the release; the press itself moves only
           last_key_ms. */
        if (!input_word_is_press(word))
            pacing->next_key_ms = sent_ms + SHIM_UNICODE_GAP_MS;
        break;
    case SHIM_INPUT_SCANCODE:
        pacing->last_key_ms = sent_ms;
        if (sent_ms + SHIM_KEY_GAP_MS > pacing->next_key_ms)
            pacing->next_key_ms = sent_ms + SHIM_KEY_GAP_MS;
        break;
    default: break;
    }
}
