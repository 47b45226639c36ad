// Reading a plug-in's executable as a file, without loading it: the names it
// exports and the zero-ended texts it holds.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace doctor {

struct SymbolTable {
    bool read = false;               // the file was recognised and its table read
    std::string format;              // "ELF" or "Mach-O" once recognised
    std::string error;               // why it could not be read, when !read
    std::set<std::string> exported;  // defined, externally visible names
};

// The exported names of an ELF shared object (its dynamic symbol table) or of
// a 64-bit Mach-O file or universal file (the external defined symbols of its
// LC_SYMTAB, x86_64 slice preferred, without the leading underscore). Which
// reader runs follows from the file's magic number, on every platform.
SymbolTable ParseExportedSymbols(const std::string& bytes);
SymbolTable ReadExportedSymbols(const std::filesystem::path& file);

// Whether `text` stands in `bytes` as a whole zero-ended text: followed by a
// zero byte and preceded by the start of the file or a byte that is not
// printable ASCII.
bool HasZeroEndedText(const std::string& bytes, const std::string& text);

// Every whole zero-ended run of printable ASCII in `bytes` that ends with
// `suffix`, each once, in the order they first appear.
std::vector<std::string> ZeroEndedTextsEndingWith(const std::string& bytes,
                                                  const std::string& suffix);

// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::filesystem::path& file, std::string& bytes);

}  // namespace doctor
