/* Session lifecycle: creation and the settings written, FreeRDP's hooks, the run loop with
 * automatic reconnection, and the end code. */

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <freerdp/client/cmdline.h>
#include <freerdp/constants.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/wlog.h>

#include "pelmora_shim_testing.h"
#include "shim_context.h"
#include "shim_end_code.h"
#include "shim_rules.h"

/* Read when a session is created with local audio; NULL leaves the choice of back end to FreeRDP.
   The pointer is stored without a copy, so the string must outlive its use. */
static _Atomic(const char*) sound_backend_for_tests = NULL;
/* Copied into the context once by pelmora_session_new, so a change affects sessions created
   afterwards and leaves existing ones alone. */
static _Atomic(const pelmora_shim_testing_input_observer*) input_observer_for_tests = NULL;

/* --- hooks ---------------------------------------------------------------------------- */

static BOOL shim_global_init(void)
{
    /* Any value, an empty one included, asks for FreeRDP's debug output. */
    const DWORD level = getenv("PELMORA_FREERDP_DEBUG") ? WLOG_DEBUG : WLOG_ERROR;
    /* The level is set on the root logger, which is shared by the whole process and not tied to
       one session. */
    WLog_SetLogLevel(WLog_GetRoot(), level);
    return TRUE;
}

static void shim_global_uninit(void)
{
}

/* The display control and clipboard channels go to the bridge's own code; other channels get
   FreeRDP's standard client handling. */
static void shim_channel_connected(void* context, const ChannelConnectedEventArgs* e)
{
    shim_context* ctx = shim_of(context);
    if (strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0)
        shim_disp_attach(ctx, (DispClientContext*)e->pInterface);
    else if (strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0)
        shim_clipboard_attach(ctx, (CliprdrClientContext*)e->pInterface);
    else
        freerdp_client_OnChannelConnectedEventHandler(context, e);
}

/* The tests must match those in shim_channel_connected, so that a channel is taken down by the
   side that set it up. */
static void shim_channel_disconnected(void* context, const ChannelDisconnectedEventArgs* e)
{
    shim_context* ctx = shim_of(context);
    if (strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0)
        shim_disp_detach(ctx);
    else if (strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0)
        shim_clipboard_detach(ctx);
    else
        freerdp_client_OnChannelDisconnectedEventHandler(context, e);
}

/* FreeRDP calls this from inside freerdp_connect, and returning FALSE makes the connect fail. */
static BOOL shim_pre_connect(freerdp* instance)
{
    rdpContext* context = instance->context;
    shim_context* ctx = shim_of(context);
    rdpSettings* settings = context->settings;
    if (!freerdp_settings_set_uint32(settings, FreeRDP_OsMajorType, OSMAJORTYPE_UNIX) ||
        !freerdp_settings_set_uint32(settings, FreeRDP_OsMinorType, OSMINORTYPE_NATIVE_XSERVER))
        return FALSE;
    /* The subscriptions are made before channels come up, so no connect event is missed.
       shim_post_disconnect removes them. */
    PubSub_SubscribeChannelConnected(context->pubSub, shim_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, shim_channel_disconnected);
    /* freerdp_connect cleared FreeRDP's abort state just before this hook: a stop that came
     * earlier survives only in the bridge's flag. */
    if (atomic_load(&ctx->stop_requested)) {
        /* The "if_not" form leaves an error that is already recorded in place. */
        freerdp_set_last_error_if_not(context, FREERDP_ERROR_CONNECT_CANCELLED);
        return FALSE;
    }
    return TRUE;
}

/* Runs inside freerdp_connect, so on_connected is called on the thread that runs the session,
   before the run loop starts. The bridge's graphics calls come after gdi_init because that creates
   the GDI state and registers its own update callbacks. */
static BOOL shim_post_connect(freerdp* instance)
{
    shim_context* ctx = shim_of(instance->context);
    /* Alpha is not reliable in what the codecs write: the buffer is BGRX. */
    if (!gdi_init(instance, PIXEL_FORMAT_BGRX32))
        return FALSE;
    shim_graphics_install(ctx);
    shim_graphics_forget_size(ctx);
    shim_graphics_report_size(ctx);
    /* Set before the callback runs, and read at the end of the run as one of the inputs to
       shim_end_code. */
    atomic_store(&ctx->connected, true);
    if (ctx->callbacks.on_connected)
        ctx->callbacks.on_connected(ctx->callbacks.user_data);
    return TRUE;
}

static void shim_post_disconnect(freerdp* instance)
{
    rdpContext* context = instance->context;
    PubSub_UnsubscribeChannelConnected(context->pubSub, shim_channel_connected);
    PubSub_UnsubscribeChannelDisconnected(context->pubSub, shim_channel_disconnected);
    /* A connection that failed before shim_post_connect has no GDI to release. */
    if (context->gdi)
        gdi_free(instance);
}

static bool host_is_loopback(const char* host)
{
    if (!host)
        return false;
    if (strcasecmp(host, "localhost") == 0)
        return true;
    struct in_addr v4;
    if (inet_pton(AF_INET, host, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    struct in6_addr v6;
    return inet_pton(AF_INET6, host, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

/* Certificates of a loopback target are accepted for this session: the application reaches
 * its hosts only through a tunnel whose peer the core authenticated with pinned keys. Any
 * other target keeps FreeRDP's own verification, and what fails it is refused. */
static DWORD shim_verify_cert(freerdp* instance, const char* host, UINT16 port,
                              const char* common_name, const char* subject, const char* issuer,
                              const char* fingerprint, DWORD flags)
{
    (void)host, (void)port, (void)common_name, (void)subject, (void)issuer, (void)fingerprint;
    (void)flags;
    /* The host tested is the one in the settings, not the `host` argument. For FreeRDP, 2 accepts
       the certificate for this session without storing it, and 0 refuses it. */
    return host_is_loopback(
               freerdp_settings_get_string(instance->context->settings, FreeRDP_ServerHostname))
               ? 2
               : 0;
}

static DWORD shim_verify_changed_cert(freerdp* instance, const char* host, UINT16 port,
                                      const char* common_name, const char* subject,
                                      const char* issuer, const char* new_fingerprint,
                                      const char* old_subject, const char* old_issuer,
                                      const char* old_fingerprint, DWORD flags)
{
    (void)old_subject, (void)old_issuer, (void)old_fingerprint;
    /* A changed certificate gets the same answer as an unknown one; the details of the old
       certificate play no part. */
    return shim_verify_cert(instance, host, port, common_name, subject, issuer, new_fingerprint,
                            flags);
}

/* Only the credentials in the settings are used; nobody is asked. FreeRDP calls this hook
 * when NLA finds no user or password, and before every TLS-secured connection whatever the
 * settings hold: with a user and a password there, the answer is to go on with them;
 * without, the prompt is declined. */
static BOOL shim_authenticate(freerdp* instance, char** username, char** password, char** domain,
                              rdp_auth_reason reason)
{
    (void)username, (void)password, (void)domain;
    const rdpSettings* settings = instance->context->settings;
    const char* user = freerdp_settings_get_string(settings, FreeRDP_Username);
    /* The user name must be non-empty, but an empty password counts as present as long as the
       setting is not NULL. */
    const bool have_credentials =
        user && *user && freerdp_settings_get_string(settings, FreeRDP_Password);
    /* Other reasons, such as a smartcard PIN or a gateway logon, are declined even when a user and
       password are set. */
    if (have_credentials && (reason == AUTH_NLA || reason == AUTH_TLS || reason == AUTH_RDP))
        return TRUE;
    /* Records that the refusal came from here, so that shim_end_code can take it into account. */
    atomic_store(&shim_of(instance->context)->credentials_declined, true);
    return FALSE;
}

static int shim_logon_error(freerdp* instance, UINT32 data, UINT32 type)
{
    (void)instance, (void)data, (void)type;
    /* The notice is acknowledged and the session goes on; its data is not passed to the
       application. */
    return 1;
}

static BOOL shim_get_access_token(freerdp* instance, AccessTokenType token_type, char** token,
                                  size_t count, ...)
{
    (void)instance, (void)token_type, (void)count;
    /* No token can be supplied, and the output is cleared so the caller does not read a stale
       pointer. */
    if (token)
        *token = NULL;
    return FALSE;
}

/* Polled every 10 ms while FreeRDP pauses between reconnect attempts: a stop ends the
 * pause and the reconnection. */
static BOOL shim_reconnect_pause(freerdp* instance)
{
    return !atomic_load(&shim_of(instance->context)->stop_requested);
}

/* FreeRDP calls this while creating the context, before pelmora_session_new has stored the
   callbacks or written the settings. */
static BOOL shim_client_new(freerdp* instance, rdpContext* context)
{
    shim_context* ctx = shim_of(context);
    InitializeCriticalSection(&ctx->channel_lock);
    InitializeCriticalSection(&ctx->input_lock);
    InitializeCriticalSection(&ctx->size_lock);
    /* Tells shim_client_free that all three critical sections exist and have to be deleted. */
    ctx->locks_ready = true;
    atomic_init(&ctx->clip_ready, false);
    atomic_init(&ctx->requested_format, 0);
    atomic_init(&ctx->connected, false);
    atomic_init(&ctx->stop_requested, false);
    atomic_init(&ctx->credentials_declined, false);
    /* The event is manual-reset and starts unset. It stays set until shim_input_drain resets it,
       which lets a stop leave it set for good; an auto-reset event would be cleared by the first
       wait. */
    ctx->input_event = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!ctx->input_event)
        return FALSE;

    instance->PreConnect = shim_pre_connect;
    instance->PostConnect = shim_post_connect;
    instance->PostDisconnect = shim_post_disconnect;
    instance->VerifyCertificateEx = shim_verify_cert;
    instance->VerifyChangedCertificateEx = shim_verify_changed_cert;
    instance->AuthenticateEx = shim_authenticate;
    instance->LogonErrorInfo = shim_logon_error;
    instance->GetAccessToken = shim_get_access_token;
    return TRUE;
}

/* Released pointers and flags are cleared on the way, so a second call would find nothing left to
   release. Input calls use the queues and input_lock, so none may still be running. */
static void shim_client_free(freerdp* instance, rdpContext* context)
{
    (void)instance;
    shim_context* ctx = shim_of(context);
    free(ctx->clip_text);
    ctx->clip_text = NULL;
    input_queue_free(&ctx->key_queue);
    input_queue_free(&ctx->mouse_queue);
    if (ctx->input_event)
        (void)CloseHandle(ctx->input_event);
    ctx->input_event = NULL;
    if (ctx->locks_ready) {
        DeleteCriticalSection(&ctx->size_lock);
        DeleteCriticalSection(&ctx->input_lock);
        DeleteCriticalSection(&ctx->channel_lock);
        ctx->locks_ready = false;
    }
}

/* --- creation ------------------------------------------------------------------------- */

static bool set_string_if(rdpSettings* s, FreeRDP_Settings_Keys_String key, const char* value)
{
    /* A NULL value leaves the setting as FreeRDP has it and counts as success. */
    return !value || freerdp_settings_set_string(s, key, value);
}

/* Stops at the first setter that fails and returns false. pelmora_session_new then frees the
   context, so partly written settings are not used for a connection. */
static bool write_settings(rdpSettings* s, const pelmora_session_config* c)
{
    /* The connection type goes first: FreeRDP's setter for it also switches the graphics
     * pipeline, RemoteFX and H.264 on or off, and the explicit choices below must win. */
    const uint32_t connection_type = shim_connection_type(c->quality);
    if (!freerdp_set_connection_type(s, connection_type))
        return false;

    /* One choice drives all three H.264 settings. With it off, the graphics pipeline and RemoteFX
       are still requested. */
    const BOOL h264 = c->h264 != 0;
    if (!set_string_if(s, FreeRDP_ServerHostname, c->host) ||
        !freerdp_settings_set_uint32(s, FreeRDP_ServerPort, c->port) ||
        !set_string_if(s, FreeRDP_Username, c->user) ||
        !set_string_if(s, FreeRDP_Password, c->password) ||
        !set_string_if(s, FreeRDP_Domain, c->domain) ||
        !freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, c->width) ||
        !freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, c->height) ||
        !freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32) ||
        !freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, c->keyboard_layout) ||
        !freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, host_is_loopback(c->host)) ||
        !freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, TRUE) ||
        !freerdp_settings_set_bool(s, FreeRDP_GfxH264, h264) ||
        !freerdp_settings_set_bool(s, FreeRDP_GfxAVC444, h264) ||
        !freerdp_settings_set_bool(s, FreeRDP_GfxAVC444v2, h264) ||
        !freerdp_settings_set_bool(s, FreeRDP_RemoteFxCodec, TRUE) ||
        !freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, TRUE) ||
        !freerdp_settings_set_bool(s, FreeRDP_DynamicResolutionUpdate, TRUE) ||
        !freerdp_settings_set_bool(s, FreeRDP_RedirectClipboard, c->clipboard != 0) ||
        !freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, c->auto_reconnect != 0) ||
        !freerdp_settings_set_uint32(s, FreeRDP_AutoReconnectMaxRetries, 10) ||
        !freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, c->audio == PELMORA_AUDIO_LOCAL) ||
        !freerdp_settings_set_bool(s, FreeRDP_RemoteConsoleAudio, c->audio == PELMORA_AUDIO_REMOTE))
        return false;

    /* A scale outside the range, 0 for instance, leaves both factors as they are and does not
       refuse the session. A scale of 150 writes desktop 150 and device 140. */
    if (shim_scale_in_range(c->scale_percent) &&
        (!freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, c->scale_percent) ||
         !freerdp_settings_set_uint32(s, FreeRDP_DeviceScaleFactor,
                                      shim_device_scale(c->scale_percent))))
        return false;

    /* Network detection is on only when the quality choice mapped to auto-detect; the best and
       low-bandwidth choices turn it off. */
    if (!freerdp_settings_set_bool(s, FreeRDP_NetworkAutoDetect,
                                   connection_type == CONNECTION_TYPE_AUTODETECT))
        return false;

    if (c->audio == PELMORA_AUDIO_LOCAL) {
        /* Without a "sys:" argument FreeRDP tries its back ends in turn (pulse, alsa, oss,
         * fake) and keeps the first that opens. */
        char backend[64];
        const char* name = atomic_load(&sound_backend_for_tests);
        const char* params[2] = {"rdpsnd", backend};
        /* The second parameter points to a buffer that is filled only when a back end is named, so
           the count must stay at 1 otherwise. */
        size_t count = 1;
        /* The buffer leaves room for 59 characters after "sys:"; a longer name is cut. */
        if (name) {
            (void)snprintf(backend, sizeof(backend), "sys:%s", name);
            count = 2;
        }
        if (!freerdp_client_add_static_channel(s, count, params))
            return false;
    }
    return true;
}

/* Creates the FreeRDP context first, since the bridge's state lives inside it, then fills it and
   wraps it in a small handle. On failure it frees what it created and returns NULL. No connection
   is made until pelmora_session_run. */
pelmora_session* pelmora_session_new(const pelmora_session_config* config,
                                     const pelmora_session_callbacks* callbacks)
{
    if (!config || !callbacks)
        return NULL;
    /* ContextSize makes FreeRDP allocate the whole shim_context in one block, with its own context
       as the leading part. */
    RDP_CLIENT_ENTRY_POINTS entry = {
        .Size = sizeof(RDP_CLIENT_ENTRY_POINTS),
        .Version = RDP_CLIENT_INTERFACE_VERSION,
        .GlobalInit = shim_global_init,
        .GlobalUninit = shim_global_uninit,
        .ContextSize = sizeof(shim_context),
        .ClientNew = shim_client_new,
        .ClientFree = shim_client_free,
    };
    rdpContext* context = freerdp_client_context_new(&entry);
    if (!context)
        return NULL;
    shim_context* ctx = shim_of(context);
    /* The struct is copied, so the caller's may go away after this call, but whatever user_data
       points to must last as long as callbacks can run. */
    ctx->callbacks = *callbacks;
    ctx->input_observer = atomic_load(&input_observer_for_tests);
    if (!write_settings(context->settings, config)) {
        freerdp_client_context_free(context);
        return NULL;
    }
    pelmora_session* session = calloc(1, sizeof(pelmora_session));
    if (!session) {
        freerdp_client_context_free(context);
        return NULL;
    }
    session->context = ctx;
    return session;
}

/* --- run loop ------------------------------------------------------------------------- */

static bool shim_should_end(shim_context* ctx)
{
    return atomic_load(&ctx->stop_requested) ||
           freerdp_shall_disconnect_context(&ctx->common.context);
}

/* After a network failure: FreeRDP's reconnect routine decides whether the failure is one
 * to reconnect after and tries up to its retry count (a network loss leaves an error
 * behind, which is why the bridge does not look at the last error itself). FreeRDP does not
 * run post-connect again, so the bridge follows the desktop size and reports the
 * connection itself. */
static bool shim_reconnect(shim_context* ctx)
{
    rdpContext* context = &ctx->common.context;
    /* The count covers the whole session and is not reset by a success. It rises before the
       attempt, so a failed reconnection uses up budget as well. With 10 retries for each of 10
       reconnections, at most 100 attempts are made. */
    if (atomic_load(&ctx->stop_requested) ||
        !freerdp_settings_get_bool(context->settings, FreeRDP_AutoReconnectionEnabled) ||
        ctx->reconnects >= SHIM_RECONNECTS_MAX)
        return false;
    ctx->reconnects++;
    if (ctx->callbacks.on_reconnecting)
        ctx->callbacks.on_reconnecting(ctx->callbacks.user_data);
    if (!client_auto_reconnect_ex(context->instance, shim_reconnect_pause))
        return false;
    /* A stop can arrive while the last attempt is succeeding; without this second check the
       application would be told of a connection it has already ended. */
    if (atomic_load(&ctx->stop_requested))
        return false;
    /* The size is brought up to date before on_connected is called, and a failure here ends the
       session. */
    if (!shim_graphics_follow_desktop_size(ctx))
        return false;
    if (ctx->callbacks.on_connected)
        ctx->callbacks.on_connected(ctx->callbacks.user_data);
    return true;
}

static void shim_run_loop(shim_context* ctx)
{
    rdpContext* context = &ctx->common.context;
    /* An endless first wait does not strand earlier input: queueing it set input_event, so the
       wait returns at once. */
    DWORD timeout = INFINITE;
    for (;;) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        /* The handles are fetched anew on each pass because channels and reconnections can change
           them. One slot is held back for input_event. */
        DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
        if (count == 0)
            return;
        handles[count++] = ctx->input_event;
        if (WaitForMultipleObjects(count, handles, FALSE, timeout) == WAIT_FAILED)
            return;
        /* Runs after every wake-up, whatever caused it, and its result limits the next wait. A key
           press due in 40 ms thus goes out on time even when the network is silent. */
        timeout = shim_input_drain(ctx);
        /* A false result means the connection failed. The loop goes on only if shim_reconnect
           restores it, and the stop check below applies to that case too. */
        if (!freerdp_check_event_handles(context) && !shim_reconnect(ctx))
            return;
        if (shim_should_end(ctx))
            return;
    }
}

/* Blocks the calling thread until the session has ended. A session can run once: a second call
   returns PELMORA_END_OTHER and leaves both output values untouched. */
int32_t pelmora_session_run(pelmora_session* session, uint32_t* last_error, uint32_t* error_info)
{
    if (!session)
        return PELMORA_END_OTHER;
    shim_context* ctx = session->context;
    rdpContext* context = &ctx->common.context;
    freerdp* instance = context->instance;
    if (ctx->run_called)
        return PELMORA_END_OTHER;
    ctx->run_called = true;

    /* A stop that came before the run skips the connect altogether, yet the end state still
       carries a cancelled error. */
    if (atomic_load(&ctx->stop_requested)) {
        freerdp_set_last_error_if_not(context, FREERDP_ERROR_CONNECT_CANCELLED);
    } else {
        /* Set before the connect, so that a failed attempt is also followed by freerdp_disconnect. */
        ctx->connect_attempted = true;
        if (freerdp_connect(instance) && !shim_should_end(ctx))
            shim_run_loop(ctx);
    }

    /* The end state is captured before freerdp_disconnect, which could change what FreeRDP
       reports. */
    const shim_end_state end = {
        .last_error = freerdp_get_last_error(context),
        .error_info = freerdp_error_info(instance),
        .connected = atomic_load(&ctx->connected),
        .stop_requested = atomic_load(&ctx->stop_requested),
        .abort_set = freerdp_shall_disconnect_context(context),
        .credentials_declined = atomic_load(&ctx->credentials_declined),
    };
    const int32_t code = shim_end_code(&end);
    if (last_error)
        *last_error = shim_end_last_error(&end);
    if (error_info)
        *error_info = end.error_info;
    if (ctx->connect_attempted)
        (void)freerdp_disconnect(instance);
    return code;
}

void pelmora_session_stop(pelmora_session* session)
{
    if (!session)
        return;
    shim_context* ctx = session->context;
    /* The flag goes first, because the next two calls can wake the session thread and it must then
       see the stop. Aborting interrupts FreeRDP's own waits, while the event ends the run loop's
       wait. */
    atomic_store(&ctx->stop_requested, true);
    (void)freerdp_abort_connect_context(&ctx->common.context);
    (void)SetEvent(ctx->input_event);
}

/* The run must have returned and no other call may still be using the session. Freeing the context
   also runs shim_client_free, which releases the queues and locks, so the handle goes last. */
void pelmora_session_free(pelmora_session* session)
{
    if (!session)
        return;
    freerdp_client_context_free(&session->context->common.context);
    free(session);
}

const char* pelmora_freerdp_version(void)
{
    const char* version = freerdp_get_version_string();
    /* Callers get an empty string in place of NULL. */
    return version ? version : "";
}

/* --- test seams ----------------------------------------------------------------------- */

struct rdp_context* pelmora_shim_testing_context(pelmora_session* session)
{
    /* The context still belongs to the session and becomes invalid once that is freed. */
    return session ? &session->context->common.context : NULL;
}

void pelmora_shim_testing_set_sound_backend(const char* name)
{
    atomic_store(&sound_backend_for_tests, name);
}

void pelmora_shim_testing_set_input_observer(const pelmora_shim_testing_input_observer* observer)
{
    /* Sessions keep this pointer and the drain calls through it, so the observer must outlive the
       sessions created while it is set. NULL turns observation off for later ones. */
    atomic_store(&input_observer_for_tests, observer);
}
