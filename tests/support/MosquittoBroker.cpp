#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestPki.h"

extern char** environ;

namespace quorvane_test {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int nPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Distinct free loopback ports: all bound at once, then released for the broker.
std::vector<int> FreeLoopbackPorts(int nCount) {
    std::vector<int> vecFds;
    std::vector<int> vecPorts;
    for (int i = 0; i < nCount; ++i) {
        const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t nLen = sizeof(addr);
        if (nFd < 0 || ::bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            if (nFd >= 0) ::close(nFd);
            for (int n : vecFds) ::close(n);
            throw std::runtime_error("no free loopback port");
        }
        vecFds.push_back(nFd);
        vecPorts.push_back(ntohs(addr.sin_port));
    }
    for (int n : vecFds) ::close(n);
    return vecPorts;
}

bool PortAccepts(int nPort) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (nFd < 0) return false;
    sockaddr_in addr = Loopback(nPort);
    const bool bOk = ::connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(nFd);
    return bOk;
}

// Waits up to nTimeoutMs for the child; true when it has been reaped (status in *pnStatus).
bool WaitForExit(pid_t nPid, int nTimeoutMs, int* pnStatus) {
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const pid_t nDone = ::waitpid(nPid, pnStatus, WNOHANG);
        if (nDone == nPid || (nDone < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM, a bounded wait, SIGKILL, reap.
void EndProcess(pid_t nPid) {
    int nStatus = 0;
    ::kill(nPid, SIGTERM);
    if (WaitForExit(nPid, 5000, &nStatus)) return;
    ::kill(nPid, SIGKILL);
    WaitForExit(nPid, 5000, &nStatus);
}

pid_t Spawn(const std::vector<std::string>& vecArgs, const std::string& strOutput) {
    std::vector<char*> vecArgv;
    for (const std::string& str : vecArgs) vecArgv.push_back(const_cast<char*>(str.c_str()));
    vecArgv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, strOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t nPid = -1;
    const int nErr = posix_spawn(&nPid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nErr != 0) throw std::runtime_error("cannot start " + vecArgs[0]);
    return nPid;
}

std::string CurrentUserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) throw std::runtime_error("cannot name the current user");
    return pw->pw_name;
}

}  // namespace

MosquittoBroker::MosquittoBroker(bool bPersistent, const std::string& strUser, const std::string& strPassword) {
    char szTemplate[] = "/tmp/quorvane-broker-XXXXXX";
    if (::mkdtemp(szTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    strDir = szTemplate;
    strConfig = strDir + "/mosquitto.conf";
    strOutput = strDir + "/mosquitto.log";
    try {
        WritePasswordFile(strUser, strPassword);
        // A free port is found by binding and releasing it, so another process may take it
        // before the broker binds it: a broker that cannot listen tries fresh ports.
        for (int nAttempt = 1;; ++nAttempt) {
            const std::vector<int> vecPorts = FreeLoopbackPorts(3);
            nPlainPort = vecPorts[0];
            nTlsPort = vecPorts[1];
            nOtherHostTlsPort = vecPorts[2];
            WriteConfig(bPersistent);
            if (TryStart()) break;
            if (nAttempt == 5) throw std::runtime_error("mosquitto did not start:\n" + Output());
        }
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(strDir, ec);
        throw;
    }
}

MosquittoBroker::~MosquittoBroker() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(strDir, ec);
}

void MosquittoBroker::WritePasswordFile(const std::string& strUser, const std::string& strPassword) {
    // Hashed by mosquitto's own tool.
    std::ofstream(PasswordFile()).close();
    const pid_t nPasswd = Spawn({kMosquittoPasswd, "-b", PasswordFile(), strUser, strPassword}, strOutput);
    int nStatus = 0;
    if (!WaitForExit(nPasswd, 10000, &nStatus)) {
        EndProcess(nPasswd);
        throw std::runtime_error("mosquitto_passwd did not finish");
    }
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) throw std::runtime_error("mosquitto_passwd failed");
}

void MosquittoBroker::WriteConfig(bool bPersistent) {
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
         << "log_timestamp_format %H:%M:%S\n";
    if (bPersistent) {
        conf << "persistence true\n"
             << "persistence_location " << strDir << "/\n"
             << "persistence_file mosquitto.db\n";
    } else {
        conf << "persistence false\n";
    }
    conf << "listener " << nPlainPort << " 127.0.0.1\n"
         << "listener " << nTlsPort << " 127.0.0.1\n"
         << "cafile " << pki.strCaCert << "\n"
         << "certfile " << pki.strServerCert << "\n"
         << "keyfile " << pki.strServerKey << "\n"
         << "listener " << nOtherHostTlsPort << " 127.0.0.1\n"
         << "cafile " << pki.strCaCert << "\n"
         << "certfile " << pki.strOtherHostCert << "\n"
         << "keyfile " << pki.strOtherHostKey << "\n";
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
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Clock::now() < tEnd) {
        int nStatus = 0;
        if (::waitpid(nPid, &nStatus, WNOHANG) == nPid) {
            nPid = -1;  // it exited on its own: reaped already
            return false;
        }
        // "running" is logged once every listener is open; a port that accepts may still
        // belong to another process.
        const bool bRunning = Output().find(" running", nOutputStart) != std::string::npos;
        if (bRunning && PortAccepts(nPlainPort) && PortAccepts(nTlsPort) && PortAccepts(nOtherHostTlsPort)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void MosquittoBroker::Stop() {
    if (!Running()) return;
    EndProcess(nPid);
    nPid = -1;
}

std::string MosquittoBroker::PlainUri() const { return "tcp://127.0.0.1:" + std::to_string(nPlainPort); }
std::string MosquittoBroker::TlsUri() const { return "ssl://127.0.0.1:" + std::to_string(nTlsPort); }
std::string MosquittoBroker::OtherHostTlsUri() const {
    return "ssl://127.0.0.1:" + std::to_string(nOtherHostTlsPort);
}

std::string MosquittoBroker::Output() const {
    std::ifstream in(strOutput, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool MosquittoBroker::WaitForOutput(const std::vector<std::string>& vecTexts, int nTimeoutMs) const {
    const auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const std::string strOut = Output();
        for (const std::string& strText : vecTexts) {
            if (strOut.find(strText) != std::string::npos) return true;
        }
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quorvane_test
