// Our reader held against two oracles: libplist, a property-list library,
// and expat, a full XML parser driving the reader's own property-list rules:
// what each answers for a document, and where they differ by design.
#pragma once

#include <InfoPlistCheck.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace oracle {

using Strings = std::map<std::string, std::string>;

// libplist's reading: true when it takes the document for a dictionary,
// with that dictionary's top-level string entries in `strings`.
bool LibplistStrings(std::string_view document, Strings& strings);

// Our reader's top-level string entries, key by key, as Dictionary::String
// answers for each.
Strings OurStrings(const infoplist::Dictionary& info);

// Why the two readers may answer differently for `document`, which ours
// read with `status`; null where they must agree. The differences:
//   - binary property lists: libplist reads them, ours reads XML only;
//   - XML that is not well-formed: libplist's parser is lenient, ours refuses;
//   - entity declarations, and references to entities nothing defines:
//     libplist ignores or rejects them, ours refuses the document;
//   - carriage returns: XML reads CR LF and a lone CR as LF, libplist keeps them;
//   - quotes: libplist ends a start tag at a ">" inside an attribute
//     value's quotes, and reads a processing instruction past a "?>" that
//     follows an unclosed quote; XML does neither;
//   - a declared encoding other than UTF-8: ours decodes it, libplist keeps
//     the bytes as they are;
//   - XML beyond what Info.plist files use, which ours does not read;
//   - property lists of invalid structure, which libplist reads and ours
//     refuses (kNotAPropertyList).
const char* DifferenceByDesign(std::string_view document, infoplist::Status status);

// expat's reading of the document, its elements and text fed to the
// reader's own property-list rules (PlistRules.h): the status and entries
// our reader must give wherever it reads the document.
infoplist::Status ExpatParse(std::string_view document, infoplist::Dictionary& out);

// Where expat, parsing the document as plain XML, stops at its first error,
// in our terms (expat's column counts from 0, ours from 1); false when it
// finds none.
bool ExpatErrorPosition(std::string_view document, infoplist::Position& where);

// Why ours may refuse, with `ours`, a document that expat reads; null where
// ours must read it as expat does:
//   - XML beyond what Info.plist files use (kUnsupported);
//   - entities: expat skips an undefined one in an attribute value when an
//     external subset might define it, and reads an internal subset; ours
//     refuses both;
//   - a UTF-8 byte-order mark before a declaration of another encoding, a
//     fatal error in XML, which expat reads in the declared encoding (kNotXml);
//   - an empty version in the XML declaration, which XML does not allow and
//     expat reads (kNotXml).
const char* RefusedByDesign(std::string_view document, infoplist::Status ours);

// Whether two readings hold the same entries in the same order.
bool SameEntries(const infoplist::Dictionary& a, const infoplist::Dictionary& b);

// Whether a read of `document` that keeps the entries of `keys` alone
// answers as the read of every key did (`all`, `allStatus`): the same
// status, refused at the same place, and of the entries those of `keys`,
// in order. Says how it differs on stderr when it does not.
bool KeepsOnly(std::string_view document, std::initializer_list<std::string_view> keys,
               infoplist::Status allStatus, const infoplist::Dictionary& all);

}  // namespace oracle
