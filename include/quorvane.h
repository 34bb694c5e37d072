/**
 * @file
 * quorvane.h - Quorvane push-notification client library, public C interface.
 *
 * The library keeps one process-wide state and at most one MQTT connection, so no
 * function takes a handle. A typical application:
 *
 *     Quorvane_init_ex("https://client.example", "https://push.example");
 *     Quorvane_register(szAppKey, szAppSecret);
 *     ClientCallbacks cb = { pMyContext, OnLost, OnMessage };
 *     Quorvane_connect_ex(&cb);
 *     Quorvane_subscribePublic();
 *     ...                          messages arrive in OnMessage
 *     Quorvane_disconnect_ex();
 *     Quorvane_finish();
 *
 * Results
 *   Every function but Quorvane_free, Quorvane_strerror and Quorvane_version returns an
 *   int32_t result code: 0 on success, otherwise one of the QUORVANE_E_* codes below. Some
 *   codes form families, a base plus the absolute value of a lower layer's code (see each
 *   constant). Quorvane_strerror turns any of them into a sentence.
 *
 * Ownership
 *   Text arguments are NUL-terminated byte strings in the application's code page; the
 *   library copies what it keeps. Buffers the library returns (alias, tags, ticket) come
 *   from the C heap, belong to the caller and are released with Quorvane_free.
 *
 * Threading
 *   Any function may be called from any thread at any time; the result is as if the calls
 *   had run one after another in some order. The channel's MQTT calls run on threads of
 *   the library's own, so a call waits only for its own answer, within its bound: connect
 *   20 s (plus 10 s per topic subscribed again after a lost session), subscribe and
 *   unsubscribe 10 s, publish 10 s for a place in the outgoing window (at once from the
 *   message callback), platform calls 30 s. Quorvane_disconnect, Quorvane_disconnect_ex,
 *   Quorvane_destroy, Quorvane_finish and Quorvane_setReconnect(0, 0) return within 1 s at
 *   any moment, and a call they end returns within 1 s after them (QUORVANE_E_NO_CLIENT
 *   once the client is destroyed, 20003 once it is disconnected). Quorvane_create waits for
 *   the calls queued on the client it replaces. The message callback runs on the MQTT
 *   library's receiving thread (while it runs nothing else is read from the broker), the
 *   connection-lost callback on a thread of the library's own, one loss after another;
 *   their texts are valid only during the call. Inside either callback the calls that open
 *   or close the channel return QUORVANE_E_IN_CALLBACK (Quorvane_connect, the subscribe
 *   forms, Quorvane_publish and Quorvane_disconnect work in the connection-lost callback);
 *   Quorvane_publish, Quorvane_isConnected, Quorvane_setCallbacks and the platform calls
 *   work in both. Once Quorvane_setCallbacks or Quorvane_destroy has returned, nothing
 *   reaches the callbacks replaced: both wait for a callback running on another thread, so
 *   a callback must not wait for the thread that calls them. The MQTT library's trace
 *   callback and level are process-wide: this library sets them while it connects.
 *
 * Settings (environment variables, each read once when first needed)
 *   QUORVANE_CLIENT_TOKEN  value of the "token" request field (default "907215")
 *   QUORVANE_CA_BUNDLE     CA bundle file for verifying the platform's and the broker's
 *                          TLS certificates; it replaces the system trust store on both.
 *                          Default: the system trust store, on both: on Linux OpenSSL's
 *                          default file (SSL_CERT_FILE, else the distribution's bundle); on
 *                          Windows the Root and intermediate CA stores of the machine and
 *                          the user, read at the first Quorvane_init_ex (docs/tls.md)
 *   QUORVANE_CLIENT_CERT   PEM file with the client's certificate (chain), offered to the
 *                          broker and the platform for mutual TLS (default: none); it may
 *                          hold the private key as well
 *   QUORVANE_CLIENT_KEY    PEM file with that certificate's private key, unencrypted
 *                          (default: taken from QUORVANE_CLIENT_CERT). A file that cannot be
 *                          read fails Quorvane_connect with 20001 and the platform calls with
 *                          60058, before anything is sent, with a log line naming it
 *   QUORVANE_CODE_PAGE     narrow code page of the application's texts: the texts of the
 *                          platform's answers are converted to it once the answer is
 *                          parsed (a JSON escape such as `\u00e9` and raw UTF-8 alike;
 *                          what it cannot represent becomes "?"), and alias, tags, session
 *                          identifier and user name are converted from it to UTF-8
 *                          before they are sent (any ASCII-compatible iconv name,
 *                          default UTF-8, which sends the texts unchanged). The
 *                          identifiers an answer carries are not converted: the client
 *                          identifier and broker URI go to the MQTT library, and the
 *                          ticket to the application, in UTF-8 (an ill-formed sequence
 *                          as "?"), since the MQTT library takes identifiers and topics
 *                          in UTF-8 only
 *   QUORVANE_ALLOW_HTTP    "1" lets platform calls use http:// base URLs, for local
 *                          emulators only; otherwise a base URL must start with
 *                          https:// (QUORVANE_E_NOT_CONFIGURED, nothing is sent)
 *   QUORVANE_ALLOW_PLAINTEXT  "1" lets the broker channel use a URI without TLS (tcp://,
 *                          ws://, none), and the platform calls http://, for local tests
 *                          only: the app secret then travels in clear. Otherwise a broker
 *                          URI must start with ssl://, mqtts:// or wss://
 *                          (QUORVANE_E_NOT_CONFIGURED, nothing is sent)
 *   QUORVANE_DEBUG_OUTPUT  file to which every diagnostic line is appended; "-" means
 *                          standard error; unset or empty discards them. Texts from
 *                          outside (topics, the platform's answers, the libraries' words)
 *                          appear with their control bytes written as C escapes
 *                          (backslash and n, r or t; backslash, x and two hex digits for
 *                          the others), so that each line is one line of the library's
 *   QUORVANE_DEVICE_SIGNATURE  this device's signature for the platform, in place of the
 *                          one computed from the machine (one per instance, when several
 *                          instances of an app share a device); unset or empty: computed
 *   QUORVANE_KEEPALIVE     MQTT keep-alive interval in seconds, 5 to 3600 (default 60). A
 *                          broker that stops answering is noticed, and the connection-lost
 *                          callback called, about 2.5 intervals after its last answer. Read
 *                          at the first connect; any other value is refused then with an
 *                          ERROR line naming it, and 60 is used
 *   QUORVANE_NETWORK_WATCH  "1" (default) or "0": whether the library watches the
 *                          machine's network (addresses added or removed, links going down
 *                          or up, the default route replaced) and its waking from sleep. On
 *                          such a change a connected client checks its connection with one
 *                          round trip to the broker (an unsubscribe from a topic nobody
 *                          subscribes, "quorvane/connection-check"); no answer within 5 s
 *                          counts as a loss (connection-lost callback, then reconnection
 *                          when it is on), so a dead connection is noticed within about 6 s
 *                          of the change. A live one is left alone: an unrelated change
 *                          costs one round trip. A burst of changes makes one check; a
 *                          reconnection waiting for its next attempt makes it at once. One
 *                          INFO line under "CheckConnection" starts each check and one gives
 *                          its outcome. The watcher is one thread that sleeps until the
 *                          system reports a change, and wakes every 5 s to tell a resume
 *                          from sleep. Read at the first Quorvane_create; another value:
 *                          an ERROR line naming it, and 1
 *   QUORVANE_MAX_INFLIGHT_QOS1  how many QoS 1 messages may await the broker's PUBACK at
 *                          once, 1 to 65535 (default 4096; another value: an ERROR line
 *                          naming it, and the default)
 *   QUORVANE_MAX_INFLIGHT_QOS2  how many QoS 2 messages may be in flight at once, 1 to
 *                          65535 (default 20, mosquitto's own limit: a broker drops a client
 *                          that sends more than it allows)
 *   QUORVANE_PROXY         proxy URL ("http://[user:password@]host:port", credentials
 *                          %-encoded; the user part runs to the last "@" before the
 *                          host, so an "@" of the password may stay unencoded) for both
 *                          the platform calls and the broker connection, read alike for
 *                          both, or "none" for no proxy; it overrides the proxy
 *                          variables and no_proxy. Unset or empty: the environment decides,
 *                          for both channels by libcurl's rules: https_proxy, else
 *                          HTTPS_PROXY, for https://, ssl://, mqtts:// and wss://;
 *                          http_proxy for the others; else all_proxy/ALL_PROXY; no_proxy,
 *                          else NO_PROXY, excludes hosts; an empty variable counts as
 *                          unset. The broker is reached through HTTP CONNECT proxies only.
 *                          Where the MQTT library would still take https_proxy (or
 *                          http_proxy for tcp://) although the rules say direct (the
 *                          variable empty, the broker in no_proxy, QUORVANE_PROXY=none),
 *                          Quorvane_connect returns 20001 with an ERROR line naming the
 *                          variable, and nothing is sent. A value that is not a proxy URL
 *                          (no host, a port outside 1 to 65535) fails the platform calls
 *                          with 60005 and Quorvane_connect with 20001, each with a line
 *                          saying why; every line shows the user part as "***". Where no variable names a
 *                          proxy, Windows' Internet settings do (ProxyEnable,
 *                          ProxyServer, ProxyOverride; docs/proxies.md)
 *
 * TLS
 *   Both the platform calls and the broker connection use TLS 1.2 or later (1.3 included),
 *   whatever the system's OpenSSL configuration allows. A server that offers only TLS 1.0
 *   or 1.1 fails the handshake before anything is sent (60035 for the platform, 20001 for
 *   the broker), with a log line saying so. The broker connection offers only cipher suites
 *   defined from TLS 1.2 on (AEAD or SHA-2, with forward secrecy).
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QUORVANE_BUILDING)
#    define QUORVANE_API __declspec(dllexport)
#  else
#    define QUORVANE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) && defined(QUORVANE_BUILDING)
#  define QUORVANE_API __attribute__((visibility("default")))
#else
#  define QUORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---------------------------------------------------------------------- */

/** The version of this header and of the library built with it. The build takes the project's
 * version from the first three lines, so the two are always the same, and stops when the
 * string of the fourth does not match them. @{ */
#define QUORVANE_VERSION_MAJOR 1
#define QUORVANE_VERSION_MINOR 3
#define QUORVANE_VERSION_PATCH 0
#define QUORVANE_VERSION_STRING "1.3.0"
/** @} */

/* ---- Result codes ---------------------------------------------------------------- */

/** Success. */
#define QUORVANE_OK                      0
/** A required argument is null; Quorvane_isConnected also when no MQTT client exists;
 * Quorvane_setReconnect: the delays are invalid. */
#define QUORVANE_E_NULL_ARGUMENT         10001
/** A setting the operation needs is empty: app key, app secret or the base URL; or the
 * base URL does not start with https:// (see QUORVANE_ALLOW_HTTP); or the broker URI does
 * not start with ssl://, mqtts:// or wss:// (see QUORVANE_ALLOW_PLAINTEXT). */
#define QUORVANE_E_NOT_CONFIGURED        10002
/** Not registered: no client identifier (or, for Quorvane_create, no broker URI). */
#define QUORVANE_E_NOT_REGISTERED        10003
/** No MQTT client exists: call Quorvane_create or Quorvane_connect_ex first. */
#define QUORVANE_E_NO_CLIENT             10004
/** The function was called from inside one of the library's callbacks, where it is not
 * allowed (see Threading); nothing was changed. */
#define QUORVANE_E_IN_CALLBACK           10005
/** Quorvane_publish: the window of the message's QoS (its messages queued or not yet
 * acknowledged by the broker) stayed full for 10 s, or was full in the message callback,
 * so the broker does not acknowledge, or does so too slowly, or takes no bytes; the
 * message was not taken. No other failure gives this code. */
#define QUORVANE_E_PUBLISH_WINDOW_FULL   10006
/** 20000 + |rc|: the MQTT library returned rc (a broker refusal 1..5 or a negative code). */
#define QUORVANE_E_MQTT_BASE             20000
/** 30000 + rc: creating the MQTT client returned a positive rc. */
#define QUORVANE_E_MQTT_CREATE_BASE      30000
/** 40000 + |status|: the platform answered with a status other than 0 and 200; or an
 * answer without a usable status came with that HTTP status, not 2xx (a proxy's or gateway's
 * refusal in front of the platform, such as 40429 or 40503). */
#define QUORVANE_E_PLATFORM_STATUS_BASE  40000
/** The platform's answer is not JSON, or carries no usable status where one is needed
 * (Quorvane_revokePrivate; the other calls take a status-less answer with a 2xx HTTP status
 * as accepted). */
#define QUORVANE_E_BAD_RESPONSE          40001
/** A member the operation needs is missing from the answer or has the wrong type. */
#define QUORVANE_E_BAD_MEMBER            40002
/** Memory could not be obtained. */
#define QUORVANE_E_NO_MEMORY             50002
/** 60000 + |rc|: the HTTPS request failed; rc is libcurl's code (2: no transfer could be
 * set up, 7: missing argument or host unreachable). */
#define QUORVANE_E_TRANSPORT_BASE        60000
/** The platform redirected more than 5 times, which is taken for a redirect loop: the
 * request ends at the sixth redirect (60000 + libcurl's CURLE_TOO_MANY_REDIRECTS). */
#define QUORVANE_E_TOO_MANY_REDIRECTS    60047

/* ---- Callback types -------------------------------------------------------------- */

/** The connection to the broker was lost. szCause may be null (the MQTT library gives no
 * cause for most losses). Runs on a thread of the library's own; szCause is valid only
 * during the call. By default the library does not reconnect by itself: call
 * Quorvane_connect again, from here or from an application thread (see Threading). With
 * Quorvane_setReconnect it does, on a thread of its own, once this callback has returned. */
typedef void (*ConnectionLostCallback)(void* pContext, char* szCause);

/** A message arrived. szTopic is NUL-terminated; pPayload holds nPayloadLen bytes and is
 * not NUL-terminated; nQos is 0, 1 or 2. Runs on the MQTT library's thread; topic and
 * payload are freed as soon as the callback returns. A message whose topic holds a NUL
 * byte is acknowledged and logged, but never handed to this callback. */
typedef void (*MessageArrivedCallback)(void* pContext, char* szTopic, void* pPayload,
                                       int32_t nPayloadLen, int32_t nQos);

/** Callbacks for Quorvane_connect_ex; read only during that call. Any field may be null. */
typedef struct ClientCallbacks {
    void* pContext;                          /**< handed back as the first callback argument */
    ConnectionLostCallback fnConnectionLost;  /**< see ConnectionLostCallback */
    MessageArrivedCallback fnMessageArrived;  /**< see MessageArrivedCallback */
} ClientCallbacks;

/* ---- Lifecycle ------------------------------------------------------------------- */

/** Initialise the library. The first call (while not initialised) stores both base URLs
 * ("https://host[:port]"; a trailing "/" is dropped when a call is made) and opens the
 * diagnostic log; nested calls only count. Each call that returns 0 must be balanced by
 * one Quorvane_finish.
 * Returns 0, or QUORVANE_E_NULL_ARGUMENT when either argument is null (nothing happens).
 * A log that cannot be opened is reported in the log lines, not in the result. */
QUORVANE_API int32_t Quorvane_init_ex(const char* szPlatformDomain, const char* szPushDomain);

/** Quorvane_init_ex with the built-in default base URLs. Returns 0. */
QUORVANE_API int32_t Quorvane_init(void);

/** Balance one initialisation; the one that brings the count back to 0 closes the log.
 * Registration results and the MQTT client are left untouched. Always returns 0. */
QUORVANE_API int32_t Quorvane_finish(void);

/** Release a buffer returned by the library. A null pointer is ignored. */
QUORVANE_API void Quorvane_free(void* pBuffer);

/** An English sentence saying what a result code means, for messages and logs. Families are
 * decoded: 20000 + n gives the MQTT library's or the broker's reading (both, where a broker
 * refusal n and the library's error -n share the code), 40000 + status the platform's,
 * 60000 + n libcurl's own text. Any other code gets "unknown result code".
 * Never null. The text is static: do not free or change it; it stays valid for the life of
 * the process. May be called from any thread, also before Quorvane_init and from inside a
 * callback. */
QUORVANE_API const char* Quorvane_strerror(int32_t nCode);

/** The library's version, "major.minor.patch" ("1.3.0"): the QUORVANE_VERSION_STRING of the
 * header it was built with, which may differ from the one an application was compiled
 * against. Never null; the text is static: do not free or change it. May be called from any
 * thread at any time, also before Quorvane_init and from inside a callback. */
QUORVANE_API const char* Quorvane_version(void);

/* ---- Platform operations (block up to 30 s) --------------------------------------- */

/** Store the app key and secret, then ask the platform (first base URL) for this device's
 * client identifier and broker URI and store both. The key and secret are stored whatever
 * the outcome, identifier and URI only on success, all together once the request has ended
 * (calls on other threads meanwhile see the earlier registration). An empty key or secret is not refused
 * here: the platform answers it (40401 for wrong credentials).
 * Returns 0, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED (the platform URL does
 * not start with https://), 60000 + |rc| (transport; 60003 when the library was not
 * initialised), 40000 + |status|, QUORVANE_E_BAD_RESPONSE, QUORVANE_E_BAD_MEMBER. */
QUORVANE_API int32_t Quorvane_register(const char* szAppKey, const char* szAppSecret);

/** Set this client's alias on the platform. The text (may be empty) is sent in UTF-8,
 * converted from QUORVANE_CODE_PAGE. Returns 0, QUORVANE_E_NULL_ARGUMENT,
 * QUORVANE_E_NOT_CONFIGURED (app key, secret or platform URL empty, or that URL not
 * https://), QUORVANE_E_NOT_REGISTERED, 60000 + |rc|, 40000 + |status|,
 * QUORVANE_E_BAD_RESPONSE, QUORVANE_E_BAD_MEMBER. */
QUORVANE_API int32_t Quorvane_setAlias(const char* szAlias);

/** Read this client's alias. On success *ppAlias receives a NUL-terminated heap buffer
 * (release it with Quorvane_free) and *pnAliasLen its length without the NUL; on failure
 * neither is written (at QUORVANE_E_NO_MEMORY only *pnAliasLen is).
 * Returns the codes of Quorvane_setAlias and QUORVANE_E_NO_MEMORY. */
QUORVANE_API int32_t Quorvane_getAlias(char** ppAlias, int32_t* pnAliasLen);

/** Set this client's tags: one text (for example "a,b"), sent as Quorvane_setAlias sends.
 * Returns the codes of Quorvane_setAlias. */
QUORVANE_API int32_t Quorvane_setTags(const char* szTags);

/** Read this client's tags, joined with ",". Buffer and length as for Quorvane_getAlias.
 * Returns the codes of Quorvane_getAlias. */
QUORVANE_API int32_t Quorvane_getTags(char** ppTags, int32_t* pnTagsLen);

/** Ask the platform (second base URL) for the permission to receive private messages for
 * a session and user. On success *ppTicket receives the ticket as a NUL-terminated heap
 * buffer (release with Quorvane_free) and *pnTicketLen its length: an identifier in the
 * UTF-8 the platform sent, not converted to QUORVANE_CODE_PAGE; pass it unchanged to
 * Quorvane_subscribePrivate. Returns 0, QUORVANE_E_NULL_ARGUMENT,
 * QUORVANE_E_NOT_CONFIGURED (app key, secret or push URL empty, or that URL not https://),
 * QUORVANE_E_NOT_REGISTERED, 60000 + |rc| (QUORVANE_E_TOO_MANY_REDIRECTS among them),
 * 40000 + |status|, QUORVANE_E_BAD_RESPONSE, QUORVANE_E_BAD_MEMBER (no ticket in the
 * answer), QUORVANE_E_NO_MEMORY. */
QUORVANE_API int32_t Quorvane_grantPrivate(const char* szSessionId, const char* szUsername,
                                           char** ppTicket, int32_t* pnTicketLen);

/** Give that permission back. Subscriptions are not touched.
 * Returns the codes of Quorvane_grantPrivate but QUORVANE_E_BAD_MEMBER and
 * QUORVANE_E_NO_MEMORY. */
QUORVANE_API int32_t Quorvane_revokePrivate(const char* szSessionId, const char* szUsername);

/* ---- Message channel ---------------------------------------------------------------- */

/** Create the MQTT client for the registered broker URI and client identifier. A client
 * created earlier is destroyed first (as by Quorvane_destroy). Returns 0,
 * QUORVANE_E_NOT_REGISTERED, QUORVANE_E_NOT_CONFIGURED (the broker URI selects no TLS, see
 * QUORVANE_ALLOW_PLAINTEXT; nothing is created or destroyed), 20000 + |rc| or 30000 + rc (the MQTT library refused the URI
 * or identifier; until the next successful create the functions below then answer
 * QUORVANE_E_NO_CLIENT, and Quorvane_isConnected QUORVANE_E_NULL_ARGUMENT),
 * QUORVANE_E_NO_MEMORY, QUORVANE_E_IN_CALLBACK. */
QUORVANE_API int32_t Quorvane_create(void);

/** Store the callbacks and context (each may be null: nothing is then forwarded). They stay
 * across Quorvane_disconnect and Quorvane_connect. May be called at any time, also while
 * connected and from inside a callback; once it has returned nothing reaches the callbacks
 * it replaced (see Threading). Returns 0, QUORVANE_E_NO_CLIENT, 20000 + |rc|. */
QUORVANE_API int32_t Quorvane_setCallbacks(void* pContext, ConnectionLostCallback fnConnectionLost,
                                           MessageArrivedCallback fnMessageArrived);

/** Connect to the broker (MQTT 3.1.1, persistent session, keep-alive QUORVANE_KEEPALIVE,
 * by default 60 s) with the app key
 * and secret as user name and password, over TLS 1.2 or later ("ssl://", "mqtts://" and
 * "wss://" URIs; others only with QUORVANE_ALLOW_PLAINTEXT), verified against
 * QUORVANE_CA_BUNDLE or the system store, host name included. Waits up to 20 s for the
 * broker (a stop on another thread ends the wait within 1 s: then 20003, or
 * QUORVANE_E_NO_CLIENT once destroyed). On a
 * client that is connected it returns 0 at once with one INFO line and keeps that
 * connection, also when a connection-lost callback reconnects at the same time.
 * A failure writes, after "Failed to connect, rc = %d", a line with the reason: OpenSSL's
 * text for a TLS failure, the meaning of a broker refusal, or what the MQTT library traced.
 * When the broker reports that it holds no session for this client (it restarted without
 * saving its state, or dropped it), every topic subscribed through this client and not
 * unsubscribed since is subscribed again, with the QoS asked for, before the call returns
 * (one INFO line per topic); a failed one makes the call return its code, while the
 * connection stays open and the other topics are still tried. A broker that kept the
 * session is sent nothing again. May be called from the connection-lost callback.
 * While connected, a network change or a resume from sleep makes the client check its
 * connection (see QUORVANE_NETWORK_WATCH); during the check it counts as connected.
 * Returns 0, QUORVANE_E_NO_CLIENT, QUORVANE_E_IN_CALLBACK (message callback),
 * QUORVANE_E_NOT_CONFIGURED (the broker URI registered now selects no TLS), 20000 + |rc|
 * (a broker refusal code 1..5 or a negative MQTT library code; 20005 is "not
 * authorised"), or the code of a failed re-subscription (see Quorvane_subscribe). */
QUORVANE_API int32_t Quorvane_connect(void);

/** Destroy the MQTT client and forget its subscriptions and the messages still queued. A
 * connection still open is closed at once (Quorvane_disconnect_ex ends the channel in
 * order); the replaced client reports no loss and is not reconnected. Waits for a callback
 * in progress on another thread to return, and otherwise returns within 1 s; calls waiting
 * on the client return QUORVANE_E_NO_CLIENT. Without a client it does nothing. Returns 0,
 * or QUORVANE_E_IN_CALLBACK (nothing is destroyed). */
QUORVANE_API int32_t Quorvane_destroy(void);

/** Subscribe to szTopic (passed unchanged) with QoS nQos, and remember it for subscribing
 * again after a lost session (see Quorvane_connect). When the broker grants a lower QoS
 * the call still returns 0 and writes the INFO line "subscribed %s with QoS %d, granted
 * QoS %d". Waits up to 10 s for the broker's answer: without one the MQTT library closes
 * the connection (a loss, reconnected when that is on), and an ERROR line says so.
 * Returns 0, QUORVANE_E_NULL_ARGUMENT (szTopic null or empty; nothing is sent),
 * QUORVANE_E_NO_CLIENT, QUORVANE_E_IN_CALLBACK (message callback), 20128 (the broker
 * refused the subscription), 20000 + |rc| (20001 after 10 s: no answer, for instance from
 * a broker that refuses a filter by closing the connection). */
QUORVANE_API int32_t Quorvane_subscribe(const char* szTopic, int32_t nQos);

/** Remove the subscription to szTopic; it is forgotten whatever the broker answers.
 * Returns 0, QUORVANE_E_NULL_ARGUMENT (szTopic null or empty; nothing is sent),
 * QUORVANE_E_NO_CLIENT, QUORVANE_E_IN_CALLBACK (message callback), 20000 + |rc|. */
QUORVANE_API int32_t Quorvane_unsubscribe(const char* szTopic);

/** Subscribe with QoS 2 to the private topic "/<app key>/ticket/<ticket>".
 * Returns 0, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED (no app key yet), and the
 * codes of Quorvane_subscribe. Note that RabbitMQ turns "." in topic names into "/", so an
 * app key holding "." gives other topics there. */
QUORVANE_API int32_t Quorvane_subscribePrivate(const char* szTicket);

/** Remove that subscription. Codes as for Quorvane_subscribePrivate. */
QUORVANE_API int32_t Quorvane_unsubscribePrivate(const char* szTicket);

/** Subscribe with QoS 2 to the application's public topic "/<app key>/5".
 * Returns 0, QUORVANE_E_NOT_CONFIGURED, and the codes of Quorvane_subscribe. */
QUORVANE_API int32_t Quorvane_subscribePublic(void);

/** Remove that subscription. Codes as for Quorvane_subscribePublic. */
QUORVANE_API int32_t Quorvane_unsubscribePublic(void);

/** Publish nPayloadLen bytes of pPayload (not retained) to szTopic with QoS nQos. pPayload
 * must not be null, even for a zero-length message. Success means the library took a copy
 * into the client's outgoing queue, which its own thread hands to the MQTT library in
 * order: the call never waits for the network, and a message of any size published from
 * the message callback goes out once the callback has returned. A message taken is never
 * dropped by the library: one whose connection is lost is sent after the client connects
 * again (Quorvane_destroy drops what is still queued). Each QoS has its window of messages
 * queued or awaiting the broker's acknowledgement: QoS 0 and 1 up to
 * QUORVANE_MAX_INFLIGHT_QOS1 (default 4096), QoS 2 up to QUORVANE_MAX_INFLIGHT_QOS2
 * (default 20, mosquitto's own limit), each 1 to 65535, and 64 MiB of payload queued
 * beside the first message. While the window is full the call waits up to 10 s (from the
 * message callback it returns QUORVANE_E_PUBLISH_WINDOW_FULL at once). A connection on
 * which the broker takes no bytes for 10 s while a message waits to be sent counts as
 * lost (connection-lost callback; reconnection when it is on); a slow link that keeps
 * taking bytes is not cut off. A broker that answers QoS 2 with PUBACK (RabbitMQ) is named
 * once in an ERROR line, and the client's further QoS 2 messages are sent at QoS 1 (until
 * it is destroyed); the library never sends a message again within a session (only after
 * a reconnect, as MQTT 3.1.1 asks). On such a broker the QoS 2 messages sent before it was
 * found out (at most the QoS 2 window) stay unfinished in the MQTT library, which sends them
 * again after every reconnect of the same client, and the broker delivers them again each
 * time: a new client (Quorvane_destroy, Quorvane_connect_ex) ends that.
 * Returns 0, QUORVANE_E_NULL_ARGUMENT (szTopic or pPayload null, szTopic empty or holding
 * "+" or "#", nPayloadLen negative; nothing is sent), QUORVANE_E_NO_CLIENT,
 * QUORVANE_E_PUBLISH_WINDOW_FULL, QUORVANE_E_NO_MEMORY, 20003 (not connected), 20005
 * (szTopic not UTF-8), 20009 (nQos not 0, 1 or 2). A broker may drop a message that its ACL
 * forbids and still acknowledge it (mosquitto does). */
QUORVANE_API int32_t Quorvane_publish(const char* szTopic, int32_t nPayloadLen,
                                      const void* pPayload, int32_t nQos);

/** Create, set the callbacks of *pCallbacks and connect, in one call; when setting the
 * callbacks or connecting fails the client is destroyed again. An earlier client is
 * silenced and disconnected before the new one connects: it reports no loss and is not
 * reconnected. Waits up to 20 s for the broker; QUORVANE_E_NO_CLIENT when another thread
 * destroyed or replaced the new client meanwhile.
 * Returns 0, QUORVANE_E_NULL_ARGUMENT (pCallbacks null; nothing is created),
 * QUORVANE_E_IN_CALLBACK, or the first failing step's code (see Quorvane_create,
 * Quorvane_setCallbacks, Quorvane_connect). */
QUORVANE_API int32_t Quorvane_connect_ex(const ClientCallbacks* pCallbacks);

/** Disconnect, letting the outgoing queue and the exchanges in progress finish for a
 * moment (at most 0.4 s; returns within 1 s in all); client, callbacks, remembered
 * subscriptions and messages still queued stay, sent once connected again. Returns 0, QUORVANE_E_NO_CLIENT, QUORVANE_E_IN_CALLBACK
 * (message callback), 20000 + |rc|. */
QUORVANE_API int32_t Quorvane_disconnect(void);

/** Disconnect, clear the callbacks and destroy the client, in one call. When the
 * disconnection fails it stops there. Returns 0, QUORVANE_E_NO_CLIENT,
 * QUORVANE_E_IN_CALLBACK, 20000 + |rc|. */
QUORVANE_API int32_t Quorvane_disconnect_ex(void);

/** Reconnect by itself after a lost connection, or not (the default). Process-wide: it applies
 * to the current client and to later ones, stays across Quorvane_finish and
 * Quorvane_init_ex, and reaches a reconnection in progress at its next wait.
 *
 * nMinDelayMs and nMaxDelayMs, in milliseconds: 0 and 0 turn it off; otherwise
 * 1 <= nMinDelayMs <= nMaxDelayMs. After a loss of a connection that the application opened
 * (Quorvane_connect or Quorvane_connect_ex returned 0, or the connection-lost callback
 * connected) and has not closed, the library first calls the connection-lost callback,
 * then waits and attempts Quorvane_connect, again and again. The
 * wait before attempt n is drawn uniformly from [d/2, d] (whole milliseconds), where
 * d = nMinDelayMs * 2^(n-1), at most nMaxDelayMs: so the first wait lies between half of and
 * all of nMinDelayMs, and no wait is longer than nMaxDelayMs. Each attempt connects and
 * subscribes again as Quorvane_connect does (the topics of a session the broker lost), and
 * writes the INFO line "reconnect attempt %d in %d ms" before its wait; the attempt that
 * connects writes "reconnected after %d attempts". Quorvane_isConnected tells the state at
 * any moment. An attempt that connects but cannot subscribe a topic again ends it as
 * Quorvane_connect would: connected, with an ERROR line for the topic.
 *
 * It ends, without a further attempt, when an attempt connects; when it finds the client
 * connected by the application (from the callback or from another thread: attempts and
 * the application's connects run one at a time, so there is never a second connection);
 * and when the application calls Quorvane_disconnect, Quorvane_disconnect_ex,
 * Quorvane_destroy, Quorvane_create, Quorvane_connect_ex, the Quorvane_finish that balances
 * the last initialisation, or Quorvane_setReconnect(0, 0) (an INFO line "reconnection
 * stopped before attempt %d: ..." says which). Each of these ends a wait at once and
 * returns within 1 s, also while an attempt is connecting (that attempt is closed again
 * when it connects; to a broker that does not answer it ends at the connect time-out of
 * 20 s, on Windows before 10 version 2004 also to one that refuses, see docs/windows.md). A
 * connection that the application closed, or opened before such a Quorvane_finish,
 * is not reconnected after a later loss.
 * A broker that pushes this client off (another process connected with the same client
 * identifier) counts as a loss: run one process per client identifier.
 *
 * Returns 0, or QUORVANE_E_NULL_ARGUMENT for invalid values (a negative one, min > max, or
 * min 0 with max > 0), with an ERROR line; the setting is then unchanged.
 * Threads: may be called at any time, from any thread, also before Quorvane_init_ex and from
 * inside both callbacks; it does not wait. */
QUORVANE_API int32_t Quorvane_setReconnect(int32_t nMinDelayMs, int32_t nMaxDelayMs);

/** Write the connection state: *pbDisconnected = 0 when connected, 1 when not.
 * Returns 0, or QUORVANE_E_NULL_ARGUMENT when pbDisconnected is null or no MQTT client
 * exists (nothing is written then). */
QUORVANE_API int32_t Quorvane_isConnected(unsigned char* pbDisconnected);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
