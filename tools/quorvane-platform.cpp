// quorvane-platform: a local push platform for developing and testing applications that use
// the Quorvane library. It serves the platform's client and push APIs over HTTPS (or plain
// HTTP), and publishes pushes that an operator posts to it through an MQTT broker.
#include <httplib.h>
#include <json/json.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlatformState.h"
#include "PushPublisher.h"
#include "ServerTuning.h"

using qvplatform::Answer;
using qvplatform::CPlatformState;
using qvplatform::CPushPublisher;

namespace {

// One core is left free only on machines with more than 8 cores: 16 cores give 15 workers, 9 give
// 8. hardware_concurrency may return 0 when the count is unknown, which also gives 8.
int DefaultWorkerCount() {
    const unsigned nCores = std::thread::hardware_concurrency();
    return nCores > 8 ? static_cast<int>(nCores) - 1 : 8;
}

// A whole number in [nMin, nMax], or -1.
long ParseNumber(const std::string& strValue, long nMin, long nMax) {
    char* pEnd = nullptr;
    errno = 0;
    // strtol stops at the first character it cannot use, so "80x" leaves pEnd at the "x" and is
    // refused. An empty string would leave pEnd at the terminator and look like a valid 0, hence
    // the separate test. errno catches values too large for a long. Since -1 means failure, nMin
    // must not be negative.
    const long n = std::strtol(strValue.c_str(), &pEnd, 10);
    if (strValue.empty() || *pEnd != '\0' || errno != 0 || n < nMin || n > nMax) return -1;
    return n;
}

// The defaults hold for whatever the command line leaves out; the worker count and the backlog are
// worked out from the machine when the object is created. The listener stays on loopback unless
// --listen says otherwise.
struct Options {
    std::string strListen = "127.0.0.1";
    int nPort = 8443;
    std::string strPortFile;
    std::string strCert, strKey;
    bool bPlainHttp = false;
    std::map<std::string, std::string> mapApps;
    std::string strBrokerUri;
    qvplatform::PublisherSettings publisher;
    int nWorkers = DefaultWorkerCount();
    int nBacklog = qvplatform::SystemListenBacklog();
};

// The defaults and ranges in this text are typed by hand: keep them in step with Options and
// ParseOptions. The raw string ends at the first closing parenthesis directly followed by a double
// quote, so the text must not contain that pair.
void PrintUsage(std::ostream& out) {
    out << R"(Usage: quorvane-platform [options]

A local push platform for developing and testing applications of the Quorvane library.
It serves the platform's client API and push API on one listener, so both base URLs of
Quorvane_init_ex may point at it, and publishes operator pushes through an MQTT broker.
All state (registered clients, alias, tags, granted tickets) is kept in memory only and
is lost when the program ends; client identifiers are derived from the app key and the
device signature, so a device gets the same identifier again after a restart.

Options:
  --listen ADDR              address to listen on (default 127.0.0.1)
  --port N                   port to listen on (default 8443; 0 picks a free port)
  --port-file FILE           write the port listened on to FILE once ready
  --cert FILE, --key FILE    TLS certificate chain and private key (PEM) to serve HTTPS
  --plain-http               serve plain HTTP instead (no --cert/--key); the library
                             refuses http:// base URLs unless its client runs with
                             QUORVANE_ALLOW_HTTP=1
  --app KEY:SECRET           an app that may use the platform (repeatable, at least one)
  --broker-uri URI           broker URI handed to registering clients (the "mqtts"
                             answer), e.g. ssl://127.0.0.1:8883 (required)
  --broker-publish-uri URI   broker URI the platform publishes pushes to
                             (default: --broker-uri)
  --broker-user USER         broker user name for publishing (default: none)
  --broker-password PASS     its password
  --broker-ca FILE           CA bundle for the broker's certificate (default: system store)
  --workers N                threads that answer requests (default: cores - 1, at least 8)
  --backlog N                listen backlog (default: the system's maximum,
                             net.core.somaxconn)
  -h, --help                 show this text

Platform endpoints (POST, form body, Basic credentials "app key:app secret"):
  /v1/getClientId  /v1/setAlias  /v1/getAlias  /v1/setTags  /v1/getTags
  /api/push/start  /api/push/stop
Every answer is JSON {"status":N,"message":...}; a refused request carries a non-200
"status" equal to the HTTP status (400 malformed, 401 credentials, 403 app key mismatch,
404 unknown client).

Operator pushes (accepted from loopback peers only):
  POST /admin/push?appKey=KEY&public=1[&qos=1|2]       to the public topic /KEY/5
  POST /admin/push?appKey=KEY&ticket=TICKET[&qos=1|2]  to the private topic
                                                       /KEY/ticket/TICKET
  The request body is the payload, byte for byte; QoS defaults to 1. Example:
    curl --cacert ca.pem --data-binary 'hello' \
         'https://127.0.0.1:8443/admin/push?appKey=KEY&public=1'

Each request is logged on one line on standard output.
)";
}

// Parses the command line; returns 0 to go on, or an exit status.
int ParseOptions(int argc, char** argv, Options& opts) {
    // Returns the exit status 2, so that a caller can report and leave in one statement.
    auto fail = [](const std::string& strWhy) {
        std::cerr << "quorvane-platform: " << strWhy << " (see --help)\n";
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "-h" || strArg == "--help") {
            PrintUsage(std::cout);
            // Negative, because 0 already means "go on"; main turns it into exit status 0.
            return -1;
        }
        if (strArg == "--plain-http") {
            opts.bPlainHttp = true;
            continue;
        }
        // From here on an option needs a value, so a last argument without one is refused before
        // its name is looked at. That is why the message covers both cases.
        if (i + 1 >= argc) return fail("unknown option or missing value: " + strArg);
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // dashes; the increment keeps the loop from reading it as an option.
        const std::string strValue = argv[++i];
        if (strArg == "--listen") opts.strListen = strValue;
        else if (strArg == "--port") {
            const long n = ParseNumber(strValue, 0, 65535);
            if (n < 0) return fail("bad port: " + strValue);
            opts.nPort = static_cast<int>(n);
        } else if (strArg == "--workers") {
            const long n = ParseNumber(strValue, 1, 4096);
            if (n < 0) return fail("bad worker count (1 to 4096): " + strValue);
            opts.nWorkers = static_cast<int>(n);
        } else if (strArg == "--backlog") {
            const long n = ParseNumber(strValue, 1, 65535);
            if (n < 0) return fail("bad backlog (1 to 65535): " + strValue);
            opts.nBacklog = static_cast<int>(n);
        } else if (strArg == "--port-file") opts.strPortFile = strValue;
        else if (strArg == "--cert") opts.strCert = strValue;
        else if (strArg == "--key") opts.strKey = strValue;
        else if (strArg == "--app") {
            // Split at the first colon, so a secret may contain colons but a key may not: "k:a:b"
            // gives key "k" and secret "a:b". Both parts must be non-empty.
            const size_t nColon = strValue.find(':');
            if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strValue.size())
                return fail("--app wants KEY:SECRET");
            // Repeating --app with the same key replaces the earlier secret.
            opts.mapApps[strValue.substr(0, nColon)] = strValue.substr(nColon + 1);
        } else if (strArg == "--broker-uri") opts.strBrokerUri = strValue;
        else if (strArg == "--broker-publish-uri") opts.publisher.strUri = strValue;
        else if (strArg == "--broker-user") opts.publisher.strUser = strValue;
        else if (strArg == "--broker-password") opts.publisher.strPassword = strValue;
        else if (strArg == "--broker-ca") opts.publisher.strCaFile = strValue;
        else return fail("unknown option: " + strArg);
    }
    if (opts.mapApps.empty()) return fail("no --app KEY:SECRET given");
    if (opts.strBrokerUri.empty()) return fail("no --broker-uri given");
    // Refuses --plain-http together with a certificate or key, and also HTTPS with neither of
    // them. With only one of the two files both sides are false, so that case passes here and is
    // caught by the next test.
    if (opts.bPlainHttp != (opts.strCert.empty() && opts.strKey.empty()))
        return fail("give either --cert and --key, or --plain-http");
    if (!opts.bPlainHttp && (opts.strCert.empty() || opts.strKey.empty()))
        return fail("--cert and --key go together");
    // The broker URI was found non-empty above, so the publisher always has a URI to connect to in
    // this program.
    if (opts.publisher.strUri.empty()) opts.publisher.strUri = opts.strBrokerUri;
    return 0;
}

std::string ToJson(const Json::Value& jv) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, jv);
}

void Reply(httplib::Response& res, const Answer& answer) {
    res.status = answer.nHttpStatus;
    res.set_content(ToJson(answer.jvBody), "application/json; charset=utf-8");
}

// Compares the address as text. The "::ffff:127." form is how an IPv4 loopback peer appears on an
// IPv6 socket that also takes IPv4 connections. An address shorter than a prefix simply does not
// match.
bool IsLoopback(const std::string& strAddr) {
    return strAddr.compare(0, 4, "127.") == 0 || strAddr == "::1" ||
           strAddr.compare(0, 11, "::ffff:127.") == 0;
}

// The operator's push: resolve the topic, publish, answer.
Answer HandlePush(const httplib::Request& req, CPlatformState& state, CPushPublisher& publisher) {
    if (!IsLoopback(req.remote_addr))
        return Answer::Error(403, "pushes are accepted from loopback peers only");
    const std::string strAppKey = req.get_param_value("appKey");
    const bool bPublic = req.has_param("public");
    const std::string strTicket = req.get_param_value("ticket");
    if (strAppKey.empty()) return Answer::Error(400, "missing parameter appKey");
    // Equal means both or neither were given; exactly one must be present, since it decides which
    // kind of topic is resolved.
    if (bPublic == req.has_param("ticket"))
        return Answer::Error(400, "give either public=1 or ticket=TICKET");
    int nQos = 1;
    if (req.has_param("qos")) {
        const std::string strQos = req.get_param_value("qos");
        if (strQos != "1" && strQos != "2") return Answer::Error(400, "qos must be 1 or 2");
        // The string is known to be "1" or "2" here, so subtracting '0' gives the number.
        nQos = strQos[0] - '0';
    }
    std::string strTopic;
    Answer answer = state.ResolvePushTopic(strAppKey, bPublic, strTicket, strTopic);
    // An empty topic is the sign of failure; the answer then already carries the status and the
    // reason.
    if (strTopic.empty()) return answer;
    std::string strText;
    int nQosUsed = nQos;
    const qvplatform::PushResult result = publisher.Publish(strTopic, req.body, nQos, strText, &nQosUsed);
    // 502 means the broker did not get the message, so posting it again cannot duplicate it. 504
    // means it may have arrived, so a retry may deliver it twice.
    if (result == qvplatform::PushResult::NotSent) return Answer::Error(502, strText);
    if (result == qvplatform::PushResult::Unconfirmed) return Answer::Error(504, strText);
    // The answer from the topic lookup is reused: its status stays and its message is replaced.
    // The QoS shown is the one really used, which can be 1 although 2 was asked for; strText then
    // explains why.
    answer.jvBody["message"] = "published to " + strTopic + " with QoS " + std::to_string(nQosUsed) +
                               ", " + std::to_string(req.body.size()) + " bytes" +
                               (strText.empty() ? std::string() : " (" + strText + ")");
    answer.jvBody["topic"] = strTopic;
    return answer;
}

// Keeps lines on standard output whole: the worker threads log under it, and the start message in
// main takes it too.
std::mutex mutexOut;

// One line per request: time, peer, method, path, HTTP status and the answer's message.
// Credentials and bodies are not logged.
void LogRequest(const httplib::Request& req, const httplib::Response& res) {
    char szTime[32];
    const std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    // The reentrant form is needed because several workers may log at once; plain gmtime shares
    // one static buffer.
    gmtime_r(&now, &tmNow);
    std::strftime(szTime, sizeof(szTime), "%Y-%m-%dT%H:%M:%SZ", &tmNow);
    std::string strMessage;
    Json::Value jv;
    Json::CharReaderBuilder builder;
    std::string strErrors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The message is read back from the response body, because the logger sees only the finished
    // response. A body that is not a JSON object with a text message is logged with an empty one.
    // isObject must come before the lookup, since indexing a non-object by name is an error in
    // JsonCpp.
    if (reader->parse(res.body.data(), res.body.data() + res.body.size(), &jv, &strErrors) &&
        jv.isObject() && jv["message"].isString())
        strMessage = jv["message"].asString();
    std::lock_guard<std::mutex> lock(mutexOut);
    std::printf("%s %s %s %s -> %d %s\n", szTime, req.remote_addr.c_str(), req.method.c_str(),
                req.path.c_str(), res.status, strMessage.c_str());
    // Standard output is buffered in blocks when it goes to a file or pipe; without the flush,
    // lines would show up late there.
    std::fflush(stdout);
}

bool WritePortFile(const std::string& strPath, int nPort) {
    // Written beside the target and then renamed over it, so a script waiting for the file never
    // reads a half-written number. Both names share a directory because rename works only within
    // one file system.
    const std::string strTemp = strPath + ".tmp";
    {
        // The stream lives in its own block so that it is closed, and its buffer written out,
        // before the rename.
        std::ofstream out(strTemp);
        out << nPort << "\n";
        if (!out) return false;
    }
    return std::rename(strTemp.c_str(), strPath.c_str()) == 0;
}

}  // namespace

// Sets up in a fixed order: options, server, state and publisher, handlers, signal mask, bind,
// backlog, port file, signal thread, then serving until a stop. The handlers hold references to
// state and publisher, so both must outlive the serving. Failures before serving return 1
// directly.
int main(int argc, char** argv) {
    Options opts;
    const int nParse = ParseOptions(argc, argv, opts);
    if (nParse != 0) return nParse < 0 ? 0 : nParse;

    std::unique_ptr<httplib::Server> server;
    if (opts.bPlainHttp) {
        server = std::make_unique<httplib::Server>();
    } else {
        auto ssl = std::make_unique<httplib::SSLServer>(opts.strCert.c_str(), opts.strKey.c_str());
        if (!ssl->is_valid()) {
            std::cerr << "quorvane-platform: cannot use certificate " << opts.strCert << " with key "
                      << opts.strKey << "\n";
            return 1;
        }
        server = std::move(ssl);
    }

    // Answers go out at once rather than wait for the acknowledgement of the previous
    // segment (the headers and the body are written separately); accepted connections
    // take the setting over from the listening socket.
    server->set_tcp_nodelay(true);
    qvplatform::SetWorkerCount(*server, opts.nWorkers);
    // Every client connection is one open file.
    std::string strLimitWhy;
    // -1 if the limit is unlimited or could not be read. A failed raise only causes a warning, and
    // the program goes on with the limit it has.
    const long nOpenFiles = qvplatform::RaiseOpenFileLimit(strLimitWhy);
    if (!strLimitWhy.empty())
        std::cerr << "quorvane-platform: cannot raise the open-file limit: " << strLimitWhy << "\n";

    CPlatformState state(opts.mapApps, opts.strBrokerUri);
    CPushPublisher publisher(opts.publisher);

    for (const std::string& strPath : CPlatformState::PlatformPaths()) {
        // The path is copied into the handler because the loop variable is gone by the time a
        // request arrives; state is shared by reference among all workers.
        server->Post(strPath, [&state, strPath](const httplib::Request& req, httplib::Response& res) {
            Reply(res, state.Handle(strPath, req.get_header_value("Authorization"), req.body));
        });
    }
    server->Post("/admin/push", [&](const httplib::Request& req, httplib::Response& res) {
        Reply(res, HandlePush(req, state, publisher));
    });
    // Anything else gets a JSON answer too, so that the library reports a clear status.
    auto refuse = [](const httplib::Request& req, httplib::Response& res) {
        // A known path gets here only with the wrong method, since its POST handler was registered
        // earlier and is tried first. So GET /v1/getAlias gives 405, and POST /nothing gives 404.
        const bool bKnown = CPlatformState::IsPlatformPath(req.path) || req.path == "/admin/push";
        Reply(res, bKnown ? Answer::Error(405, "use POST for " + req.path)
                          : Answer::Error(404, "no such endpoint: " + req.path));
    };
    server->Get(".*", refuse);
    server->Put(".*", refuse);
    server->Delete(".*", refuse);
    // Must stay after the specific POST handlers: the server takes the first registered pattern
    // that matches, and this one matches every path.
    server->Post(".*", refuse);
    // The library also calls this for error answers made by the handlers; those already have a
    // body and are left alone. Only refusals by the library itself, which come without one, are
    // filled in.
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            Reply(res, Answer::Error(res.status, "request refused by the HTTP layer (HTTP status " +
                                                     std::to_string(res.status) + ")"));
    });
    // 1 << 20 is 1048576 bytes (1 MiB), which also bounds the payload of an operator push.
    server->set_payload_max_length(1 << 20);
    server->set_logger(LogRequest);

    // SIGINT and SIGTERM end the server from a thread of their own, since stopping it is not
    // something a signal handler may do.
    // A shell starts background jobs with SIGINT ignored, and an ignored signal never
    // reaches sigwait: install a handler first (it never runs while the signals are blocked).
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of their creator, so this must come before the signal thread and
    // the workers exist. A thread with the signals unblocked could run the empty handler instead,
    // and the stop request would be lost.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Both ways end in one value: the port in use, or -1. With port 0 the system picks it, so
    // nPort and not opts.nPort must be used from here on.
    const int nPort = opts.nPort == 0 ? server->bind_to_any_port(opts.strListen.c_str())
                                      : (server->bind_to_port(opts.strListen.c_str(), opts.nPort)
                                             ? opts.nPort
                                             : -1);
    if (nPort <= 0) {
        std::cerr << "quorvane-platform: cannot listen on " << opts.strListen << " port " << opts.nPort
                  << "\n";
        return 1;
    }
    // Possible only now, because the listening socket does not exist before the bind.
    if (!qvplatform::WidenListenBacklog(*server, opts.nBacklog)) {
        std::cerr << "quorvane-platform: cannot set the listen backlog to " << opts.nBacklog << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    // Written after the socket listens: a client that connects as soon as it sees the file is
    // queued by the kernel even if the accept loop has not started.
    if (!opts.strPortFile.empty() && !WritePortFile(opts.strPortFile, nPort)) {
        std::cerr << "quorvane-platform: cannot write " << opts.strPortFile << "\n";
        return 1;
    }
    // Started after the last early return, because destroying a std::thread that was not joined
    // ends the program through std::terminate.
    std::thread signalWaiter([&server, signals] {
        int nSignal = 0;
        sigwait(&signals, &nSignal);
        // Makes listen_after_bind in the main thread return.
        server->stop();
    });
    {
        std::lock_guard<std::mutex> lock(mutexOut);
        std::printf("quorvane-platform: listening on %s://%s:%d, %zu app(s), broker %s; state in memory; "
                    "%d workers, backlog %d, open-file limit %ld\n",
                    opts.bPlainHttp ? "http" : "https", opts.strListen.c_str(), nPort,
                    opts.mapApps.size(), opts.strBrokerUri.c_str(), opts.nWorkers, opts.nBacklog, nOpenFiles);
        if (opts.bPlainHttp)
            std::printf("quorvane-platform: plain HTTP; clients need QUORVANE_ALLOW_HTTP=1 for http:// base URLs\n");
        std::fflush(stdout);
    }
    // Blocks here for as long as the server runs.
    const bool bOk = server->listen_after_bind();
    // A stop by other means than a signal: release the waiter with one of its own.
    if (!bOk) pthread_kill(signalWaiter.native_handle(), SIGTERM);
    // The thread uses server, so it must have finished before main destroys it.
    signalWaiter.join();
    std::printf("quorvane-platform: stopped\n");
    return bOk ? 0 : 1;
}
