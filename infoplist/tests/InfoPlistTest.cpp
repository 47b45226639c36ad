// The Info.plist reader on documents (what it answers, what it refuses) and
// on hostile files: none may hang, exhaust memory or overflow the stack.
#include "InfoPlist.h"
#include "Oracle.h"
#include "TempDir.h"
#include "TestName.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using infoplist::Status;
using oracle::Strings;

const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string Plist(const std::string& body) { return kHeader + "<plist version=\"1.0\">\n" + body + "\n</plist>\n"; }

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

struct DocumentCase {
    const char* what;
    std::string document;
    Status status;
    Strings strings;  // when read
};

void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.what; }

const DocumentCase kDocuments[] = {
    {"an Info.plist as the build writes it",
     Plist("<dict>\n\t<key>CFBundleExecutable</key>\n\t<string>Orbix (SC)</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.orbix.Orbix (SC).Vst.1</string>\n</dict>"),
     Status::kRead,
     {{"CFBundleExecutable", "Orbix (SC)"}, {"CFBundleIdentifier", "com.orbix.Orbix (SC).Vst.1"}}},
    {"entities, character references and CDATA",
     Plist("<dict><key>a&amp;b</key><string>&lt;&gt;&apos;&quot;&#65;&#x42;&#x1F600;<![CDATA[<&x>]]></string></dict>"),
     Status::kRead,
     {{"a&b", "<>'\"AB\xF0\x9F\x98\x80<&x>"}}},
    {"comments and processing instructions inside texts",
     Plist("<dict><key>a<!-- x -->b</key><string>c<?pi?>d</string></dict>"), Status::kRead, {{"ab", "cd"}}},
    {"blanks kept inside values, line ends as XML reads them",
     Plist("<dict><key> k </key><string>\r\n x\r\ty </string></dict>"), Status::kRead, {{" k ", "\n x\n\ty "}}},
    {"other value types skipped, strings inside them not taken",
     Plist("<dict><key>n</key><integer>1</integer><key>r</key><real>0.5</real><key>t</key><true/>"
           "<key>f</key><false/><key>d</key><date>2026-01-01T00:00:00Z</date><key>b</key><data>AA==</data>"
           "<key>a</key><array><string>in array</string><dict><key>s</key><string>deep</string></dict></array>"
           "<key>s</key><dict><key>s</key><string>nested</string></dict>"
           "<key>last</key><string>top</string></dict>"),
     Status::kRead,
     {{"last", "top"}}},
    {"the last of a repeated key wins, whatever its type",
     Plist("<dict><key>a</key><string>1</string><key>a</key><string>2</string>"
           "<key>b</key><string>1</string><key>b</key><array/></dict>"),
     Status::kRead,
     {{"a", "2"}}},
    {"empty strings and keys", Plist("<dict><key/><string/></dict>"), Status::kRead, {{"", ""}}},
    {"numbers, dates, data and booleans as property lists write them",
     Plist("<dict><key>i</key><integer>-12</integer><key>h</key><integer>0x1F</integer>"
           "<key>b</key><integer> 7 </integer><key>r</key><real>1.5e3</real><key>p</key><real>.5</real>"
           "<key>n</key><real>-inf</real><key>q</key><real>nan</real><key>e</key><real>2.</real>"
           "<key>d</key><date>2024-02-29T23:59:59Z</date><key>x</key><data>\n  AA==\n</data><key>y</key><data/>"
           "<key>t</key><true> </true><key>a</key><array><integer>1</integer><dict/></array>"
           "<key>s</key><string>v</string></dict>"),
     Status::kRead,
     {{"s", "v"}}},
    {"<plist> wrappers inside the dictionary, around keys and values",
     Plist("<dict><plist><key>k</key></plist><plist><plist><string>v</string></plist></plist>"
           "<key>d</key><plist><dict/></plist><key>s</key><string>t</string></dict>"),
     Status::kRead,
     {{"k", "v"}, {"s", "t"}}},
    {"no <plist> wrapper, attributes ignored", "<dict a='1'><key b='2'>k</key><string c='3'>v</string></dict>",
     Status::kRead, {{"k", "v"}}},

    {"ISO-8859-1 declared: values in UTF-8",
     "<?xml version='1.0' encoding='ISO-8859-1'?><dict><key>k</key><string>caf\xE9</string></dict>", Status::kRead,
     {{"k", "caf\xC3\xA9"}}},
    {"an array root", Plist("<array><string>x</string></array>"), Status::kNotADictionary, {}},
    {"a string root", Plist("<string>x</string>"), Status::kNotADictionary, {}},
    {"no root at all", Plist(""), Status::kNotAPropertyList, {}},
    {"another vocabulary", "<html><body/></html>", Status::kNotAPropertyList, {}},
    {"an unknown element in the dictionary", Plist("<dict><key>k</key><string>v</string><foo/></dict>"),
     Status::kNotAPropertyList, {}},
    {"an element inside a string", Plist("<dict><key>k</key><string>v<b/></string></dict>"),
     Status::kNotAPropertyList, {}},
    {"text between entries", Plist("<dict><key>k</key>junk<string>v</string></dict>"), Status::kNotAPropertyList,
     {}},
    {"a value without a key", Plist("<dict><string>v</string></dict>"), Status::kNotAPropertyList, {}},
    // A property list of invalid structure is not one a bundle is read from.
    {"a second root value", Plist("<dict><key>k</key><string>v</string></dict><array/>"),
     Status::kNotAPropertyList, {}},
    {"text after the root value", Plist("<dict><key>k</key><string>v</string></dict>more"),
     Status::kNotAPropertyList, {}},
    {"a key without a value", Plist("<dict><key>k</key><string>v</string><key>dangling</key></dict>"),
     Status::kNotAPropertyList, {}},
    {"a key without a value in a nested dictionary",
     Plist("<dict><key>d</key><dict><key>dangling</key></dict><key>k</key><string>v</string></dict>"),
     Status::kNotAPropertyList, {}},
    {"a key in a value's place", Plist("<dict><key>k</key><key>as value</key></dict>"), Status::kNotAPropertyList,
     {}},
    {"a key inside an array", Plist("<dict><key>a</key><array><key>k</key></array></dict>"),
     Status::kNotAPropertyList, {}},
    {"a value without a key in a nested dictionary",
     Plist("<dict><key>d</key><dict><string>v</string></dict></dict>"), Status::kNotAPropertyList, {}},
    {"an unknown element in an array", Plist("<dict><key>a</key><array><foo/></array></dict>"),
     Status::kNotAPropertyList, {}},
    {"an integer that is not a number", Plist("<dict><key>i</key><integer>abc</integer></dict>"),
     Status::kNotAPropertyList, {}},
    {"an empty integer", Plist("<dict><key>i</key><integer/></dict>"), Status::kNotAPropertyList, {}},
    {"a real with two points", Plist("<dict><key>r</key><real>1.2.3</real></dict>"), Status::kNotAPropertyList,
     {}},
    {"a date that is not one", Plist("<dict><key>d</key><date>yesterday</date></dict>"),
     Status::kNotAPropertyList, {}},
    {"data that is not Base64", Plist("<dict><key>x</key><data>a*b</data></dict>"), Status::kNotAPropertyList,
     {}},
    {"Base64 short of a whole group", Plist("<dict><key>x</key><data>AAA</data></dict>"), Status::kNotAPropertyList,
     {}},
    {"Base64 after its padding", Plist("<dict><key>x</key><data>AA==AAAA</data></dict>"),
     Status::kNotAPropertyList, {}},
    {"a date of a day the calendar does not have", Plist("<dict><key>d</key><date>2025-02-29T00:00:00Z</date></dict>"),
     Status::kNotAPropertyList, {}},
    {"a date in month 13", Plist("<dict><key>d</key><date>2026-13-01T00:00:00Z</date></dict>"),
     Status::kNotAPropertyList, {}},
    {"a signed hexadecimal integer", Plist("<dict><key>i</key><integer>-0x1F</integer></dict>"),
     Status::kNotAPropertyList, {}},
    {"text inside a boolean", Plist("<dict><key>t</key><true>yes</true></dict>"), Status::kNotAPropertyList, {}},
    {"an invalid number inside an array", Plist("<dict><key>a</key><array><integer>1x</integer></array></dict>"),
     Status::kNotAPropertyList, {}},
    {"empty", "", Status::kNotXml, {}},
    {"cut short", Plist("<dict><key>k</key><string>v"), Status::kNotXml, {}},
    {"a bare ampersand", Plist("<dict><key>k</key><string>a&b</string></dict>"), Status::kNotXml, {}},
    {"mismatched end tag", Plist("<dict><key>k</key><string>v</strin></dict>"), Status::kNotXml, {}},
    {"text after the document", Plist("<dict/>") + "junk", Status::kNotXml, {}},
    {"a character reference to a surrogate", Plist("<dict><key>k</key><string>&#55357;</string></dict>"),
     Status::kNotXml, {}},
    {"a binary property list", std::string("bplist00\xD1\x01\x02QkQv\x08\x0b\x0d", 17) + std::string(26, '\0'),
     Status::kNotXml, {}},
    // What a scanner of its own must refuse as XML does.
    {"a double hyphen inside a comment", Plist("<dict><!-- a -- b --></dict>"), Status::kNotXml, {}},
    {"a comment ending in three hyphens", Plist("<dict><!-- a ---></dict>"), Status::kNotXml, {}},
    {"an attribute given twice", "<dict a='1' a='2'><key>k</key><string>v</string></dict>", Status::kNotXml, {}},
    {"attributes without a blank between", "<dict a='1'b='2'><key>k</key><string>v</string></dict>",
     Status::kNotXml, {}},
    {"an attribute without a value", "<dict a><key>k</key><string>v</string></dict>", Status::kNotXml, {}},
    {"a \"<\" in an attribute value", "<dict a='<'><key>k</key><string>v</string></dict>", Status::kNotXml, {}},
    {"\"]]>\" in text", Plist("<dict><key>k</key><string>a]]>b</string></dict>"), Status::kNotXml, {}},
    {"CDATA outside the root element", "<![CDATA[x]]><dict/>", Status::kNotXml, {}},
    {"bytes that are not UTF-8", Plist("<dict><key>k</key><string>caf\xE9</string></dict>"), Status::kNotXml, {}},
    {"an overlong UTF-8 form", Plist("<dict><key>k</key><string>\xC0\xBC</string></dict>"), Status::kNotXml, {}},
    {"a control character", Plist("<dict><key>k</key><string>a\x01b</string></dict>"), Status::kNotXml, {}},
    {"a character reference to a control character", Plist("<dict><key>k</key><string>&#1;</string></dict>"),
     Status::kNotXml, {}},
    {"a character reference past Unicode", Plist("<dict><key>k</key><string>&#x110000;</string></dict>"),
     Status::kNotXml, {}},
    {"a character reference without digits", Plist("<dict><key>k</key><string>&#;</string></dict>"),
     Status::kNotXml, {}},
    {"an XML declaration after the start", "\n<?xml version='1.0'?><dict/>", Status::kNotXml, {}},
    {"a processing instruction named xml in any case", Plist("<dict><?XmL x?></dict>"), Status::kNotXml, {}},
    {"an XML declaration without a version", "<?xml encoding='UTF-8'?><dict/>", Status::kNotXml, {}},
    {"an encoding named without a value", "<?xml version='1.0' encoding?><dict/>", Status::kNotXml, {}},
    {"a processing instruction named like the declaration, naming an encoding",
     "<?xmlx encoding='ISO-8859-1'?><dict><key>k</key><string>caf\xE9</string></dict>", Status::kNotXml, {}},
    {"a version other than 1.x", "<?xml version='1d.0'?><dict/>", Status::kUnsupported, {}},
    {"\"encoding\" inside the version's value, ISO-8859-1 declared after it",
     "<?xml version=\"encoding1.0\" encoding='ISO-8859-1'?><dict><key>k</key><string>caf\xE9</string></dict>",
     Status::kUnsupported, {}},
    {"a DOCTYPE after the root", "<dict/><!DOCTYPE plist>", Status::kNotXml, {}},
    {"two DOCTYPEs", "<!DOCTYPE plist><!DOCTYPE plist><dict/>", Status::kNotXml, {}},
    {"a DOCTYPE with an empty public identifier list", "<!DOCTYPE plist PUBLIC ><dict/>", Status::kNotXml, {}},
    {"a public identifier with a character XML does not allow there",
     "<!DOCTYPE plist PUBLIC \"a{b\" \"x.dtd\"><dict/>", Status::kNotXml, {}},
    {"an end tag left open", Plist("<dict><key>k</key><string>v</string</dict>"), Status::kNotXml, {}},
    {"an entity reference with no DOCTYPE to define it", "<dict><key>k</key><string>&e;</string></dict>",
     Status::kNotXml, {}},
    {"an internal subset without entities", "<!DOCTYPE plist [<!ELEMENT plist ANY>]><dict/>",
     Status::kUnsupported, {}},
    {"UTF-16 declared", "<?xml version='1.0' encoding='UTF-16'?><dict/>", Status::kUnsupported, {}},
    {"UTF-16 with its byte-order mark", std::string("\xFF\xFE<\0d\0i\0c\0t\0/\0>\0", 16), Status::kUnsupported,
     {}},
    {"an element name beyond ASCII", "<dict><key>k</key><string>v</string><caf\xC3\xA9/></dict>",
     Status::kUnsupported, {}},
    {"33 attributes on an element",
     "<dict" + [] {
         std::string attributes;
         for (int i = 0; i < 33; ++i) attributes += " a" + std::to_string(i) + "='x'";
         return attributes;
     }() + "><key>k</key><string>v</string></dict>",
     Status::kUnsupported, {}},
    // The limits and boundaries, each read on its side.
    {"exactly 32 attributes on an element",
     "<dict" + [] {
         std::string attributes;
         for (int i = 0; i < 32; ++i) attributes += " a" + std::to_string(i) + "='x'";
         return attributes;
     }() + "><key>k</key><string>v</string></dict>",
     Status::kRead, {{"k", "v"}}},
    {"the largest character references", Plist("<dict><key>k</key><string>&#x10FFFF;&#1114111;</string></dict>"),
     Status::kRead, {{"k", "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF"}}},
    {"the shortest three-byte UTF-8 form", Plist("<dict><key>k</key><string>\xE0\xA0\x80</string></dict>"),
     Status::kRead, {{"k", "\xE0\xA0\x80"}}},
    {"a three-byte overlong UTF-8 form", Plist("<dict><key>k</key><string>\xE0\x9F\xBF</string></dict>"),
     Status::kNotXml, {}},
    {"a four-byte overlong UTF-8 form", Plist("<dict><key>k</key><string>\xF0\x8F\xBF\xBF</string></dict>"),
     Status::kNotXml, {}},
    {"a control byte in an ISO-8859-1 document",
     "<?xml version='1.0' encoding='ISO-8859-1'?><dict><key>k</key><string>a\x01b</string></dict>",
     Status::kNotXml, {}},
    {"CR LF and a lone CR inside CDATA",
     Plist("<dict><key>k</key><string><![CDATA[a\r\nb\rc]]></string></dict>"), Status::kRead,
     {{"k", "a\nb\nc"}}},
    {"a DOCTYPE whose system literal holds \">\", which readers may end the DOCTYPE at",
     "<!DOCTYPE plist SYSTEM \"a><dict><key>k</key><string>first</string></dict>\">"
     "<dict><key>k</key><string>second</string></dict>",
     Status::kUnsupported, {}},
    {"a DOCTYPE whose system literal holds \">\" alone", "<!DOCTYPE plist SYSTEM \"a>b\"><dict/>", Status::kUnsupported,
     {}},
    {"what XML allows around it all",
     "\xEF\xBB\xBF<?xml version = '1.0' encoding = 'utf-8' standalone = 'no' ?>\n<!-- c --><?pi x?>"
     "<!DOCTYPE plist SYSTEM 'x.dtd' >\n<dict ><key >k</key\n><string>v</string ></dict\t>\n<!--->--><?pi?>\n",
     Status::kRead, {{"k", "v"}}},
    {"an entity declaration",
     "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><dict><key>k</key><string>&e;</string></dict></plist>",
     Status::kEntities, {}},
    {"billion laughs",
     "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><dict><key>k</key><string>&c;&c;&c;</string></dict>",
     Status::kEntities, {}},
    {"a parameter entity declaration", "<!DOCTYPE plist [<!ENTITY % p \"\">]><dict/>", Status::kEntities, {}},
    {"an external entity", "<!DOCTYPE plist [<!ENTITY e SYSTEM \"/etc/passwd\">]><dict><key>k</key><string>&e;</string></dict>",
     Status::kEntities, {}},
    {"a reference to an entity an external DTD would define",
     Plist("<dict><key>k</key><string>&undefined;</string></dict>"), Status::kEntities, {}},
};

class DocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTest, AnswersTopLevelStringsOrRefuses) {
    infoplist::Dictionary info;
    info.entries.push_back({"left over", "from before", true});
    EXPECT_EQ(infoplist::ParseWithPosition(GetParam().document, info), GetParam().status);
    EXPECT_EQ(oracle::OurStrings(info), GetParam().strings);
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentTest, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return kit::TestName(info.param.what); });

// Where a refused document was refused: the first byte the reader could not
// take, or the end of a document that ends too soon. Where expat stops at
// the same spot, its line, column and byte say the same.
struct PositionCase {
    const char* what;
    std::string document;
    Status status;
    infoplist::Position where;  // offset, line, column
    bool expatAgrees;
};

void PrintTo(const PositionCase& c, std::ostream* out) { *out << c.what; }

const PositionCase kPositions[] = {
    {"an end tag that closes another element", "<dict>\n<key>k</key>\n<string>v</strin>\n</dict>", Status::kNotXml,
     {31, 3, 12}, true},
    {"columns count characters, not bytes", "<dict><key>\xC3\xA9\xE2\x82\xAC</key><string>v</strin></dict>",
     Status::kNotXml, {33, 1, 31}, true},
    {"a tab is one column", "<dict>\n\t\t<key>k</key><string>v</strin></dict>", Status::kNotXml, {32, 2, 26}, true},
    {"CR LF and a lone CR each end one line", "<dict>\r\n<key>k</key>\r<string>v</strin></dict>",
     Status::kNotXml, {32, 3, 12}, true},
    {"ISO-8859-1: bytes of the file, one character each",
     "<?xml version='1.0' encoding='ISO-8859-1'?>\n<dict><key>caf\xE9</key><string>v</strin></dict>",
     Status::kNotXml, {76, 2, 33}, true},
    {"after a byte-order mark", "\xEF\xBB\xBF<dict/>\njunk", Status::kNotXml, {11, 2, 1}, true},
    {"text after the root", "<dict/>\n  junk", Status::kNotXml, {10, 2, 3}, true},
    {"cut short: the end of the document", "<dict>\n<key>k</key>\n<string>v", Status::kNotXml, {29, 3, 10}, true},
    {"bytes that are not UTF-8", "<dict><key>caf\xE9</key></dict>", Status::kNotXml, {14, 1, 15}, true},
    {"a character reference to a surrogate", "<dict><key>&#55357;</key></dict>", Status::kNotXml, {11, 1, 12},
     true},
    {"a comment never closed: the end, where expat names the comment's start", "<dict>\n<!-- x", Status::kNotXml,
     {13, 2, 7}, false},
    {"a double hyphen inside a comment", "<dict><!-- a -- b --></dict>", Status::kNotXml, {13, 1, 14}, false},
    {"an attribute given twice", "<dict a='1' a='2'/>", Status::kNotXml, {12, 1, 13}, true},
    {"a bare ampersand: where the \";\" should be", "<dict><key>a&b</key></dict>", Status::kNotXml,
     {14, 1, 15}, false},
    {"an XML declaration after the start", "\n<?xml version='1.0'?><dict/>", Status::kNotXml, {1, 2, 1}, true},
    {"a DOCTYPE declaring an entity", "<!DOCTYPE plist [<!ENTITY e \"x\">]><dict/>", Status::kEntities,
     {17, 1, 18}, false},
    {"an entity an external DTD would define",
     "<!DOCTYPE plist SYSTEM \"x.dtd\">\n<dict><key>&e;</key></dict>", Status::kEntities, {43, 2, 12}, false},
    {"an encoding the reader does not read", "<?xml version='1.0' encoding='UTF-16'?><dict/>",
     Status::kUnsupported, {30, 1, 31}, false},
    {"UTF-16", std::string("\xFF\xFE<\0d\0", 6), Status::kUnsupported, {0, 1, 1}, false},
    {"an array root: its start tag", "<plist>\n<array/>\n</plist>", Status::kNotADictionary, {8, 2, 1}, false},
    {"an element inside a string", "<dict><key>k</key>\n<string>v<b/></string></dict>", Status::kNotAPropertyList,
     {28, 2, 10}, false},
    {"text between entries: its first byte that is not blank",
     "<dict><key>k</key>\n  junk<string>v</string></dict>", Status::kNotAPropertyList, {21, 2, 3}, false},
    {"text after a CDATA section and a comment between entries",
     "<dict><key>k</key><!-- c -->\n<![CDATA[x]]><string>v</string></dict>", Status::kNotAPropertyList,
     {29, 2, 1}, false},
    {"no root value: the end of the document", "<plist>\n</plist>\n", Status::kNotAPropertyList, {17, 3, 1},
     false},
};

class PositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionTest, SaysWhereTheDocumentWasRefused) {
    const PositionCase& c = GetParam();
    infoplist::Dictionary info;
    ASSERT_EQ(infoplist::ParseWithPosition(c.document, info), c.status);
    EXPECT_EQ(info.refused.offset, c.where.offset);
    EXPECT_EQ(info.refused.line, c.where.line);
    EXPECT_EQ(info.refused.column, c.where.column);
    infoplist::Position byExpat;
    if (oracle::ExpatErrorPosition(c.document, byExpat) && c.expatAgrees) {
        EXPECT_EQ(byExpat.offset, c.where.offset);
        EXPECT_EQ(byExpat.line, c.where.line);
        EXPECT_EQ(byExpat.column, c.where.column);
    } else {
        EXPECT_FALSE(c.expatAgrees) << "expat finds no error";
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, PositionTest, ::testing::ValuesIn(kPositions),
                         [](const auto& info) { return kit::TestName(info.param.what); });

// One text for people: the reason, and where when there is a where.
TEST(DescribeRefusalTest, NamesLineColumnAndByteWhenThereIsAPosition) {
    infoplist::Dictionary info;
    ASSERT_EQ(infoplist::ParseWithPosition("<dict>\n<key>k</key>\n<string>v</strin>\n</dict>", info), Status::kNotXml);
    EXPECT_EQ(infoplist::DescribeRefusal(Status::kNotXml, info.refused),
              std::string(infoplist::Describe(Status::kNotXml)) + " at line 3, column 12 (byte 31)");
    kit::TempDir temp;
    info.refused = {5, 6, 7};  // a read refusing the file must not keep an earlier document's position
    ASSERT_EQ(infoplist::ReadFile((temp.path / "missing").string(), info), Status::kMissing);
    EXPECT_EQ(infoplist::DescribeRefusal(Status::kMissing, info.refused), infoplist::Describe(Status::kMissing));
}

// The files a plug-in folder may hold in place of an Info.plist. Each is
// read (or refused) at once: none blocks, is read whole, or recurses.
struct FileCase {
    const char* what;
    std::function<void(const fs::path& file)> make;
    Status status;
    Strings strings;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.what; }

void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

const FileCase kFiles[] = {
    {"a regular file", [](const fs::path& f) { Write(f, Plist("<dict><key>k</key><string>v</string></dict>")); },
     Status::kRead, {{"k", "v"}}},
    {"a symlink to a regular file",
     [](const fs::path& f) {
         Write(f.string() + ".real", Plist("<dict><key>k</key><string>v</string></dict>"));
         fs::create_symlink(f.string() + ".real", f);
     },
     Status::kRead, {{"k", "v"}}},
    {"missing", [](const fs::path&) {}, Status::kMissing, {}},
    {"a directory", [](const fs::path& f) { fs::create_directory(f); }, Status::kNotAFile, {}},
    {"a FIFO nobody writes to", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, Status::kNotAFile,
     {}},
    {"a symlink to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, Status::kNotAFile, {}},
    {"a 4 GB sparse file", [](const fs::path& f) { Write(f, ""), fs::resize_file(f, 4ull << 30); },
     Status::kTooLarge, {}},
    {"exactly 1 MiB",
     [](const fs::path& f) {
         const std::string head = "<dict><key>k</key><string>";
         const std::string tail = "</string></dict>";
         Write(f, head + std::string(infoplist::kMaxFileBytes - head.size() - tail.size(), 'x') + tail);
     },
     Status::kRead, {{"k", std::string(infoplist::kMaxFileBytes - 42, 'x')}}},
    {"one byte over 1 MiB",
     [](const fs::path& f) {
         const std::string head = "<dict><key>k</key><string>";
         const std::string tail = "</string></dict>";
         Write(f, head + std::string(infoplist::kMaxFileBytes + 1 - head.size() - tail.size(), 'x') + tail);
     },
     Status::kTooLarge, {}},
    {"a million keys", [](const fs::path& f) { Write(f, "<dict>" + Repeat("<key>k</key><true/>", 1000000) + "</dict>"); },
     Status::kTooLarge, {}},
    {"as many keys as fit in 1 MiB, all distinct",
     [](const fs::path& f) {
         std::string body = "<dict>";
         for (int i = 0; body.size() < infoplist::kMaxFileBytes - 100; ++i) {
             body += "<key>" + std::to_string(i) + "</key><true/>";
         }
         Write(f, body + "<key>k</key><string>v</string></dict>");
     },
     Status::kRead, {{"k", "v"}}},
    {"20,000 nested arrays before the entry",
     [](const fs::path& f) {
         Write(f, Plist("<dict><key>deep</key>" + Repeat("<array>", 20000) + Repeat("</array>", 20000) +
                        "<key>k</key><string>v</string></dict>"));
     },
     Status::kRead, {{"k", "v"}}},
    {"100,000 nested arrays, unclosed", [](const fs::path& f) { Write(f, "<dict><key>k</key>" + Repeat("<array>", 100000)); },
     Status::kNotXml, {}},
};

class FileTest : public ::testing::TestWithParam<FileCase> {};

// Runs `work` on a thread with a 256 KiB stack: hosts call plug-ins on
// threads of their own, whose stacks can be that small.
void OnSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* job) -> void* {
            (*static_cast<const std::function<void()>*>(job))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST_P(FileTest, ReadsOnlyWhatIsAnInfoPlist) {
    kit::TempDir temp;
    const fs::path file = temp.path / "Info.plist";
    GetParam().make(file);
    infoplist::Dictionary info;
    Status status = Status::kCannotRead;
    OnSmallStack([&] { status = infoplist::ReadFile(file.string(), info); });
    EXPECT_EQ(status, GetParam().status);
    EXPECT_EQ(oracle::OurStrings(info), GetParam().strings);
}

INSTANTIATE_TEST_SUITE_P(Files, FileTest, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return kit::TestName(info.param.what); });

// Whether CFBundleExecutable names a file in the bundle's executable folder.
TEST(ExecutableNameTest, OnlyANameInsideTheExecutableFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"<key>CFBundleExecutable</key><string>Orbix (SC)</string>", "Orbix (SC)"},
        {"<key>CFBundleExecutable</key><string>..x</string>", "..x"},
        {"", ""},
        {"<key>CFBundleExecutable</key><string></string>", ""},
        {"<key>CFBundleExecutable</key><array><string>Orbix</string></array>", ""},
        {"<key>CFBundleExecutable</key><string>../../../evil</string>", ""},
        {"<key>CFBundleExecutable</key><string>x86_64-linux/Orbix</string>", ""},
        {"<key>CFBundleExecutable</key><string>/usr/lib/evil</string>", ""},
        {"<key>CFBundleExecutable</key><string>.</string>", ""},
        {"<key>CFBundleExecutable</key><string>..</string>", ""},
    };
    for (const auto& [entries, name] : cases) {
        infoplist::Dictionary info;
        ASSERT_EQ(infoplist::ParseWithPosition(Plist("<dict>" + entries + "</dict>"), info), Status::kRead) << entries;
        EXPECT_EQ(infoplist::ExecutableName(info), name) << entries;
    }
}

}  // namespace
