// SPDX-License-Identifier: Apache-2.0
// Loading plug-in modules with dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "host/zodivev/module_loader.h"

namespace zodivev {

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string folder = cwd;
  // The root is "/" already: never "//ORVALDIX.so".
  if (folder.back() != '/') folder += '/';
  return folder + path;
}

bool HasFolderPart(const std::string& name) { return name.find('/') != std::string::npos; }

bool ModuleFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string PackageModuleFolder() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string program(self, static_cast<size_t>(n));
  // <prefix>/bin/zodivev -> <prefix>/lib/zodivev, as the program's run path
  // finds the host's library there.
  size_t slash = program.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  size_t up = program.rfind('/', slash - 1);
  if (up == std::string::npos) return "";
  return program.substr(0, up) + "/lib/zodivev";
}

void* OpenModuleFile(const std::string& path, std::string* why) {
  if (access(path.c_str(), R_OK) != 0) {
    *why = "no such file";
    return nullptr;
  }
  dlerror();
  // A path with a slash makes dlopen take the file itself, never a search.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    *why = text ? text : "unknown error";
  }
  return handle;
}

CModuleFunction ModuleSymbol(void* handle, const char* name) {
  return reinterpret_cast<CModuleFunction>(dlsym(handle, name));
}

namespace {

// The ELF types of this machine's class (what <link.h> calls ElfW).
constexpr bool kElf64 = sizeof(void*) == 8;
using ElfHeader = std::conditional_t<kElf64, Elf64_Ehdr, Elf32_Ehdr>;
using ElfSection = std::conditional_t<kElf64, Elf64_Shdr, Elf32_Shdr>;
using ElfSymbol = std::conditional_t<kElf64, Elf64_Sym, Elf32_Sym>;

}  // namespace

// From the file's section table: the dynamic symbols that the module itself
// defines and lets others bind to. The file did load, so it is an ELF file
// of this machine's class; every offset is still checked before it is read.
bool ExportedNames(const CLoadedModule& module, std::vector<std::string>* names,
                   std::string* error) {
  names->clear();
  std::ifstream in(module.path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fits = [&](uint64_t offset, uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
  };
  if (!fits(0, sizeof(ElfHeader))) {
    *error = "cannot read the export table of " + module.path + ": the file is too short";
    return false;
  }
  ElfHeader header;
  std::memcpy(&header, file.data(), sizeof header);
  if (header.e_shentsize != sizeof(ElfSection) ||
      !fits(header.e_shoff, uint64_t{header.e_shnum} * sizeof(ElfSection))) {
    *error = "cannot read the export table of " + module.path + ": it has no section table";
    return false;
  }
  auto section = [&](size_t i) {
    ElfSection s;
    std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    ElfSection symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize != sizeof(ElfSymbol) ||
        symbols.sh_link >= header.e_shnum || !fits(symbols.sh_offset, symbols.sh_size))
      continue;
    ElfSection strings = section(symbols.sh_link);
    if (!fits(strings.sh_offset, strings.sh_size)) continue;
    for (size_t at = 0; at + sizeof(ElfSymbol) <= symbols.sh_size; at += sizeof(ElfSymbol)) {
      ElfSymbol s;
      std::memcpy(&s, file.data() + symbols.sh_offset + at, sizeof s);
      int binding = ELF64_ST_BIND(s.st_info);
      int visibility = ELF64_ST_VISIBILITY(s.st_other);
      if (s.st_shndx == SHN_UNDEF || s.st_name == 0 || s.st_name >= strings.sh_size ||
          (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) ||
          (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
        continue;
      const char* name = file.data() + strings.sh_offset + s.st_name;
      names->emplace_back(name, strnlen(name, strings.sh_size - s.st_name));
    }
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return true;
  }
  *error = "cannot read the export table of " + module.path + ": it has no dynamic symbols";
  return false;
}

}  // namespace zodivev
