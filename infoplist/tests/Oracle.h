// Our reader held against libplist, the property-list library that serves
// here as the oracle: what each answers for a document, and where the two
// differ by design.
#pragma once

#include <InfoPlist.h>

#include <map>
#include <string>
#include <string_view>

namespace oracle {

using Strings = std::map<std::string, std::string>;

// libplist's reading: true when it takes the document for a dictionary,
// with that dictionary's top-level string entries in `strings`.
bool LibplistStrings(std::string_view document, Strings& strings);

// Our reader's top-level string entries, key by key.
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
//     the bytes as they are.
const char* DifferenceByDesign(std::string_view document, infoplist::Status status);

}  // namespace oracle
