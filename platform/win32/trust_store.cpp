#include "trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wide_text.h"

namespace {

// The stores a chain may be built from: the roots, and the intermediate CAs that a server
// may leave out of its chain. Of the machine's and of the user's.
const DWORD kLocations[] = {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER};
const wchar_t* const kTrustedStores[] = {L"ROOT", L"CA"};
const wchar_t* const kDisallowedStore = L"Disallowed";

std::mutex g_fileMutex;
std::wstring g_wstrWritten;  // the file this process wrote, empty when none

// The DER encodings of the X.509 certificates in one system store; nothing when it does not
// exist (a user without a CA store of his own).
void CollectStore(DWORD nLocation, const wchar_t* wszName, std::set<std::string>* pCertificates) {
    HCERTSTORE hStore =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      nLocation | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, wszName);
    if (hStore == nullptr) return;
    PCCERT_CONTEXT pCert = nullptr;
    while ((pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr) {
        if ((pCert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
        pCertificates->insert(
            std::string(reinterpret_cast<const char*>(pCert->pbCertEncoded), pCert->cbCertEncoded));
    }
    CertCloseStore(hStore, 0);
}

// One certificate as a PEM block ("-----BEGIN CERTIFICATE-----", Base64 lines, the end line).
bool AppendPem(const std::string& strDer, std::string* pstrPem) {
    const BYTE* pData = reinterpret_cast<const BYTE*>(strDer.data());
    const DWORD nSize = static_cast<DWORD>(strDer.size());
    DWORD nChars = 0;
    if (!CryptBinaryToStringA(pData, nSize, CRYPT_STRING_BASE64HEADER, nullptr, &nChars)) return false;
    std::string strBlock(nChars, '\0');
    if (!CryptBinaryToStringA(pData, nSize, CRYPT_STRING_BASE64HEADER, &strBlock[0], &nChars)) return false;
    strBlock.resize(nChars);  // without the NUL
    pstrPem->append(strBlock);
    return true;
}

std::string LastErrorText(const char* szWhat) {
    return std::string(szWhat) + " failed, error " + std::to_string(GetLastError());
}

// The file's name: in the user's temporary folder, and one per process, so that processes do
// not replace or remove each other's.
bool FilePath(std::wstring* pwstrPath, std::string* pstrProblem) {
    wchar_t wszFolder[MAX_PATH + 1] = {};
    const DWORD nLen = GetTempPathW(MAX_PATH + 1, wszFolder);
    if (nLen == 0 || nLen > MAX_PATH) {
        *pstrProblem = LastErrorText("GetTempPathW");
        return false;
    }
    *pwstrPath = std::wstring(wszFolder, nLen) + L"quorvane-trust-" + std::to_wstring(GetCurrentProcessId()) + L".pem";
    return true;
}

// A security descriptor whose DACL, protected from the folder's inherited entries, lets only
// the user this process runs as open the file: whatever folder the temporary one is, no other
// account can put a certificate of its own into the trust store.
class UserOnlySecurity {
public:
    UserOnlySecurity() {
        HANDLE hToken = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return;
        DWORD nSize = 0;
        GetTokenInformation(hToken, TokenUser, nullptr, 0, &nSize);
        user.resize(nSize);
        const bool bUser = nSize != 0 && GetTokenInformation(hToken, TokenUser, user.data(), nSize, &nSize);
        CloseHandle(hToken);
        if (!bUser) return;
        PSID pSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(pSid));
        PACL pAcl = reinterpret_cast<PACL>(acl.data());
        bReady = InitializeAcl(pAcl, static_cast<DWORD>(acl.size()), ACL_REVISION) &&
                 AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_ALL, pSid) &&
                 InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&descriptor, TRUE, pAcl, FALSE) &&
                 SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
    UserOnlySecurity(const UserOnlySecurity&) = delete;
    UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* Attributes() { return bReady ? &attributes : nullptr; }

private:
    std::vector<BYTE> user;
    std::vector<BYTE> acl;
    SECURITY_DESCRIPTOR descriptor = {};
    SECURITY_ATTRIBUTES attributes = {};
    bool bReady = false;
};

// The PEM text written to a new file beside the target, then moved over it. The file is made
// anew (CREATE_NEW, after removing one left behind), so that it never takes over a file, and
// the security, of someone else's making.
bool WriteWhole(const std::wstring& wstrPath, const std::string& strPem, std::string* pstrProblem) {
    const std::wstring wstrPart = wstrPath + L".part";
    UserOnlySecurity security;
    if (security.Attributes() == nullptr) {
        *pstrProblem = LastErrorText("setting up the file's access for this user only");
        return false;
    }
    DeleteFileW(wstrPart.c_str());
    HANDLE hFile = CreateFileW(wstrPart.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        *pstrProblem = LastErrorText("CreateFileW") + " for " + Utf8FromWide(wstrPart);
        return false;
    }
    DWORD nWritten = 0;
    const bool bWritten = WriteFile(hFile, strPem.data(), static_cast<DWORD>(strPem.size()), &nWritten, nullptr) &&
                          nWritten == strPem.size();
    if (!bWritten) *pstrProblem = LastErrorText("WriteFile") + " for " + Utf8FromWide(wstrPart);
    CloseHandle(hFile);
    if (bWritten && !MoveFileExW(wstrPart.c_str(), wstrPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *pstrProblem = LastErrorText("MoveFileExW") + " for " + Utf8FromWide(wstrPath);
    } else if (bWritten) {
        return true;
    }
    DeleteFileW(wstrPart.c_str());
    return false;
}

}  // namespace

std::string SystemTrustStoreFile(std::string* pstrProblem) {
    std::string strProblem;
    std::set<std::string> certificates;
    std::set<std::string> disallowed;
    for (const DWORD nLocation : kLocations) {
        for (const wchar_t* wszName : kTrustedStores) CollectStore(nLocation, wszName, &certificates);
        CollectStore(nLocation, kDisallowedStore, &disallowed);
    }
    std::string strPem;
    for (const std::string& strDer : certificates) {
        if (disallowed.count(strDer) != 0) continue;
        if (!AppendPem(strDer, &strPem)) strProblem = LastErrorText("CryptBinaryToStringA");
    }
    std::wstring wstrPath;
    if (strProblem.empty() && strPem.empty()) strProblem = "the Root and CA certificate stores hold no certificate";
    const std::lock_guard<std::mutex> lock(g_fileMutex);
    if (strProblem.empty() && FilePath(&wstrPath, &strProblem) && WriteWhole(wstrPath, strPem, &strProblem)) {
        g_wstrWritten = wstrPath;
        return Utf8FromWide(wstrPath);
    }
    if (pstrProblem != nullptr) *pstrProblem = strProblem;
    return std::string();
}

void RemoveSystemTrustStoreFile() {
    const std::lock_guard<std::mutex> lock(g_fileMutex);
    if (g_wstrWritten.empty()) return;
    DeleteFileW(g_wstrWritten.c_str());
    g_wstrWritten.clear();
}
