// Reads a file's version resource as Explorer's Details tab and installers do
// (GetFileVersionInfo, VerQueryValue) and prints what they would show:
//   version_probe FILE  ->  "fixed a.b.c.d", then "Name: value" for the strings
#include <windows.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_probe FILE\n");
        return 2;
    }
    DWORD nHandle = 0;
    const DWORD nSize = GetFileVersionInfoSizeA(argv[1], &nHandle);
    std::vector<char> info(nSize);
    if (nSize == 0 || !GetFileVersionInfoA(argv[1], 0, nSize, info.data())) {
        std::fprintf(stderr, "%s has no version resource (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT nLen = 0;
    if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&pFixed), &nLen) || nLen < sizeof(*pFixed)) {
        std::fprintf(stderr, "no fixed version information\n");
        return 1;
    }
    std::printf("fixed %lu.%lu.%lu.%lu\n", pFixed->dwFileVersionMS >> 16, pFixed->dwFileVersionMS & 0xFFFF,
                pFixed->dwFileVersionLS >> 16, pFixed->dwFileVersionLS & 0xFFFF);
    std::printf("product %lu.%lu.%lu.%lu\n", pFixed->dwProductVersionMS >> 16, pFixed->dwProductVersionMS & 0xFFFF,
                pFixed->dwProductVersionLS >> 16, pFixed->dwProductVersionLS & 0xFFFF);
    std::printf("type %s\n", pFixed->dwFileType == VFT_DLL ? "dll" : "other");
    const char* const kNames[] = {"FileDescription", "FileVersion", "OriginalFilename", "ProductName",
                                  "ProductVersion"};
    for (const char* szName : kNames) {
        char szPath[64];
        std::snprintf(szPath, sizeof(szPath), "\\StringFileInfo\\040904B0\\%s", szName);
        char* szValue = nullptr;
        if (VerQueryValueA(info.data(), szPath, reinterpret_cast<void**>(&szValue), &nLen) && nLen > 0) {
            std::printf("%s: %s\n", szName, szValue);
        }
    }
    return 0;
}
