/*
 * quorvane-listen: the model of how an application uses the Quorvane library.
 *
 * It initialises the library with the platform's two base URLs, registers with an app key
 * and app secret, connects to the broker the platform assigned, subscribes to the app's
 * public topic (and, with -p, to the private topic of a ticket it obtains), and prints
 * every message until Ctrl-C or until COUNT messages have arrived. Then it gives back what
 * it took and exits. Every failing call is reported with its result code and, through
 * Quorvane_strerror, its meaning.
 *
 * When the connection is lost, the library reconnects by itself (Quorvane_setReconnect):
 * it waits between attempts with exponential back-off and jitter, about 1 s, doubling up to
 * 60 s, each wait a random time between half and all of that, so that the many clients a
 * broker restart disconnects do not all come back in the same second. It subscribes again
 * by itself when the broker has lost the session, and writes one line per attempt to its
 * diagnostic output (QUORVANE_DEBUG_OUTPUT=- shows them on standard error). This program
 * says when the connection is lost and when it is back.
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

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

/* Prints a failing call's code with its meaning; returns rc so calls can be chained. */
static int32_t Check(const char* szCall, int32_t rc) {
    fflush(stdout); /* keep the order of what was printed so far */
    if (rc != QUORVANE_OK)
        fprintf(stderr, "quorvane-listen: %s failed: %d: %s\n", szCall, (int)rc, Quorvane_strerror(rc));
    return rc;
}

/* Shared between the main thread and the MQTT library's thread, which runs the callbacks. */
typedef struct ListenState {
    atomic_int nReceived;
    atomic_int bLost;
    long nCount; /* stop after this many messages; 0: never */
} ListenState;

static volatile sig_atomic_t g_bStop = 0;

/* The main thread sleeps until there is something to do: a stop signal, the last message
 * counted, or a lost connection. Whoever has news sets its flag first and then wakes it; a
 * wake that comes before the main thread waits is kept until it does, so none is missed.
 * While nothing happens the process does not wake at all (a loop that looked every 100 ms
 * would wake it ten times a second, on battery too). On POSIX systems the wake is a byte in
 * a pipe (write() may be called in a signal handler, and the signal may be taken by any of
 * the process's threads); on Windows an event. Both stay open until the process exits: a
 * signal may still come while it finishes. */
#ifdef _WIN32
static HANDLE g_hWake = NULL;

static int OpenWake(void) {
    g_hWake = CreateEventA(NULL, FALSE, FALSE, NULL); /* auto-reset: one wait takes it */
    return g_hWake != NULL ? 0 : -1;
}

static void Wake(void) { SetEvent(g_hWake); }

/* nTimeoutMs < 0: until woken. */
static void WaitForWake(int nTimeoutMs) {
    WaitForSingleObject(g_hWake, nTimeoutMs < 0 ? INFINITE : (DWORD)nTimeoutMs);
}
#else
static int g_anWake[2] = {-1, -1}; /* read end, write end */

static int OpenWake(void) {
    if (pipe(g_anWake) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        /* Never blocks: a full pipe already holds a wake. */
        fcntl(g_anWake[i], F_SETFL, fcntl(g_anWake[i], F_GETFL) | O_NONBLOCK);
        fcntl(g_anWake[i], F_SETFD, FD_CLOEXEC);
    }
    return 0;
}

static void Wake(void) {
    const int nSavedErrno = errno; /* also called in the signal handler */
    ssize_t nWritten = write(g_anWake[1], "", 1);
    (void)nWritten;
    errno = nSavedErrno;
}

/* nTimeoutMs < 0: until woken. */
static void WaitForWake(int nTimeoutMs) {
    struct pollfd wake = {g_anWake[0], POLLIN, 0};
    char aDrain[64];
    if (poll(&wake, 1, nTimeoutMs) > 0) {
        while (read(g_anWake[0], aDrain, sizeof(aDrain)) > 0) {
        }
    }
}
#endif

/* Ctrl-C (and a polite kill) ends the main loop. signal() is what both systems have: on
 * Windows the C runtime calls the handler for Ctrl-C and Ctrl-Break, on a thread of its own.
 * Setting the flag and waking the main thread is all the handler does. */
static void OnSignal(int nSignal) {
    (void)nSignal;
    g_bStop = 1;
    Wake();
}

static void WatchForStop(void) {
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
#ifdef SIGBREAK
    signal(SIGBREAK, OnSignal);
#endif
}

/* How often the main thread asks whether the connection is back, while it is lost. */
#define RECONNECT_POLL_MS 100

/* Runs on the MQTT library's receiving thread, which delivers nothing else meanwhile: keep
 * it short. Connecting, subscribing and destroying are refused here (10005); publishing,
 * Quorvane_isConnected, Quorvane_setCallbacks and Quorvane_free work. Topic and payload are
 * valid only during the call, so everything is printed (or would be copied) before
 * returning. */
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
    if (atomic_fetch_add(&pState->nReceived, 1) + 1 == pState->nCount) Wake();
}

/* Runs on a thread of the library's own, which reconnects once this has returned. The main
 * thread watches for the connection to come back. */
static void OnConnectionLost(void* pContext, char* szCause) {
    ListenState* pState = (ListenState*)pContext;
    fprintf(stderr, "quorvane-listen: connection lost: %s (reconnecting)\n", szCause != NULL ? szCause : "no cause given");
    atomic_store(&pState->bLost, 1);
    Wake();
}

static int IsConnected(void) {
    unsigned char bDisconnected = 1;
    return Quorvane_isConnected(&bDisconnected) == QUORVANE_OK && bDisconnected == 0;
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
    int bConnected = 1; /* until the main loop knows better */
    atomic_init(&state.nReceived, 0);
    atomic_init(&state.bLost, 0);
    state.nCount = nCount;
    if (szPrivate != NULL) {
        char* pColon = strchr(szPrivate, ':');
        *pColon = '\0';
        szUser = pColon + 1;
    }

    if (OpenWake() != 0) {
        fprintf(stderr, "quorvane-listen: cannot make the main thread's wake-up\n");
        return 1;
    }
    WatchForStop();

    /* 1. Initialise. Every successful init is balanced by one Quorvane_finish. Reconnect by
     * itself after a loss: waits from about 1 s, doubling up to 60 s. */
    if (Check("Quorvane_init_ex", Quorvane_init_ex(szPlatformUrl, szPushUrl)) != QUORVANE_OK) return 1;
    Check("Quorvane_setReconnect", Quorvane_setReconnect(1000, 60000));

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

    /* 5. Messages arrive on the MQTT library's thread; this thread sleeps until woken, and
     * after a loss looks every RECONNECT_POLL_MS whether the library has reconnected (the
     * library calls nothing when it has). */
    while (!g_bStop && (nCount == 0 || atomic_load(&state.nReceived) < nCount)) {
        if (atomic_load(&state.bLost) && IsConnected()) {
            atomic_store(&state.bLost, 0);
            printf("quorvane-listen: reconnected\n");
            fflush(stdout);
        }
        WaitForWake(atomic_load(&state.bLost) ? RECONNECT_POLL_MS : -1);
    }
    printf("quorvane-listen: %d message(s) received\n", atomic_load(&state.nReceived));
    bConnected = IsConnected();
    nExit = g_bStop || (nCount > 0 && atomic_load(&state.nReceived) >= nCount) ? 0 : 1;

disconnect:
    /* 6. Give back what was taken. The public subscription is kept: the broker holds the
     * session, so messages sent while this device is offline arrive at its next connect. */
    if (szTicket != NULL) {
        if (bConnected) Check("Quorvane_unsubscribePrivate", Quorvane_unsubscribePrivate(szTicket));
        Check("Quorvane_revokePrivate", Quorvane_revokePrivate(szSession, szUser));
        Quorvane_free(szTicket);
    }
    if (!bConnected) {
        Quorvane_destroy(); /* nothing to disconnect from; ends a reconnection at once */
    } else if (Check("Quorvane_disconnect_ex", Quorvane_disconnect_ex()) != QUORVANE_OK) {
        Quorvane_destroy();
        nExit = 1;
    }

finish:
    Quorvane_finish();
    return nExit;
}
