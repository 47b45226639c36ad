// Where a variant bundle's identifier lies in its executable: a section of its
// own, holding exactly the zero-ended text the shim hands the platform, so
// that a tool reading the file finds the identifier by the section's name
// instead of guessing it among the file's texts. One section in an ELF file,
// one in the __TEXT segment of each Mach-O image (each slice of a universal
// file).
#pragma once

#define ORBIX_IDENTIFIER_SECTION_ELF "orbix_bundle_id"
#define ORBIX_IDENTIFIER_SEGMENT_MACHO "__TEXT"
#define ORBIX_IDENTIFIER_SECTION_MACHO "__orbix_id"

// Marks the definition of the identifier: placed in that section, and kept
// by the compiler and the linker even where nothing else refers to it.
#if defined(__APPLE__)
#define ORBIX_IDENTIFIER_PLACEMENT_SECTION ORBIX_IDENTIFIER_SEGMENT_MACHO "," ORBIX_IDENTIFIER_SECTION_MACHO
#else
#define ORBIX_IDENTIFIER_PLACEMENT_SECTION ORBIX_IDENTIFIER_SECTION_ELF
#endif
#if defined(__has_attribute)
#if __has_attribute(retain)
#define ORBIX_IDENTIFIER_RETAIN retain,
#endif
#endif
#ifndef ORBIX_IDENTIFIER_RETAIN
#define ORBIX_IDENTIFIER_RETAIN
#endif
#define ORBIX_IDENTIFIER_PLACEMENT \
    __attribute__((used, ORBIX_IDENTIFIER_RETAIN section(ORBIX_IDENTIFIER_PLACEMENT_SECTION)))
