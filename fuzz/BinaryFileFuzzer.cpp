// Feeds any bytes to variant-doctor's executable-file reader as if they were
// a file in a user's plug-in folder: the exports of an ELF or Mach-O file,
// what decides whether an ELF file loads and what it needs, and the
// contents of a named section in each of its images. Each must answer (read
// or not, with a reason) without a crash, an overflow or undefined
// behaviour; a file that is read holds only what it says: exported names
// that are not empty, needed libraries with names, sections no larger than
// the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "BinaryFile.h"
#include "IdentifierSection.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "BinaryFile: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const doctor::SymbolTable symbols = doctor::ParseExportedSymbols(bytes);
  if (!symbols.read && symbols.error.empty()) Fail("symbol table neither read nor refused");
  if (!symbols.read && !symbols.exported.empty()) Fail("names kept from a file that was not read");
  for (const std::string& name : symbols.exported) {
    if (name.empty()) Fail("empty exported name");
  }

  const doctor::ElfLoadInfo load = doctor::ParseElfLoadInfo(bytes);
  if (!load.read && load.error.empty()) Fail("load information neither read nor refused");
  for (const std::string& name : load.needed) {
    if (name.empty()) Fail("needed library without a name");
  }
  std::string why;
  doctor::LoadableHere(load, &why);

  const doctor::SectionContents section = doctor::ParseSection(
      bytes, {ORBIX_IDENTIFIER_SECTION_ELF, ORBIX_IDENTIFIER_SEGMENT_MACHO, ORBIX_IDENTIFIER_SECTION_MACHO});
  if (section.read && !section.error.empty()) Fail("section read with a reason not to");
  if (!section.read && section.error.empty()) Fail("section neither read nor refused");
  if (section.read && section.images.empty()) Fail("section read from no image");
  if (!section.read && !section.images.empty()) Fail("images kept from a file that was not read");
  for (const doctor::ImageSection& image : section.images) {
    if (!image.present && !image.bytes.empty()) Fail("bytes of a section that is not there");
    if (image.bytes.size() > bytes.size()) Fail("section larger than the file");
  }
  return 0;
}
