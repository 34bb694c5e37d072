// A real mosquitto broker for the tests, on free loopback ports, with a generated
// configuration in a temporary directory of its own:
//   - a plain listener                      PlainUri()          "tcp://127.0.0.1:<port>"
//   - a TLS listener (server.pem of TestPki: 127.0.0.1, localhost)        TlsUri()
//   - a TLS listener whose certificate names another host    OtherHostTlsUri()
//   - a TLS listener that requires a client certificate from the test CA
//                                                              ClientCertTlsUri()
//   - password-file authentication with one user, no anonymous access.
//
//   quorvane_test::MosquittoBroker broker;          // started, accepting connections
//   broker.Stop(); broker.Start();                   // same ports again
//   broker.Kill(); broker.Start();                   // a crash (SIGKILL), then a restart
//   broker.Pause(); broker.Resume();                 // silent (SIGSTOP), then back (SIGCONT)
//
// The broker runs as the current user. With Persistence::OnStop (bPersistent) its state
// (sessions, subscriptions, queued messages) is saved into the temporary directory when it
// stops and loaded when it starts again; Persistence::EveryChange saves it after every
// change as well, so that it survives a kill -9; Persistence::None keeps it in the broker's
// memory only (mosquitto's default), so a restart loses every session. nMaxQos below 2
// makes the broker grant at most that QoS. strSettings: more lines for the configuration
// (e.g. "max_inflight_messages 5\n"); without them every limit is mosquitto's default but the
// queue length below. The broker is ended by its PID (SIGTERM, then
// SIGKILL after a bounded wait) and reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "TestFiles.h"

namespace quorvane_test {

// The test application's credentials, which the broker accepts as user name and password.
inline constexpr const char* kTestAppKey = "K7appkey";
inline constexpr const char* kTestAppSecret = "S9appsecret";

enum class Persistence { None, OnStop, EveryChange };

class MosquittoBroker {
public:
    // Starts the broker; throws std::runtime_error (with the broker's output) when it does
    // not accept connections within a few seconds.
    explicit MosquittoBroker(Persistence persistence, const std::string& strUser = kTestAppKey,
                             const std::string& strPassword = kTestAppSecret, int nMaxQos = 2,
                             const std::string& strSettings = "");
    explicit MosquittoBroker(bool bPersistent = false, const std::string& strUser = kTestAppKey,
                             const std::string& strPassword = kTestAppSecret, int nMaxQos = 2)
        : MosquittoBroker(bPersistent ? Persistence::OnStop : Persistence::None, strUser, strPassword, nMaxQos) {}
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    void Start();  // no-op while running
    void Stop();   // no-op while stopped
    void Kill();   // SIGKILL by PID, no chance to save; reaped. No-op while stopped
    // SIGSTOP by PID: the broker keeps its connections open and answers nothing, as one
    // behind a network that went away. Resume (SIGCONT) lets it run on; Stop resumes it
    // first. No-ops while stopped.
    void Pause();
    void Resume();
    bool Running() const { return nPid > 0; }

    int PlainPort() const { return nPlainPort; }
    int TlsPort() const { return nTlsPort; }
    int OtherHostTlsPort() const { return nOtherHostTlsPort; }
    int ClientCertTlsPort() const { return nClientCertTlsPort; }
    std::string PlainUri() const;
    std::string TlsUri() const;
    std::string OtherHostTlsUri() const;
    std::string ClientCertTlsUri() const;

    // Publishes one message from a separate process (mosquitto_pub, as the test application
    // over the plain listener); true when it exited with 0 within the time-out. For tests
    // that must not have a second MQTT client in the process.
    bool PublishFromOutside(const std::string& strTopic, const std::string& strPayload, int nQos) const;

    // What the broker wrote to its log so far (for failure messages).
    std::string Output() const;
    // True once the log holds one of these texts; false after the time-out.
    bool WaitForOutput(const std::vector<std::string>& vecTexts, int nTimeoutMs = 10000) const;

private:
    std::string PasswordFile() const { return strDir + "/passwd"; }
    void WritePasswordFile(const std::string& strUser, const std::string& strPassword);
    void WriteConfig(Persistence persistence, int nMaxQos);
    bool TryStart();  // false (and stopped) when it does not accept connections in time
    bool WaitUntilAccepting(int nTimeoutMs);

    TempDir tempDir;
    std::string strDir;  // tempDir's path
    std::string strConfig;
    std::string strOutput;
    std::string strExtraSettings;
    int nPlainPort = 0;
    int nTlsPort = 0;
    int nOtherHostTlsPort = 0;
    int nClientCertTlsPort = 0;
    pid_t nPid = -1;
    bool bPaused = false;
    size_t nOutputStart = 0;  // where the current run's log begins
};

}  // namespace quorvane_test
