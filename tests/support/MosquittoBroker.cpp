#include "MosquittoBroker.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "LoopbackPorts.h"
#include "TestPki.h"
#include "TestProcess.h"

namespace quorvane_test {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";
constexpr const char* kMosquittoPub = "/usr/bin/mosquitto_pub";

std::string CurrentUserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) throw std::runtime_error("cannot name the current user");
    return pw->pw_name;
}

}  // namespace

// The temporary directory is a member: it goes when the constructor throws, too.
MosquittoBroker::MosquittoBroker(Persistence persistence, const std::string& strUser, const std::string& strPassword,
                                 int nMaxQos, const std::string& strSettings)
    : tempDir("quorvane-broker"),
      strDir(tempDir.Path()),
      strConfig(strDir + "/mosquitto.conf"),
      strOutput(strDir + "/mosquitto.log"),
      strExtraSettings(strSettings) {
    WritePasswordFile(strUser, strPassword);
    // A free port is found by binding and releasing it, so another process may take it
    // before the broker binds it: a broker that cannot listen tries fresh ports.
    for (int nAttempt = 1;; ++nAttempt) {
        const std::vector<int> vecPorts = FreeLoopbackPorts(4);
        nPlainPort = vecPorts[0];
        nTlsPort = vecPorts[1];
        nOtherHostTlsPort = vecPorts[2];
        nClientCertTlsPort = vecPorts[3];
        WriteConfig(persistence, nMaxQos);
        if (TryStart()) break;
        if (nAttempt == 5) throw std::runtime_error("mosquitto did not start:\n" + Output());
    }
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

void MosquittoBroker::WritePasswordFile(const std::string& strUser, const std::string& strPassword) {
    // Hashed by mosquitto's own tool.
    std::ofstream(PasswordFile()).close();
    const pid_t nPasswd = Spawn({kMosquittoPasswd, "-b", PasswordFile(), strUser, strPassword}, strOutput);
    int nStatus = 0;
    if (!WaitForExit(nPasswd, std::chrono::seconds(10), &nStatus)) {
        EndProcess(nPasswd);
        throw std::runtime_error("mosquitto_passwd did not finish");
    }
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) throw std::runtime_error("mosquitto_passwd failed");
}

void MosquittoBroker::WriteConfig(Persistence persistence, int nMaxQos) {
    const TestPki& pki = TestPki::Instance();
    std::ofstream conf(strConfig);
    // Started as root, mosquitto would switch to the "mosquitto" user, which cannot read
    // this directory; naming the current user keeps it as it is.
    conf << "user " << CurrentUserName() << "\n"
         << "per_listener_settings false\n"
         << "allow_anonymous false\n"
         << "password_file " << PasswordFile() << "\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "log_timestamp_format %H:%M:%S\n"
         // Bursts of thousands of messages to one client must not be cut at the default 1000.
         << "max_queued_messages 100000\n"
         << strExtraSettings;
    if (persistence != Persistence::None) {
        conf << "persistence true\n"
             << "persistence_location " << strDir << "/\n"
             << "persistence_file mosquitto.db\n";
        // Saved once the number of changes (subscriptions, retained and queued messages)
        // reaches the interval: with 1, after every change.
        if (persistence == Persistence::EveryChange) conf << "autosave_on_changes true\nautosave_interval 1\n";
    } else {
        conf << "persistence false\n";
    }
    // max_qos belongs to each listener.
    const std::string strMaxQos = nMaxQos < 2 ? "max_qos " + std::to_string(nMaxQos) + "\n" : "";
    conf << "listener " << nPlainPort << " 127.0.0.1\n"
         << strMaxQos
         << "listener " << nTlsPort << " 127.0.0.1\n"
         << strMaxQos
         << "cafile " << pki.strCaCert << "\n"
         << "certfile " << pki.strServerCert << "\n"
         << "keyfile " << pki.strServerKey << "\n"
         << "listener " << nOtherHostTlsPort << " 127.0.0.1\n"
         << strMaxQos
         << "cafile " << pki.strCaCert << "\n"
         << "certfile " << pki.strOtherHostCert << "\n"
         << "keyfile " << pki.strOtherHostKey << "\n"
         << "listener " << nClientCertTlsPort << " 127.0.0.1\n"
         << strMaxQos
         << "cafile " << pki.strCaCert << "\n"
         << "certfile " << pki.strServerCert << "\n"
         << "keyfile " << pki.strServerKey << "\n"
         << "require_certificate true\n";
    if (!conf) throw std::runtime_error("cannot write " + strConfig);
}

void MosquittoBroker::Start() {
    if (Running()) return;
    if (!TryStart()) throw std::runtime_error("mosquitto did not start:\n" + Output());
}

bool MosquittoBroker::TryStart() {
    nOutputStart = Output().size();
    nPid = Spawn({kMosquitto, "-c", strConfig}, strOutput);
    if (WaitUntilAccepting(10000)) return true;
    Stop();
    return false;
}

bool MosquittoBroker::WaitUntilAccepting(int nTimeoutMs) {
    bool bExited = false;
    const bool bDone = WaitUntil(
        [this, &bExited] {
            int nStatus = 0;
            if (::waitpid(nPid, &nStatus, WNOHANG) == nPid) {
                nPid = -1;  // it exited on its own: reaped already
                bExited = true;
                return true;
            }
            // "running" is logged once every listener is open; a port that accepts may still
            // belong to another process.
            const bool bRunning = Output().find(" running", nOutputStart) != std::string::npos;
            return bRunning && PortAccepts(nPlainPort) && PortAccepts(nTlsPort) && PortAccepts(nOtherHostTlsPort) &&
                   PortAccepts(nClientCertTlsPort);
        },
        std::chrono::milliseconds(nTimeoutMs));
    return bDone && !bExited;
}

void MosquittoBroker::Stop() {
    if (!Running()) return;
    // A paused broker would not see the SIGTERM until it runs again.
    Resume();
    EndProcess(nPid);
    nPid = -1;
}

void MosquittoBroker::Pause() {
    if (!Running() || bPaused) return;
    ::kill(nPid, SIGSTOP);
    bPaused = true;
}

void MosquittoBroker::Resume() {
    if (!Running() || !bPaused) return;
    ::kill(nPid, SIGCONT);
    bPaused = false;
}

void MosquittoBroker::Kill() {
    if (!Running()) return;
    ::kill(nPid, SIGKILL);
    bPaused = false;
    int nStatus = 0;
    if (!WaitForExit(nPid, std::chrono::seconds(10), &nStatus)) throw std::runtime_error("mosquitto did not end on SIGKILL");
    nPid = -1;
}

std::string MosquittoBroker::PlainUri() const { return "tcp://127.0.0.1:" + std::to_string(nPlainPort); }
std::string MosquittoBroker::TlsUri() const { return "ssl://127.0.0.1:" + std::to_string(nTlsPort); }
std::string MosquittoBroker::OtherHostTlsUri() const {
    return "ssl://127.0.0.1:" + std::to_string(nOtherHostTlsPort);
}

std::string MosquittoBroker::ClientCertTlsUri() const {
    return "ssl://127.0.0.1:" + std::to_string(nClientCertTlsPort);
}

std::string MosquittoBroker::Output() const { return ReadFile(strOutput); }

bool MosquittoBroker::PublishFromOutside(const std::string& strTopic, const std::string& strPayload,
                                         int nQos) const {
    const pid_t nPub = Spawn({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(nPlainPort), "-u", kTestAppKey,
                              "-P", kTestAppSecret, "-V", "mqttv311", "-q", std::to_string(nQos), "-t", strTopic, "-m",
                              strPayload},
                             strDir + "/mosquitto_pub.log");
    int nStatus = 0;
    if (!WaitForExit(nPub, std::chrono::seconds(10), &nStatus)) {
        EndProcess(nPub);
        return false;
    }
    return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

bool MosquittoBroker::WaitForOutput(const std::vector<std::string>& vecTexts, int nTimeoutMs) const {
    return WaitUntil(
        [this, &vecTexts] {
            const std::string strOut = Output();
            for (const std::string& strText : vecTexts) {
                if (strOut.find(strText) != std::string::npos) return true;
            }
            return false;
        },
        std::chrono::milliseconds(nTimeoutMs));
}

}  // namespace quorvane_test
