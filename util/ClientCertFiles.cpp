#include "ClientCertFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// "" when the file opens and its first byte can be read (an empty file counts as readable:
// the TLS library then says what is wrong with it); otherwise the system's reason.
std::string UnreadableReason(const std::string& strPath) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) return std::strerror(errno);
    std::string strReason;
    if (std::fgetc(pFile) == EOF && std::ferror(pFile)) strReason = std::strerror(errno);
    std::fclose(pFile);
    return strReason;
}

}  // namespace

std::string ClientCertFilesProblem(const std::string& strCert, const std::string& strKey) {
    if (strCert.empty()) {
        return strKey.empty() ? std::string() : "QUORVANE_CLIENT_KEY is set without QUORVANE_CLIENT_CERT";
    }
    std::string strReason = UnreadableReason(strCert);
    if (!strReason.empty()) {
        return "client certificate file " + strCert + " (QUORVANE_CLIENT_CERT) cannot be read: " + strReason;
    }
    if (strKey.empty()) return std::string();
    strReason = UnreadableReason(strKey);
    if (!strReason.empty()) return "client key file " + strKey + " (QUORVANE_CLIENT_KEY) cannot be read: " + strReason;
    return std::string();
}
