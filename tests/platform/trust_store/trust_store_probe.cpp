// The Windows trust store's backend in a throwaway wine prefix, for run_trust_store.cmake:
//   trust_store_probe store OUT.pem LOCATION:STORE:CERT.pem...
//     adds each certificate to the named system store (LOCATION machine or user; STORE ROOT,
//     CA or Disallowed) through CryptoAPI, copies the system store's file to OUT.pem, checks
//     that only this user may open the file and that removing it removes it, and takes the
//     certificates out of the stores again;
//   trust_store_probe choice
//     prints the trust store path the channels are handed.
// Exit status 0 when every step worked; a line on standard error names a failed one.
#include <windows.h>
#include <aclapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TlsSettings.h"
#include "trust_store.h"

namespace {

int Fail(const std::string& strWhat) {
    std::fprintf(stderr, "%s\n", strWhat.c_str());
    return 1;
}

std::string ReadAll(const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// LOCATION:STORE:FILE, its certificate added; the context kept for its removal.
PCCERT_CONTEXT AddCertificate(const std::string& strSpec, std::string* pstrProblem) {
    const size_t nFirst = strSpec.find(':');
    const size_t nSecond = strSpec.find(':', nFirst + 1);
    if (nFirst == std::string::npos || nSecond == std::string::npos) {
        *pstrProblem = "not LOCATION:STORE:FILE: " + strSpec;
        return nullptr;
    }
    const std::string strLocation = strSpec.substr(0, nFirst);
    const std::string strStore = strSpec.substr(nFirst + 1, nSecond - nFirst - 1);
    const std::string strPem = ReadAll(strSpec.substr(nSecond + 1));
    std::vector<BYTE> der(strPem.size());
    DWORD nDer = static_cast<DWORD>(der.size());
    if (strPem.empty() || !CryptStringToBinaryA(strPem.c_str(), static_cast<DWORD>(strPem.size()),
                                                CRYPT_STRING_BASE64HEADER, der.data(), &nDer, nullptr, nullptr)) {
        *pstrProblem = "no PEM certificate in " + strSpec;
        return nullptr;
    }
    const DWORD nLocation = strLocation == "machine" ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    const std::wstring wstrStore(strStore.begin(), strStore.end());
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, nLocation, wstrStore.c_str());
    if (hStore == nullptr) {
        *pstrProblem = "CertOpenStore failed for " + strSpec + ", error " + std::to_string(GetLastError());
        return nullptr;
    }
    PCCERT_CONTEXT pAdded = nullptr;
    if (!CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), nDer, CERT_STORE_ADD_REPLACE_EXISTING,
                                          &pAdded)) {
        *pstrProblem = "CertAddEncodedCertificateToStore failed for " + strSpec + ", error " +
                       std::to_string(GetLastError());
    } else if (!CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        // Saved now, not when the store is closed: the context kept for the removal keeps it open.
        *pstrProblem = "CertControlStore failed for " + strSpec + ", error " + std::to_string(GetLastError());
    }
    CertCloseStore(hStore, 0);
    return pAdded;
}

// "" when the file's DACL allows this process's user and no other account (the system's own
// LocalSystem aside, which wine shows for a file's Unix owner rights), else what it is.
std::string AccessProblem(const std::string& strFile) {
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetNamedSecurityInfoA(strFile.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pDescriptor) != ERROR_SUCCESS) {
        return "GetNamedSecurityInfoA failed for " + strFile;
    }
    HANDLE hToken = nullptr;
    std::vector<BYTE> user(256);
    DWORD nSize = static_cast<DWORD>(user.size());
    std::string strProblem;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken) ||
        !GetTokenInformation(hToken, TokenUser, user.data(), nSize, &nSize)) {
        strProblem = "the process's user cannot be read";
    } else if (pDacl == nullptr) {
        strProblem = "the file has no DACL: everyone may open it";
    }
    const PSID pUser = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    bool bUserAllowed = false;
    for (DWORD i = 0; strProblem.empty() && i < pDacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* pAce = nullptr;
        if (!GetAce(pDacl, i, reinterpret_cast<void**>(&pAce))) {
            strProblem = "GetAce failed";
        } else if (pAce->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(pUser, &pAce->SidStart)) {
            bUserAllowed = true;
        } else if (pAce->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                   !IsWellKnownSid(&pAce->SidStart, WinLocalSystemSid)) {
            strProblem = "the file's DACL allows another account than this user";
        }
    }
    if (strProblem.empty() && !bUserAllowed) strProblem = "the file's DACL does not allow this user";
    if (hToken != nullptr) CloseHandle(hToken);
    LocalFree(pDescriptor);
    return strProblem;
}

int Store(int argc, char** argv) {
    std::vector<PCCERT_CONTEXT> added;
    std::string strProblem;
    for (int i = 3; i < argc && strProblem.empty(); ++i) {
        PCCERT_CONTEXT pAdded = AddCertificate(argv[i], &strProblem);
        if (pAdded != nullptr) added.push_back(pAdded);
    }
    std::string strFile;
    if (strProblem.empty()) {
        strFile = SystemTrustStoreFile(&strProblem);
        if (strFile.empty() && strProblem.empty()) strProblem = "no file and no problem named";
    }
    if (!strFile.empty()) {
        std::printf("%s\n", strFile.c_str());
        std::ofstream(argv[2], std::ios::binary) << ReadAll(strFile);
        strProblem = AccessProblem(strFile);
        RemoveSystemTrustStoreFile();
        if (strProblem.empty() && std::ifstream(strFile).good()) {
            strProblem = "the file stayed after its removal: " + strFile;
        }
    }
    for (PCCERT_CONTEXT pAdded : added) CertDeleteCertificateFromStore(pAdded);
    return strProblem.empty() ? 0 : Fail(strProblem);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string strCommand = argc > 1 ? argv[1] : "";
    if (strCommand == "store" && argc >= 3) return Store(argc, argv);
    if (strCommand == "choice") {
        std::printf("%s\n", TrustStorePathSetting().c_str());
        ReleaseTrustStore();
        return 0;
    }
    return Fail("usage: trust_store_probe store OUT.pem LOCATION:STORE:CERT.pem... | choice");
}
