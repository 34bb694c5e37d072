#include "ravetta.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <shared_mutex>
#include <string>

// log4cxx 1.0's headers wrap MSVC warning pragmas in __pragma() whenever _WIN32 is defined;
// GCC and Clang for mingw-w64 know no such keyword, and the pragmas mean nothing to them.
#if defined(_WIN32) && !defined(_MSC_VER) && !defined(__pragma)
#define __pragma(x)
#endif

#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>

#include "module_dir.h"
#include "ravetta_config.h"

static_assert(LOG4CXX_LOGCHAR_IS_UTF8, "lines are handed to log4cxx as byte strings");

namespace {

// Writers share the lock; start and shutdown take it alone, so no line is handed to an
// appender that is being closed. The flag keeps writes away from log4cxx while the log is
// not started: log4cxx would otherwise configure itself from whatever file it finds.
std::shared_mutex& StateMutex() {
    static std::shared_mutex mutexState;
    return mutexState;
}
// Written only under the exclusive lock; read without it by Ravetta_IsStarted.
std::atomic<bool> bStarted{false};

// The loggers looked up so far, by module name, so that a line does not look its logger up
// by name (a map search under log4cxx's own lock) every time. Nodes are only ever added at
// the front, lock-free, by writers holding the shared lock; they are freed under the
// exclusive lock when the log starts or shuts down, since a new configuration makes new
// loggers.
struct CachedLogger {
    std::string strModule;
    log4cxx::LoggerPtr logger;
    CachedLogger* pNext;
};
std::atomic<CachedLogger*> pCachedLoggers{nullptr};

void ForgetLoggersLocked() {
    CachedLogger* pNode = pCachedLoggers.exchange(nullptr);
    while (pNode != nullptr) {
        CachedLogger* pNext = pNode->pNext;
        delete pNode;
        pNode = pNext;
    }
}

log4cxx::LoggerPtr LoggerFor(const char* szModule) {
    for (CachedLogger* pNode = pCachedLoggers.load(std::memory_order_acquire); pNode != nullptr;
         pNode = pNode->pNext) {
        if (pNode->strModule == szModule) return pNode->logger;
    }
    auto* pNew = new CachedLogger{std::string(szModule), log4cxx::LogManager::getLogger(std::string(szModule)), nullptr};
    // Two threads missing at once both add a node for the name; the later one is simply
    // found first from then on.
    pNew->pNext = pCachedLoggers.load(std::memory_order_relaxed);
    while (!pCachedLoggers.compare_exchange_weak(pNew->pNext, pNew, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
    return pNew->logger;
}

log4cxx::LevelPtr LevelFor(int nLevel) {
    if (nLevel <= 0) return log4cxx::Level::getFatal();
    switch (nLevel) {
        case 1: return log4cxx::Level::getError();
        case 2: return log4cxx::Level::getWarn();
        case 3: return log4cxx::Level::getInfo();
        case 4: return log4cxx::Level::getDebug();
        default: return log4cxx::Level::getTrace();
    }
}

void ShutDownLog4cxx() {
    try {
        log4cxx::LogManager::shutdown();
    } catch (const std::exception&) {
        // A failing appender close must not reach the application.
    }
}

void ShutDownLocked() {
    ForgetLoggersLocked();
    if (!bStarted.load()) return;
    bStarted.store(false);
    ShutDownLog4cxx();
}

}  // namespace

int Ravetta_ocx_init(const char* szConfigName, int /*nReserved*/) {
    if (szConfigName == nullptr || *szConfigName == '\0') return -1;
    std::unique_lock<std::shared_mutex> lock(StateMutex());
    ShutDownLocked();
    const std::string strPath = FindRavettaConfigFile(szConfigName, ModuleDirectory());
    if (strPath.empty()) return -1;
    try {
        if (log4cxx::PropertyConfigurator::configure(log4cxx::File(strPath)) ==
            log4cxx::spi::ConfigurationStatus::Configured) {
            bStarted.store(true);
            return 0;
        }
    } catch (const std::exception&) {
    }
    // Drop whatever part of the configuration was taken up.
    ShutDownLog4cxx();
    return -2;
}

int Ravetta_ocx_write(int nLevel, const char* szModule, const char* szLine) {
    if (szLine == nullptr) return 0;
    return Ravetta_ocx_write(nLevel, szModule, szLine, std::strlen(szLine));
}

int Ravetta_ocx_write(int nLevel, const char* szModule, const char* pLine, size_t nLen) {
    if (szModule == nullptr || pLine == nullptr) return 0;
    std::shared_lock<std::shared_mutex> lock(StateMutex());
    if (!bStarted.load(std::memory_order_relaxed)) return 0;
    try {
        const log4cxx::LoggerPtr logger = LoggerFor(szModule);
        const log4cxx::LevelPtr level = LevelFor(nLevel);
        if (!logger || !logger->isEnabledFor(level)) return 0;
        if (nLen > 0 && pLine[nLen - 1] == '\n') --nLen;
        // LogString holds bytes here (log4cxx built with UTF-8 logchar): the line goes out as
        // given, without a transcoding that would turn every byte above 127 into "?".
        logger->forcedLogLS(level, log4cxx::LogString(pLine, nLen),
                            log4cxx::spi::LocationInfo::getLocationUnavailable());
    } catch (const std::exception&) {
        // A line the log cannot file is lost to it; the debugger output still has it.
    }
    return 0;
}

bool Ravetta_IsStarted() { return bStarted.load(std::memory_order_relaxed); }

int Ravetta_ocx_fini() {
    std::unique_lock<std::shared_mutex> lock(StateMutex());
    ShutDownLocked();
    return 0;
}
