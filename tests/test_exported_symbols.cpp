// The shared library's dynamic symbol table holds exactly the functions the public header
// declares, as plain C names, and its SONAME is libquorvane.so.1.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestFiles.h"

using quorvane_test::ReadFile;

namespace {

struct DynamicSymbols {
    std::set<std::string> defined;       // defined global and weak symbols
    std::set<std::string> nonFunctions;  // of those, the ones that are not functions
    // Stays empty when the dynamic section has no DT_SONAME entry, so a library linked without one
    // fails the name comparison and not the reading.
    std::string strSoname;
};

// Reads .dynsym and .dynamic of a 64-bit little-endian ELF file.
bool ReadDynamicSymbols(const std::string& strImage, DynamicSymbols& out) {
    // Also turns away an empty image, before the fixed-size header is copied out of it.
    if (strImage.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr header;
    // Headers and entries are copied into local structs with memcpy, because the bytes of a string
    // need not be aligned for a 64-bit ELF struct.
    std::memcpy(&header, strImage.data(), sizeof(header));
    // The class matters as much as the magic: a 32-bit file has headers and symbols of other
    // sizes, and the Elf64 structs used below would misread it.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
    if (header.e_shoff + static_cast<size_t>(header.e_shnum) * sizeof(Elf64_Shdr) > strImage.size()) return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), strImage.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));

    // Offsets count from the start of the given string table. The text runs to its first NUL, and
    // c_str() ends the image with one, so a name cut off at the end of the file still stops there.
    // A start beyond the image gives an empty string.
    auto stringAt = [&](const Elf64_Shdr& table, size_t nOffset) {
        if (table.sh_offset + nOffset >= strImage.size()) return std::string();
        return std::string(strImage.c_str() + table.sh_offset + nOffset);
    };
    bool bFoundSymbols = false;
    for (const Elf64_Shdr& section : sections) {
        // For the two section types read here, sh_link is the index of the string table holding
        // their names. An index outside the table would make the lookup on the next line read past
        // the vector.
        if (section.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNSYM) {
            bFoundSymbols = true;
            // The condition asks for a whole entry, so a trailing remainder shorter than one
            // symbol is ignored.
            for (size_t nOff = 0; nOff + sizeof(Elf64_Sym) <= section.sh_size; nOff += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                std::memcpy(&sym, strImage.data() + section.sh_offset + nOff, sizeof(sym));
                const unsigned nBind = ELF64_ST_BIND(sym.st_info);
                // Leaves just what the library exports: undefined symbols are its imports, entry 0
                // of the table has no name, and local symbols cannot be bound from outside.
                if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 || nBind == STB_LOCAL) continue;
                const std::string strName = stringAt(strings, sym.st_name);
                out.defined.insert(strName);
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC) out.nonFunctions.insert(strName);
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            for (size_t nOff = 0; nOff + sizeof(Elf64_Dyn) <= section.sh_size; nOff += sizeof(Elf64_Dyn)) {
                Elf64_Dyn dyn;
                std::memcpy(&dyn, strImage.data() + section.sh_offset + nOff, sizeof(dyn));
                // The value of DT_SONAME is an offset into the linked string table, not the text
                // itself.
                if (dyn.d_tag == DT_SONAME) out.strSoname = stringAt(strings, dyn.d_un.d_val);
            }
        }
    }
    // True once a .dynsym section was found, even if it exports nothing; a missing .dynamic shows
    // up as an empty strSoname instead.
    return bFoundSymbols;
}

// The text with every /* */ and // comment replaced by a blank. A loop, not a regular
// expression: std::regex matches recursively, and the header's long comments would take
// the stack of a sanitizer build.
std::string WithoutComments(const std::string& strText) {
    std::string strOut;
    // No increment here: each branch moves i itself, by a whole comment or by one character.
    for (size_t i = 0; i < strText.size();) {
        if (strText.compare(i, 2, "/*") == 0) {
            const size_t nEnd = strText.find("*/", i + 2);
            i = nEnd == std::string::npos ? strText.size() : nEnd + 2;
            strOut += ' ';
        } else if (strText.compare(i, 2, "//") == 0) {
            // Stops at the line feed, which the next round copies; min() turns npos into the end
            // of the text when the last line has none.
            i = std::min(strText.find('\n', i), strText.size());
            strOut += ' ';
        } else {
            strOut += strText[i++];
        }
    }
    return strOut;
}

// The Quorvane_* functions the header declares, comments removed first.
std::set<std::string> DeclaredFunctions(const std::string& strHeader) {
    const std::string strCode = WithoutComments(strHeader);
    std::set<std::string> names;
    // Between the macro and the name come only word characters, blanks and asterisks, so a match
    // cannot cross a semicolon or parenthesis into the next declaration. From "QUORVANE_API const
    // char* Quorvane_version(" group 1 takes "Quorvane_version".
    const std::regex declaration(R"(QUORVANE_API\s+[A-Za-z_][\w\s\*]*?\b(Quorvane_\w+)\s*\()");
    for (std::sregex_iterator it(strCode.begin(), strCode.end(), declaration), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

std::string Join(const std::set<std::string>& names) {
    std::ostringstream out;
    for (const std::string& strName : names) out << strName << " ";
    return out.str();
}

}  // namespace

// The library's interface, as this test holds it: a function added to or dropped from the
// header or the library without being added here fails the test.
const std::set<std::string> kInterface = {
    "Quorvane_init_ex",        "Quorvane_init",          "Quorvane_finish",
    "Quorvane_free",           "Quorvane_strerror",      "Quorvane_version",
    "Quorvane_register",       "Quorvane_setAlias",      "Quorvane_getAlias",
    "Quorvane_setTags",        "Quorvane_getTags",       "Quorvane_grantPrivate",
    "Quorvane_revokePrivate",  "Quorvane_create",        "Quorvane_setCallbacks",
    "Quorvane_connect",        "Quorvane_destroy",       "Quorvane_subscribe",
    "Quorvane_unsubscribe",    "Quorvane_subscribePrivate", "Quorvane_unsubscribePrivate",
    "Quorvane_subscribePublic", "Quorvane_unsubscribePublic", "Quorvane_publish",
    "Quorvane_connect_ex",     "Quorvane_disconnect",    "Quorvane_disconnect_ex",
    "Quorvane_isConnected",    "Quorvane_setReconnect",
};

TEST(ExportedSymbols, ExactlyTheHeaderFunctions) {
    const std::set<std::string> declared = DeclaredFunctions(ReadFile(QUORVANE_PUBLIC_HEADER));
    // Not fatal, so the library is still compared with the header when the header and the list
    // differ.
    EXPECT_EQ(declared, kInterface) << Join(declared);

    DynamicSymbols symbols;
    // Fatal, because with no symbols read each declared function would be reported as missing.
    ASSERT_TRUE(ReadDynamicSymbols(ReadFile(QUORVANE_SHARED_LIBRARY), symbols)) << QUORVANE_SHARED_LIBRARY;
    std::set<std::string> extra;
    std::set<std::string> missing;
    for (const std::string& strName : symbols.defined) {
        if (declared.count(strName) == 0) extra.insert(strName);
    }
    for (const std::string& strName : declared) {
        if (symbols.defined.count(strName) == 0) missing.insert(strName);
    }
    EXPECT_TRUE(extra.empty()) << "exported but not declared: " << Join(extra);
    EXPECT_TRUE(missing.empty()) << "declared but not exported: " << Join(missing);
    // A variable bearing a declared function's name would pass both name checks above and is
    // caught here.
    EXPECT_TRUE(symbols.nonFunctions.empty()) << "exported non-functions: " << Join(symbols.nonFunctions);
}

TEST(ExportedSymbols, SonameAndVersion) {
    DynamicSymbols symbols;
    ASSERT_TRUE(ReadDynamicSymbols(ReadFile(QUORVANE_SHARED_LIBRARY), symbols));
    EXPECT_EQ(symbols.strSoname, "libquorvane.so.1");
    const std::string strPath = QUORVANE_SHARED_LIBRARY;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is compared.
    EXPECT_EQ(strPath.substr(strPath.rfind('/') + 1), "libquorvane.so.1.3.0");
}
