// The shared library shows exactly its exports: the defined dynamic symbols
// are exactly the names of exports.list (a lost ZEL_API or an unintended
// export both fail), every one of them matches a pattern of the export map,
// and no pattern of the map is left without a symbol.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>
#include <fnmatch.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the export list: one per line; '#' starts a comment and
// "[header]" lines only group the names.
std::set<std::string> readExportList(const char* path) {
    std::set<std::string> names;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        if (words >> name && name.front() != '[') {
            EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
        }
    }
    return names;
}

// One list for each way a name can be let through; allowed tries them in the order c, cxxExact,
// cxxGlob.
struct Patterns {
    std::vector<std::string> c;        // globs over the symbol name
    std::vector<std::string> cxxGlob;  // globs over the demangled name
    std::set<std::string> cxxExact;    // quoted: the demangled name exactly
};

Patterns readExportMap(const char* path) {
    std::string text = readFile(path);
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    const size_t global = text.find("global:");
    const size_t local = text.find("local:");
    EXPECT_NE(global, std::string::npos);
    EXPECT_NE(local, std::string::npos);
    std::string body = text.substr(global + 7, local - global - 7);

    Patterns p;
    const size_t cxx = body.find("extern \"C++\"");
    if (cxx != std::string::npos) {
        const size_t open = body.find('{', cxx);
        const size_t close = body.find('}', open);
        const std::string block = body.substr(open + 1, close - open - 1);
        body.erase(cxx, close + 1 - cxx);
        std::string item;
        for (const char ch : block + ";") {
            if (ch != ';') {
                item += ch;
                continue;
            }
            const size_t b = item.find_first_not_of(" \t\r\n");
            const size_t e = item.find_last_not_of(" \t\r\n");
            if (b != std::string::npos) {
                const std::string token = item.substr(b, e - b + 1);
                if (token.front() == '"') {
                    p.cxxExact.insert(token.substr(1, token.size() - 2));
                } else {
                    p.cxxGlob.push_back(token);
                }
            }
            item.clear();
        }
    }
    const std::regex word(R"([^\s;{}]+)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), word); it != std::sregex_iterator(); ++it) {
        p.c.push_back(it->str());
    }
    return p;
}

// A record of type T at offset in the file.
template <typename T>
T recordAt(const std::string& elf, size_t offset) {
    T record;
    std::memcpy(&record, elf.data() + offset, sizeof record);
    return record;
}

// The section headers of a 64-bit ELF file; none, and a failure, for any
// other file.
std::vector<Elf64_Shdr> sectionHeaders(const std::string& elf) {
    std::vector<Elf64_Shdr> sections;
    if (elf.size() < sizeof(Elf64_Ehdr) || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0 ||
        elf[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << "not a 64-bit ELF file";
        return sections;
    }
    const auto eh = recordAt<Elf64_Ehdr>(elf, 0);
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        sections.push_back(recordAt<Elf64_Shdr>(elf, eh.e_shoff + i * eh.e_shentsize));
    }
    return sections;
}

// Names of the defined symbols of the dynamic symbol table.
std::vector<std::string> definedDynamicSymbols(const std::string& elf) {
    std::vector<std::string> names;
    const std::vector<Elf64_Shdr> sections = sectionHeaders(elf);
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr& strtab = sections.at(sh.sh_link);
        for (size_t s = 1; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
            const auto sym = recordAt<Elf64_Sym>(elf, sh.sh_offset + s * sizeof(Elf64_Sym));
            if (sym.st_shndx != SHN_UNDEF) {
                names.emplace_back(elf.data() + strtab.sh_offset + sym.st_name);
            }
        }
    }
    return names;
}

// Names of the functions the library defines that one of its dynamic
// relocations still refers to: each such call or address would be resolved
// at load time, and a host defining the same name would get it.
std::set<std::string> ownFunctionsBoundAtLoadTime(const std::string& elf) {
    std::set<std::string> names;
    const std::vector<Elf64_Shdr> sections = sectionHeaders(elf);
    for (const Elf64_Shdr& rela : sections) {
        if (rela.sh_type != SHT_RELA) {
            continue;
        }
        const Elf64_Shdr& symtab = sections.at(rela.sh_link);
        if (symtab.sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr& strtab = sections.at(symtab.sh_link);
        for (size_t r = 0; r < rela.sh_size / sizeof(Elf64_Rela); ++r) {
            const auto rel = recordAt<Elf64_Rela>(elf, rela.sh_offset + r * sizeof(Elf64_Rela));
            const size_t index = ELF64_R_SYM(rel.r_info);
            if (index == 0) {
                continue;
            }
            const auto sym = recordAt<Elf64_Sym>(elf, symtab.sh_offset + index * sizeof(Elf64_Sym));
            if (sym.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(sym.st_info) == STT_FUNC) {
                names.emplace(elf.data() + strtab.sh_offset + sym.st_name);
            }
        }
    }
    return names;
}

std::string demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string();
}

bool matchesCPattern(const std::string& glob, const std::string& name) {
    return fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

bool matchesCxxPattern(const std::string& glob, const std::string& name) {
    const std::string cxx = demangle(name);
    return !cxx.empty() && fnmatch(glob.c_str(), cxx.c_str(), 0) == 0;
}

bool allowed(const Patterns& p, const std::string& name) {
    for (const std::string& glob : p.c) {
        if (matchesCPattern(glob, name)) {
            return true;
        }
    }
    const std::string cxx = demangle(name);
    if (cxx.empty()) {
        return false;
    }
    if (p.cxxExact.count(cxx) != 0) {
        return true;
    }
    for (const std::string& glob : p.cxxGlob) {
        if (matchesCxxPattern(glob, name)) {
            return true;
        }
    }
    return false;
}

std::string shown(const std::string& name) {
    const std::string cxx = demangle(name);
    return cxx.empty() ? name : name + " (" + cxx + ")";
}

class Exports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        patterns_ = readExportMap(ZEL_EXPORTS_MAP);
        listed_ = readExportList(ZEL_EXPORTS_LIST);
        symbols_ = definedDynamicSymbols(readFile(ZEL_COMMONLIB_FILE));
    }
    void SetUp() override { ASSERT_FALSE(symbols_.empty()); }
    static bool has(const std::string& name) {
        for (const std::string& s : symbols_) {
            if (s == name || demangle(s).rfind(name + "(", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    static inline Patterns patterns_;
    static inline std::set<std::string> listed_;
    static inline std::vector<std::string> symbols_;
};

TEST_F(Exports, EveryListedNameIsExported) {
    const std::set<std::string> exported(symbols_.begin(), symbols_.end());
    ASSERT_FALSE(listed_.empty());
    for (const std::string& name : listed_) {
        EXPECT_EQ(exported.count(name), 1u) << "missing export: " << shown(name);
    }
}

TEST_F(Exports, NothingBeyondTheListIsExported) {
    for (const std::string& name : symbols_) {
        EXPECT_EQ(listed_.count(name), 1u) << "unlisted export: " << shown(name);
    }
}

TEST_F(Exports, EveryPatternOfTheMapMatchesAnExport) {
    // a pattern that matches nothing is a dead entry, or a typo that lets
    // the name it meant go local
    for (const std::string& glob : patterns_.c) {
        bool used = false;
        for (const std::string& name : symbols_) {
            used = used || matchesCPattern(glob, name);
        }
        EXPECT_TRUE(used) << glob;
    }
    for (const std::string& glob : patterns_.cxxGlob) {
        bool used = false;
        for (const std::string& name : symbols_) {
            used = used || matchesCxxPattern(glob, name);
        }
        EXPECT_TRUE(used) << glob;
    }
    for (const std::string& exact : patterns_.cxxExact) {
        bool used = false;
        for (const std::string& name : symbols_) {
            used = used || demangle(name) == exact;
        }
        EXPECT_TRUE(used) << exact;
    }
}

TEST_F(Exports, EveryDynamicSymbolMatchesTheExportMap) {
    for (const std::string& name : symbols_) {
        EXPECT_TRUE(allowed(patterns_, name)) << name << " " << demangle(name);
    }
}

TEST_F(Exports, TheMapIsReadAsTheLinkerReadsIt) {
    // guards the checker itself: it must refuse what the linker refuses
    EXPECT_TRUE(allowed(patterns_, "zel_commlib_log_start"));
    EXPECT_TRUE(allowed(patterns_, "_ZN12StringHelper5SplitEv"));  // StringHelper::Split()
    for (const char* leak : {"DREM_Socket", "_Z8memcpy_sPvmPKvm", "_ZN6spdlog6loggerD2Ev", "Scriba_StartLog",
                             "_ZNSt6vectorIiSaIiEED2Ev", "_ZN3fmt2v96detail10locale_refC2Ev"}) {
        EXPECT_FALSE(allowed(patterns_, leak)) << leak;
    }
}

TEST_F(Exports, TraceExportsAreThereAndInternalsAreNot) {
    for (const char* name : {"zel_commlib_set_log_params", "zel_commlib_log_start", "zel_commlib_log_stop"}) {
        EXPECT_TRUE(has(name)) << name;
    }
    for (const char* name : {"CommlibLog", "Scriba_StartLog", "Scriba_Outputf", "ScribaLog_Write", "memcpy_s",
                             "sscanf_s", "DREM_Socket"}) {
        EXPECT_FALSE(has(name)) << name;
    }
}

TEST_F(Exports, CallsToItsOwnFunctionsAreBoundInsideTheLibrary) {
    for (const std::string& name : ownFunctionsBoundAtLoadTime(readFile(ZEL_COMMONLIB_FILE))) {
        ADD_FAILURE() << name << " " << demangle(name);
    }
}

}  // namespace
