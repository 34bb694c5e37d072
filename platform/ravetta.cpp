#include "ravetta.h"

#include <cstring>
#include <exception>
#include <shared_mutex>
#include <string>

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
bool bStarted = false;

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
    if (!bStarted) return;
    bStarted = false;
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
            bStarted = true;
            return 0;
        }
    } catch (const std::exception&) {
    }
    // Drop whatever part of the configuration was taken up.
    ShutDownLog4cxx();
    return -2;
}

int Ravetta_ocx_write(int nLevel, const char* szModule, const char* szLine) {
    if (szModule == nullptr || szLine == nullptr) return 0;
    std::shared_lock<std::shared_mutex> lock(StateMutex());
    if (!bStarted) return 0;
    try {
        const log4cxx::LoggerPtr logger = log4cxx::LogManager::getLogger(std::string(szModule));
        const log4cxx::LevelPtr level = LevelFor(nLevel);
        if (!logger || !logger->isEnabledFor(level)) return 0;
        size_t nLen = std::strlen(szLine);
        if (nLen > 0 && szLine[nLen - 1] == '\n') --nLen;
        // LogString holds bytes here (log4cxx built with UTF-8 logchar): the line goes out as
        // given, without a transcoding that would turn every byte above 127 into "?".
        logger->forcedLogLS(level, log4cxx::LogString(szLine, nLen),
                            log4cxx::spi::LocationInfo::getLocationUnavailable());
    } catch (const std::exception&) {
        // A line the log cannot file is lost to it; the debugger output still has it.
    }
    return 0;
}

int Ravetta_ocx_fini() {
    std::unique_lock<std::shared_mutex> lock(StateMutex());
    ShutDownLocked();
    return 0;
}
