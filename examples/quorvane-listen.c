/*
 * quorvane-listen: the model of how an application uses the Quorvane library.
 *
 * It initialises the library with the platform's two base URLs, registers with an app key
 * and app secret, connects to the broker the platform assigned, subscribes to the app's
 * public topic (and, with -p, to the private topic of a ticket it obtains), and prints
 * every message until Ctrl-C or until COUNT messages have arrived. Then it gives back what
 * it took and exits. Every failing call is reported with its result code and what to do.
 *
 *   quorvane-listen [-n COUNT] [-p SESSION:USER] PLATFORM_URL PUSH_URL APP_KEY APP_SECRET
 */
#define _POSIX_C_SOURCE 200809L

#include <quorvane.h>

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* What a user can do about a result code. Some codes form families: a base plus the
 * absolute value of a lower layer's code (MQTT library, platform status, libcurl). */
static const char* DescribeResult(int32_t rc) {
    switch (rc) {
    case QUORVANE_E_NULL_ARGUMENT: return "a required argument was null (a bug in the caller)";
    case QUORVANE_E_NOT_CONFIGURED: return "app key, app secret or base URL is empty, or the base URL is not https://: pass them to init and register";
    case QUORVANE_E_NOT_REGISTERED: return "not registered yet: call Quorvane_register first and check its result";
    case QUORVANE_E_NO_CLIENT: return "no MQTT client: call Quorvane_connect_ex (or Quorvane_create) first";
    case QUORVANE_E_IN_CALLBACK: return "this function may not be called from inside a library callback: call it from an application thread";
    case QUORVANE_E_PUBLISH_WINDOW_FULL: return "the broker acknowledged none of the messages in flight for 10 s: check the broker (RabbitMQ never completes QoS 2), or publish at a lower QoS";
    case QUORVANE_E_MQTT_BASE + 128: return "the broker refused the subscription";
    case QUORVANE_E_BAD_RESPONSE: return "the platform's answer is not JSON or has no status: check the base URLs";
    case QUORVANE_E_BAD_MEMBER: return "the platform's answer lacks a member this call needs: check the base URLs";
    case QUORVANE_E_NO_MEMORY: return "out of memory";
    }
    if (rc >= QUORVANE_E_TRANSPORT_BASE) {
        switch (rc - QUORVANE_E_TRANSPORT_BASE) {
        case 1: return "the platform redirected to a URL other than https://, which is not followed";
        case 3: return "the base URL is malformed, or the library is not initialised";
        case 6: return "the platform's host name does not resolve: check the base URL";
        case 7: return "cannot connect to the platform: is it running, is the URL right?";
        case 23: return "the platform's answer was longer than 16 MiB";
        case 28: return "the platform did not answer in time";
        case 35: return "the TLS handshake with the platform failed";
        case 52: case 56: return "the platform closed the connection: check that the URL speaks HTTPS";
        case 60: return "the platform's certificate is not trusted: point QUORVANE_CA_BUNDLE at the CA that issued it";
        case 77: return "the CA bundle cannot be read: check QUORVANE_CA_BUNDLE";
        default: return "the HTTPS request failed (the code past 60000 is libcurl's); set QUORVANE_DEBUG_OUTPUT=- for details";
        }
    }
    if (rc > QUORVANE_E_PLATFORM_STATUS_BASE && rc < QUORVANE_E_PLATFORM_STATUS_BASE + 10000) {
        switch (rc - QUORVANE_E_PLATFORM_STATUS_BASE) {
        case 400: return "the platform found the request malformed";
        case 401: return "the platform refused the app key or app secret: check both";
        case 403: return "the platform does not allow this request for this app";
        case 404: return "the platform does not know this client or path: register again, check the base URLs";
        default: return "the platform refused the request (the code past 40000 is its status); its message is in the library's log";
        }
    }
    if (rc > QUORVANE_E_MQTT_CREATE_BASE && rc < QUORVANE_E_MQTT_CREATE_BASE + 10000)
        return "the MQTT library refused the broker URI or client identifier the platform assigned";
    if (rc > QUORVANE_E_MQTT_BASE && rc < QUORVANE_E_MQTT_BASE + 10000) {
        /* The sign of the MQTT library's code is lost, so a broker refusal n and the
         * library's own error -n share one code. */
        switch (rc - QUORVANE_E_MQTT_BASE) {
        case 1: return "cannot reach the broker or the TLS handshake failed (check the broker and QUORVANE_CA_BUNDLE; the log line after \"Failed to connect\" says why), or the broker refused the protocol version; on a subscribe: the broker closed the connection instead of answering (a filter it rejects, or topic permissions)";
        case 2: return "the broker rejected the client identifier";
        case 3: return "the broker is unavailable, or the connection is down: connect again";
        case 4: return "the broker refused the user name or password (RabbitMQ and aedes answer so): check the app key and app secret";
        case 5: return "the broker says not authorised (mosquitto answers so for a wrong password): check the app key and app secret, and what the broker's ACL allows the app";
        case 9: return "bad QoS: use 0, 1 or 2";
        case 10: return "the MQTT library lacks TLS support";
        case 14: return "the broker URI's scheme is unknown to the MQTT library (ssl://, mqtts:// or tcp:// expected)";
        default: return "the MQTT library failed (the code past 20000 is its return code)";
        }
    }
    return "unknown result code";
}

/* Prints a failing call's code with its meaning; returns rc so calls can be chained. */
static int32_t Check(const char* szCall, int32_t rc) {
    fflush(stdout); /* keep the order of what was printed so far */
    if (rc != QUORVANE_OK) fprintf(stderr, "quorvane-listen: %s failed: %d: %s\n", szCall, (int)rc, DescribeResult(rc));
    return rc;
}

/* Shared between the main thread and the MQTT library's thread, which runs the callbacks. */
typedef struct ListenState {
    atomic_int nReceived;
    atomic_int bLost;
} ListenState;

static volatile sig_atomic_t g_bStop = 0;

static void OnSignal(int nSignal) {
    (void)nSignal;
    g_bStop = 1;
}

/* Runs on the MQTT library's receiving thread, which delivers nothing else meanwhile: keep
 * it short. Connecting, subscribing and destroying are refused here (10005); publishing,
 * Quorvane_isConnected, Quorvane_setCallbacks and Quorvane_free work. Topic and payload are valid only during the call, so everything is
 * printed (or would be copied) before returning. */
static void OnMessageArrived(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos) {
    ListenState* pState = (ListenState*)pContext;
    const unsigned char* pBytes = (const unsigned char*)pPayload;
    int bText = 1;
    for (int32_t i = 0; i < nPayloadLen; ++i)
        if ((pBytes[i] < 0x20 && pBytes[i] != '\t' && pBytes[i] != '\n' && pBytes[i] != '\r') || pBytes[i] == 0x7f)
            bText = 0;
    printf("message on %s (QoS %d, %d bytes%s): ", szTopic, (int)nQos, (int)nPayloadLen, bText ? "" : ", hex");
    for (int32_t i = 0; i < nPayloadLen; ++i) {
        if (bText) putchar(pBytes[i]);
        else printf("%02x", pBytes[i]);
    }
    printf("\n");
    fflush(stdout);
    atomic_fetch_add(&pState->nReceived, 1);
}

/* Runs on a thread of the library's own. Quorvane_connect would work from here; this
 * example tells the main thread, which reconnects between its other work. */
static void OnConnectionLost(void* pContext, char* szCause) {
    ListenState* pState = (ListenState*)pContext;
    fprintf(stderr, "quorvane-listen: connection lost: %s\n", szCause != NULL ? szCause : "no cause given");
    atomic_store(&pState->bLost, 1);
}

static void Usage(FILE* out) {
    fprintf(out,
            "Usage: quorvane-listen [-n COUNT] [-p SESSION:USER] PLATFORM_URL PUSH_URL APP_KEY APP_SECRET\n"
            "Registers with the push platform, subscribes to the app's public topic and prints\n"
            "every message until Ctrl-C (or until COUNT messages have arrived).\n"
            "  -n COUNT         stop after COUNT messages\n"
            "  -p SESSION:USER  also obtain a ticket for this session and user and subscribe to\n"
            "                   its private topic\n"
            "Settings such as QUORVANE_CA_BUNDLE and QUORVANE_DEBUG_OUTPUT come from the environment.\n");
}

int main(int argc, char** argv) {
    long nCount = 0;
    char* szPrivate = NULL;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) nCount = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc && strchr(argv[i + 1], ':') != NULL) szPrivate = argv[++i];
        else break;
    }
    if (argc - i != 4 || nCount < 0) {
        Usage(stderr);
        return 2;
    }
    const char* szPlatformUrl = argv[i];
    const char* szPushUrl = argv[i + 1];
    const char* szAppKey = argv[i + 2];
    const char* szAppSecret = argv[i + 3];
    const char* szSession = szPrivate;
    const char* szUser = NULL;
    ListenState state;
    char* szTicket = NULL;
    int32_t nTicketLen = 0;
    int nExit = 1;
    atomic_init(&state.nReceived, 0);
    atomic_init(&state.bLost, 0);
    if (szPrivate != NULL) {
        char* pColon = strchr(szPrivate, ':');
        *pColon = '\0';
        szUser = pColon + 1;
    }

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    /* 1. Initialise. Every successful init is balanced by one Quorvane_finish. */
    if (Check("Quorvane_init_ex", Quorvane_init_ex(szPlatformUrl, szPushUrl)) != QUORVANE_OK) return 1;

    /* 2. Register: the platform assigns this device's client identifier and broker. */
    if (Check("Quorvane_register", Quorvane_register(szAppKey, szAppSecret)) != QUORVANE_OK) goto finish;
    printf("quorvane-listen: registered with app key %s\n", szAppKey);

    /* 3. Connect with the callbacks; the context pointer comes back in every callback. */
    ClientCallbacks callbacks = {&state, OnConnectionLost, OnMessageArrived};
    if (Check("Quorvane_connect_ex", Quorvane_connect_ex(&callbacks)) != QUORVANE_OK) goto finish;

    /* 4. Subscribe: the public topic "/<app key>/5", and a ticket's private topic. */
    if (Check("Quorvane_subscribePublic", Quorvane_subscribePublic()) != QUORVANE_OK) goto disconnect;
    printf("quorvane-listen: subscribed to /%s/5\n", szAppKey);
    if (szPrivate != NULL) {
        if (Check("Quorvane_grantPrivate", Quorvane_grantPrivate(szSession, szUser, &szTicket, &nTicketLen)) != QUORVANE_OK)
            goto disconnect;
        printf("quorvane-listen: ticket %s\n", szTicket);
        if (Check("Quorvane_subscribePrivate", Quorvane_subscribePrivate(szTicket)) != QUORVANE_OK) goto disconnect;
        printf("quorvane-listen: subscribed to /%s/ticket/%s\n", szAppKey, szTicket);
    }
    printf("quorvane-listen: listening (Ctrl-C to stop)\n");
    fflush(stdout);

    /* 5. Messages arrive on the MQTT library's thread; this thread only waits. */
    const struct timespec tick = {0, 100 * 1000 * 1000};
    while (!g_bStop && !atomic_load(&state.bLost) && (nCount == 0 || atomic_load(&state.nReceived) < nCount))
        nanosleep(&tick, NULL);
    printf("quorvane-listen: %d message(s) received\n", atomic_load(&state.nReceived));
    nExit = atomic_load(&state.bLost) ? 1 : 0;

disconnect:
    /* 6. Give back what was taken. The public subscription is kept: the broker holds the
     * session, so messages sent while this device is offline arrive at its next connect. */
    if (szTicket != NULL) {
        if (!atomic_load(&state.bLost)) Check("Quorvane_unsubscribePrivate", Quorvane_unsubscribePrivate(szTicket));
        Check("Quorvane_revokePrivate", Quorvane_revokePrivate(szSession, szUser));
        Quorvane_free(szTicket);
    }
    if (atomic_load(&state.bLost)) {
        Quorvane_destroy(); /* nothing to disconnect from */
    } else if (Check("Quorvane_disconnect_ex", Quorvane_disconnect_ex()) != QUORVANE_OK) {
        Quorvane_destroy();
        nExit = 1;
    }

finish:
    Quorvane_finish();
    return nExit;
}
