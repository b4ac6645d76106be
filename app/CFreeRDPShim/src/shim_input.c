/* Input entry points (any thread) and the drain step of the run loop (session thread). */

#include <freerdp/input.h>
#include <winpr/sysinfo.h>

#include "pelmora_shim_testing.h"
#include "shim_context.h"

/* The word is filed before the event is set, so the session thread it wakes finds the word in its
   queue. The event is set even when queue_policy drops or merges the word; that costs one wake-up
   with nothing new to send. */
static void queue_word(shim_context* ctx, uint64_t word)
{
    EnterCriticalSection(&ctx->input_lock);
    queue_policy(&ctx->key_queue, &ctx->mouse_queue, word);
    LeaveCriticalSection(&ctx->input_lock);
    (void)SetEvent(ctx->input_event);
}

void pelmora_send_mouse(pelmora_session* session, uint16_t flags, uint16_t x, uint16_t y)
{
    if (session)
        queue_word(session->context, input_word(SHIM_INPUT_POINTER, flags, x, y));
}

void pelmora_send_mouse_ext(pelmora_session* session, uint16_t flags, uint16_t x, uint16_t y)
{
    if (session)
        queue_word(session->context, input_word(SHIM_INPUT_POINTER_EXT, flags, x, y));
}

void pelmora_send_wheel(pelmora_session* session, bool vertical, int32_t amount, uint16_t x,
                        uint16_t y)
{
    if (!session)
        return;
    uint16_t flags[SHIM_WHEEL_STEPS_MAX];
    /* An amount of 600 gives three words of 255, 255 and 90 at the same position, and 0 gives
       none. The lock is taken per word, so input from another thread can land between them. */
    const size_t count = wheel_split(vertical, amount, flags);
    for (size_t i = 0; i < count; i++)
        queue_word(session->context, input_word(SHIM_INPUT_POINTER, flags[i], x, y));
}

void pelmora_send_key(pelmora_session* session, uint16_t scancode, bool extended, bool down)
{
    if (session)
        queue_word(session->context,
                   input_word(SHIM_INPUT_SCANCODE, down ? 1 : 0, scancode, extended ? 1 : 0));
}

void pelmora_send_unicode(pelmora_session* session, uint16_t code_unit, bool down)
{
    /* The flags are the reverse of pelmora_send_key, with 0 for a press, because send_word passes
       them to FreeRDP unchanged. */
    if (session)
        queue_word(session->context,
                   input_word(SHIM_INPUT_UNICODE, down ? 0 : SHIM_KBD_FLAGS_RELEASE, code_unit, 0));
}

/* FreeRDP's verdict on the send; the drain goes on either way. */
static BOOL send_word(rdpInput* input, uint64_t word)
{
    const uint16_t flags = input_word_flags(word);
    const uint16_t code = input_word_code(word);
    switch (input_word_kind(word)) {
    case SHIM_INPUT_POINTER:
        return freerdp_input_send_mouse_event(input, flags, code, input_word_extra(word));
    case SHIM_INPUT_POINTER_EXT:
        return freerdp_input_send_extended_mouse_event(input, flags, code, input_word_extra(word));
    case SHIM_INPUT_UNICODE: return freerdp_input_send_unicode_keyboard_event(input, flags, code);
    case SHIM_INPUT_SCANCODE: {
        /* Scancode bits above the low eight are discarded and the extended mark becomes bit 8:
           0x1D with the mark set is sent as 0x011D. */
        const UINT32 rdp_scancode = (code & 0xFFu) | (input_word_extra(word) ? 0x0100u : 0u);
        return freerdp_input_send_keyboard_event_ex(input, flags != 0, FALSE, rdp_scancode);
    }
    default: return FALSE;
    }
}

/* Sends until no word is due, then returns the longest time the run loop may sleep: INFINITE with
   both queues empty, otherwise the milliseconds left for the key press at the head. */
DWORD shim_input_drain(shim_context* ctx)
{
    rdpInput* input = ctx->common.context.input;
    for (;;) {
        EnterCriticalSection(&ctx->input_lock);
        const input_drain_step step = input_drain_next(&ctx->key_queue, &ctx->mouse_queue,
                                                       &ctx->pacing, winpr_GetTickCount64());
        if (step.action != INPUT_DRAIN_SEND) {
            /* Reset under the lock: a word queued after this sets the event again. A stop
             * keeps it set so that every later wait wakes at once. */
            if (!atomic_load(&ctx->stop_requested))
                (void)ResetEvent(ctx->input_event);
            LeaveCriticalSection(&ctx->input_lock);
            if (step.action == INPUT_DRAIN_IDLE)
                return INFINITE;
            /* INFINITE is itself a DWORD value, so a finite wait is capped one below it and cannot
               turn into an endless one. */
            return step.wait_ms >= INFINITE ? INFINITE - 1 : (DWORD)step.wait_ms;
        }
        /* The lock is released before the send, so threads queueing input do not wait for FreeRDP. */
        LeaveCriticalSection(&ctx->input_lock);
        const BOOL accepted = send_word(input, step.word);
        /* The clock is read again because the send may take time; the next key's gap counts from
           its end. A refused send is recorded too. */
        input_pacing_sent(&ctx->pacing, step.word, winpr_GetTickCount64());
        const pelmora_shim_testing_input_observer* observer = ctx->input_observer;
        if (observer && observer->sent)
            observer->sent(observer->user_data, input_word_kind(step.word),
                           input_word_flags(step.word), input_word_code(step.word),
                           input_word_extra(step.word), accepted != FALSE);
    }
}
