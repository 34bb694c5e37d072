// The Ravetta log opened at initialisation and closed at finalisation.
#include "DiagnosticLog.h"

#include "LogPrint.h"
#include "module_dir.h"
#include "ravetta.h"

namespace {
constexpr const char* kLogConfigFile = "log4cxx.properties";
}

void OpenDiagnosticLog() {
    // The module directory is found once, on the first opening, and kept.
    (void)ModuleDirectory();

    const char* szState = "OK";
    if (Ravetta_ocx_init(kLogConfigFile, 0) < 0) {
        QV_LOG_ERROR("Quorvane_init_ex", "Ravetta_ocx_init failed");
        szState = "ERROR";
    }
    QV_LOG_INFO("Quorvane_init_ex", "Ravetta_ocx_init is :%s", szState);
}

void CloseDiagnosticLog() { (void)Ravetta_ocx_fini(); }
