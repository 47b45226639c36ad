// Differential fuzzing of the Info.plist reader against two oracles.
// expat, a full XML parser feeding the reader's own property-list rules
// (PlistRules.h), so that the two differ in the XML alone: whatever ours
// reads, expat reads with the same entries in the same order (so ours takes
// nothing that is not well-formed XML or that uses entities), and whatever
// expat reads, ours reads too unless it is XML ours refuses by design.
// libplist: wherever it reads a document as a dictionary, ours must read it
// too and give the same top-level string entries, unless the document is one
// of the differences by design listed in infoplist/tests/Oracle.h (binary
// lists, XML that is not well-formed, entities, carriage returns, quotes in
// tags and processing instructions, other encodings, XML beyond Info.plist's,
// property lists of invalid structure, which libplist reads and ours refuses).
// Every refusal says where, inside the document.
// Binary lists never reach libplist here: its binary reader recurses without
// bound, and ours refuses them whatever they hold.
#include "Oracle.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Print(const char* title, const oracle::Strings& strings) {
    std::fprintf(stderr, "  %s:\n", title);
    for (const auto& [key, value] : strings) std::fprintf(stderr, "    [%s] = [%s]\n", key.c_str(), value.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string document(reinterpret_cast<const char*>(data), size);
    infoplist::Dictionary info;
    const infoplist::Status status = infoplist::ParseWithPosition(document, info);
    // Keeping some keys alone changes no answer: the first key read, and
    // one a bundle is found by.
    const std::string first = info.entries.empty() ? std::string() : info.entries.front().key;
    if (!oracle::KeepsOnly(document, {first, infoplist::kIdentifierKey}, status, info)) std::abort();
    infoplist::Dictionary byExpat;
    const infoplist::Status expatStatus = oracle::ExpatParse(document, byExpat);
    if (status == infoplist::Status::kRead &&
        (expatStatus != infoplist::Status::kRead || !oracle::SameEntries(info, byExpat))) {
        std::fprintf(stderr, "ours reads a dictionary; expat answers %s (status %d)%s\n",
                     infoplist::Describe(expatStatus), static_cast<int>(expatStatus),
                     expatStatus == infoplist::Status::kRead ? " with other entries" : "");
        Print("ours", oracle::OurStrings(info));
        Print("expat", oracle::OurStrings(byExpat));
        std::abort();
    }
    if (expatStatus == infoplist::Status::kRead && status != infoplist::Status::kRead &&
        oracle::RefusedByDesign(document, status) == nullptr) {
        std::fprintf(stderr, "expat reads a dictionary; ours answers %s (status %d)\n", infoplist::Describe(status),
                     static_cast<int>(status));
        std::abort();
    }
    // A refused document is refused at a place inside it: at most its end,
    // on one of its lines.
    if (status != infoplist::Status::kRead && status != infoplist::Status::kTooLarge) {
        const infoplist::Position& where = info.refused;
        std::size_t lines = 1;
        for (std::size_t i = 0; i < size; ++i) {
            lines += document[i] == '\r' || (document[i] == '\n' && (i == 0 || document[i - 1] != '\r'));
        }
        if (where.offset > size || where.line == 0 || where.line > lines || where.column == 0 ||
            where.column > where.offset + 1) {
            std::fprintf(stderr, "refused (%s) at line %zu, column %zu, byte %zu of %zu bytes in %zu lines\n",
                         infoplist::Describe(status), where.line, where.column, where.offset, size, lines);
            std::abort();
        }
    }
    if (document.compare(0, 6, "bplist") == 0) {
        if (status == infoplist::Status::kRead) {
            std::fprintf(stderr, "a binary property list was read as XML\n");
            std::abort();
        }
        return 0;
    }
    oracle::Strings expected;
    if (!oracle::LibplistStrings(document, expected)) return 0;
    if (oracle::DifferenceByDesign(document, status) != nullptr) return 0;
    const oracle::Strings ours = oracle::OurStrings(info);
    if (status != infoplist::Status::kRead || ours != expected) {
        std::fprintf(stderr, "libplist reads a dictionary; ours answers %s (status %d)\n",
                     infoplist::Describe(status), static_cast<int>(status));
        Print("libplist", expected);
        Print("ours", ours);
        std::abort();
    }
    return 0;
}
