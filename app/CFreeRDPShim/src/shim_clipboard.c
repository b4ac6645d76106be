/* Clipboard: plain Unicode text both ways over "cliprdr"; nothing else is offered or taken. */

#include <stdlib.h>
#include <string.h>

#include <winpr/string.h>
#include <winpr/user.h>

#include "shim_context.h"

/* Works only after shim_clipboard_attach has stored the context in custom. Each hook that needs
   the session's state gets it this way, because FreeRDP passes the hooks nothing but the channel. */
static shim_context* clip_owner(CliprdrClientContext* cliprdr)
{
    return (shim_context*)cliprdr->custom;
}

/* Announces the local text (format 13 without a name) or its absence. */
static UINT clip_send_format_list(shim_context* ctx)
{
    /* Starting from success means that a missing channel is not an error: the text stays stored,
       and clip_monitor_ready announces it once a channel has started up. */
    UINT rc = CHANNEL_RC_OK;
    /* The lock is held through the send so that shim_clipboard_detach cannot clear the channel
       pointer, nor a new text replace clip_text, halfway. pelmora_set_clipboard_text calls in with
       the lock already held, which works because it is recursive. */
    EnterCriticalSection(&ctx->channel_lock);
    if (ctx->cliprdr && ctx->cliprdr->ClientFormatList) {
        CLIPRDR_FORMAT format = {.formatId = CF_UNICODETEXT, .formatName = NULL};
        /* With no local text the list is still sent, with zero formats, so that the server drops
           an earlier offer. The format entry lives on the stack and is valid only during the call. */
        const CLIPRDR_FORMAT_LIST list = {
            .common = {.msgType = CB_FORMAT_LIST},
            .numFormats = ctx->clip_text ? 1 : 0,
            .formats = ctx->clip_text ? &format : NULL,
        };
        rc = ctx->cliprdr->ClientFormatList(ctx->cliprdr, &list);
    }
    LeaveCriticalSection(&ctx->channel_lock);
    return rc;
}

/* Start-up exchange: the server says it is ready, the client answers with its capabilities and
   then with its first format list. An error from either send goes back to FreeRDP as the hook's
   result. */
static UINT clip_monitor_ready(CliprdrClientContext* cliprdr, const CLIPRDR_MONITOR_READY* ready)
{
    (void)ready;
    shim_context* ctx = clip_owner(cliprdr);
    /* The length covers the whole set: two 16-bit fields and two 32-bit fields, 2 + 2 + 4 + 4 = 12
       bytes. */
    CLIPRDR_GENERAL_CAPABILITY_SET general = {
        .capabilitySetType = CB_CAPSTYPE_GENERAL,
        .capabilitySetLength = 12,
        .version = CB_CAPS_VERSION_2,
        .generalFlags = CB_USE_LONG_FORMAT_NAMES,
    };
    const CLIPRDR_CAPABILITIES caps = {
        .common = {.msgType = CB_CLIP_CAPS},
        .cCapabilitiesSets = 1,
        .capabilitySets = (CLIPRDR_CAPABILITY_SET*)&general,
    };
    const UINT rc = cliprdr->ClientCapabilities(cliprdr, &caps);
    if (rc != CHANNEL_RC_OK)
        return rc;
    /* Set before the first list goes out. A text stored from here on is announced by its setter,
       and one stored earlier by the list below; with the two steps swapped, a text stored between
       them would go unannounced. */
    atomic_store(&ctx->clip_ready, true);
    return clip_send_format_list(ctx);
}

static UINT clip_server_caps(CliprdrClientContext* cliprdr, const CLIPRDR_CAPABILITIES* caps)
{
    (void)cliprdr, (void)caps;
    return CHANNEL_RC_OK;
}

/* The server's clipboard changed. The list is acknowledged first, then the text is requested at
   once rather than when a local paste needs it; the answer arrives in clip_server_data_response. */
static UINT clip_server_format_list(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_LIST* list)
{
    shim_context* ctx = clip_owner(cliprdr);
    const CLIPRDR_FORMAT_LIST_RESPONSE response = {
        .common = {.msgType = CB_FORMAT_LIST_RESPONSE, .msgFlags = CB_RESPONSE_OK},
    };
    UINT rc = cliprdr->ClientFormatListResponse(cliprdr, &response);
    if (rc != CHANNEL_RC_OK)
        return rc;
    /* Scans for the one format the bridge takes. An empty list, or a count without an array,
       leaves this false, and nothing is requested. */
    bool offers_text = false;
    for (UINT32 i = 0; i < list->numFormats && list->formats; i++)
        if (list->formats[i].formatId == CF_UNICODETEXT)
            offers_text = true;
    if (!offers_text)
        return CHANNEL_RC_OK;
    /* Stored before the request is sent, since the response carries no format id and its handler
       checks this field to know what the bytes are. */
    atomic_store(&ctx->requested_format, CF_UNICODETEXT);
    const CLIPRDR_FORMAT_DATA_REQUEST request = {
        .common = {.msgType = CB_FORMAT_DATA_REQUEST},
        .requestedFormatId = CF_UNICODETEXT,
    };
    return cliprdr->ClientFormatDataRequest(cliprdr, &request);
}

static UINT clip_server_format_list_response(CliprdrClientContext* cliprdr,
                                             const CLIPRDR_FORMAT_LIST_RESPONSE* response)
{
    (void)cliprdr, (void)response;
    return CHANNEL_RC_OK;
}

static UINT clip_noop_lock(CliprdrClientContext* cliprdr, const CLIPRDR_LOCK_CLIPBOARD_DATA* lock)
{
    (void)cliprdr, (void)lock;
    return CHANNEL_RC_OK;
}

static UINT clip_noop_unlock(CliprdrClientContext* cliprdr,
                             const CLIPRDR_UNLOCK_CLIPBOARD_DATA* unlock)
{
    (void)cliprdr, (void)unlock;
    return CHANNEL_RC_OK;
}

/* The server wants to paste the local text. It gets a copy, or a failure response when it asks for
   another format, when there is no text or when memory runs out; a response goes out in each case. */
static UINT clip_server_data_request(CliprdrClientContext* cliprdr,
                                     const CLIPRDR_FORMAT_DATA_REQUEST* request)
{
    shim_context* ctx = clip_owner(cliprdr);
    BYTE* copy = NULL;
    size_t size = 0;
    EnterCriticalSection(&ctx->channel_lock);
    if (request->requestedFormatId == CF_UNICODETEXT && ctx->clip_text) {
        /* Units plus the terminator, in bytes: "Hi" has length 2, so (2 + 1) * 2 = 6 bytes. */
        size = ((size_t)ctx->clip_text_len + 1) * sizeof(WCHAR);
        /* Copying under the lock lets the response be sent after it is released, while
           pelmora_set_clipboard_text may already be freeing the original. */
        copy = malloc(size);
        if (copy)
            memcpy(copy, ctx->clip_text, size);
    }
    LeaveCriticalSection(&ctx->channel_lock);

    CLIPRDR_FORMAT_DATA_RESPONSE response = {
        .common = {.msgType = CB_FORMAT_DATA_RESPONSE, .msgFlags = CB_RESPONSE_FAIL},
    };
    if (copy) {
        response.common.msgFlags = CB_RESPONSE_OK;
        response.common.dataLen = (UINT32)size;
        response.requestedFormatData = copy;
    }
    const UINT rc = cliprdr->ClientFormatDataResponse(cliprdr, &response);
    /* The copy is needed only for the duration of the send; free accepts the NULL of the failure
       case. */
    free(copy);
    return rc;
}

/* Turns the server's UTF-16 text into UTF-8 for on_clipboard. A refused, unrequested or too short
   response is dropped and still returns success, so one bad paste does not count as a channel
   error. */
static UINT clip_server_data_response(CliprdrClientContext* cliprdr,
                                      const CLIPRDR_FORMAT_DATA_RESPONSE* response)
{
    shim_context* ctx = clip_owner(cliprdr);
    if ((response->common.msgFlags & CB_RESPONSE_FAIL) ||
        atomic_load(&ctx->requested_format) != CF_UNICODETEXT ||
        response->common.dataLen < sizeof(WCHAR) || !response->requestedFormatData)
        return CHANNEL_RC_OK;
    size_t length = 0;
    /* The conversion is bounded by the received size, not by a terminator: 6 bytes give at most 3
       units, and an odd last byte is ignored by the division. */
    char* text = ConvertWCharNToUtf8Alloc((const WCHAR*)response->requestedFormatData,
                                          response->common.dataLen / sizeof(WCHAR), &length);
    if (!text)
        return CHANNEL_RC_OK;
    /* Called without channel_lock held, on the thread that delivered the response. The text is
       freed right after, so the callback has to copy what it wants to keep. */
    if (ctx->callbacks.on_clipboard)
        ctx->callbacks.on_clipboard(ctx->callbacks.user_data, text);
    free(text);
    return CHANNEL_RC_OK;
}

/* Files are not shared, so each request is answered with a failure. The stream id is echoed so
   that the server can match the answer to its request. */
static UINT clip_file_request(CliprdrClientContext* cliprdr,
                              const CLIPRDR_FILE_CONTENTS_REQUEST* request)
{
    const CLIPRDR_FILE_CONTENTS_RESPONSE response = {
        .common = {.msgType = CB_FILECONTENTS_RESPONSE, .msgFlags = CB_RESPONSE_FAIL},
        .streamId = request->streamId,
    };
    return cliprdr->ClientFileContentsResponse(cliprdr, &response);
}

static UINT clip_file_response(CliprdrClientContext* cliprdr,
                               const CLIPRDR_FILE_CONTENTS_RESPONSE* response)
{
    (void)cliprdr, (void)response;
    return CHANNEL_RC_OK;
}

/* Fills in the hooks before publishing the pointer under the lock. clip_ready is left alone here,
   so texts set before clip_monitor_ready are stored without being announced. */
void shim_clipboard_attach(shim_context* ctx, CliprdrClientContext* cliprdr)
{
    cliprdr->custom = ctx;
    cliprdr->MonitorReady = clip_monitor_ready;
    cliprdr->ServerCapabilities = clip_server_caps;
    cliprdr->ServerFormatList = clip_server_format_list;
    cliprdr->ServerFormatListResponse = clip_server_format_list_response;
    cliprdr->ServerLockClipboardData = clip_noop_lock;
    cliprdr->ServerUnlockClipboardData = clip_noop_unlock;
    cliprdr->ServerFormatDataRequest = clip_server_data_request;
    cliprdr->ServerFormatDataResponse = clip_server_data_response;
    cliprdr->ServerFileContentsRequest = clip_file_request;
    cliprdr->ServerFileContentsResponse = clip_file_response;
    EnterCriticalSection(&ctx->channel_lock);
    ctx->cliprdr = cliprdr;
    LeaveCriticalSection(&ctx->channel_lock);
}

/* Clears the pointer and the ready flag in one locked step. The local text is kept, so a channel
   attached later announces it again when its start-up exchange runs. */
void shim_clipboard_detach(shim_context* ctx)
{
    EnterCriticalSection(&ctx->channel_lock);
    ctx->cliprdr = NULL;
    atomic_store(&ctx->clip_ready, false);
    LeaveCriticalSection(&ctx->channel_lock);
}

void pelmora_set_clipboard_text(pelmora_session* session, const char* text)
{
    if (!session)
        return;
    shim_context* ctx = session->context;
    WCHAR* wide = NULL;
    size_t length = 0;
    /* Converted before the lock is taken, so that a long text does not hold up the channel hooks.
       A failed conversion yields NULL and ends like a NULL argument: the stored text is cleared. */
    if (text)
        wide = ConvertUtf8ToWCharAlloc(text, &length);
    if (!wide)
        length = 0;

    EnterCriticalSection(&ctx->channel_lock);
    free(ctx->clip_text);
    /* The session now owns the converted buffer; the next call frees it. Text and length change
       together under the lock because clip_server_data_request derives its copy size from the
       length. */
    ctx->clip_text = wide;
    ctx->clip_text_len = length;
    /* Before the start-up exchange is done the text is only stored. The send result is dropped
       because this function has no way to report it. */
    if (ctx->cliprdr && atomic_load(&ctx->clip_ready))
        (void)clip_send_format_list(ctx);
    LeaveCriticalSection(&ctx->channel_lock);
}
