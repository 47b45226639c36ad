/*
 * Works out, from settings files, environment variables and built-in lists, which folders Ardour,
 * Qtractor and MusE search for VST 2 plug-ins, and which executables they have recorded as faulty.
 * HostSearchPaths builds a SearchPath per host, and CheckSearchPath sets a bundle against one of
 * them. HostBlacklists names each host's record file and how its entries are matched;
 * CheckBlacklist looks up the variant's executable there through FindInBlacklist, then the main
 * plug-in's. The files are read and not written. Blacklists stay in memory for the whole process
 * and are read again when stat shows a change.
 */
#include "HostRecords.h"

#include "BinaryFile.h"

#include <InfoPlist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace doctor {

namespace {

// ---- Environment and files -------------------------------------------------------

std::string Environment(const char* variable) {
    // An unset variable and one set to nothing both come back empty, so callers treat the two
    // alike.
    const char* set = std::getenv(variable);
    return set ? std::string(set) : std::string();
}

std::string Home() { return Environment("HOME"); }

// Where a toolkit puts a user's folder of one kind: the XDG variable when
// set, else the default under HOME.
fs::path XdgFolder(const char* variable, const char* underHome) {
    // With XDG_CONFIG_HOME=/cfg the answer is /cfg; without it and with HOME=/home/u it is
    // /home/u/.config. underHome must be relative, as joining an absolute path would discard the
    // home folder.
    const std::string set = Environment(variable);
    if (!set.empty()) return fs::path(set);
    return fs::path(Home()) / underHome;
}

// Settings files are small; a larger file is not one.
constexpr std::uint64_t kMaxSettingsBytes = std::uint64_t{16} << 20;
// Blacklists grow with every failed scan over the years.
constexpr std::uint64_t kMaxBlacklistBytes = std::uint64_t{256} << 20;

// Missing and unreadable are kept apart because FirstHolding goes on to the next file after the
// one and stops at the other.
enum class FileRead { kRead, kMissing, kUnreadable };

// why is filled by ReadRegularFile when the read fails; for a missing file, why and bytes stay as
// they were. The error_code form of exists answers false instead of throwing, so a file behind a
// folder that cannot be entered counts as missing.
FileRead ReadSettings(const fs::path& file, std::string& bytes, std::string& why) {
    std::error_code error;
    if (!fs::exists(file, error)) return FileRead::kMissing;
    return ReadRegularFile(file, bytes, kMaxSettingsBytes, &why) ? FileRead::kRead : FileRead::kUnreadable;
}

// Which of a host's settings files settles a setting.
struct SettingsSource {
    fs::path file;           // the one that settled it; the user's when none did
    bool found = false;      // a file holds the setting
    std::string unreadable;  // the file is there and cannot be read: why
};

// A host reads its settings files in order, the user's and then the
// system's, and the first that holds a setting settles it: `holds(bytes,
// why)` reads a file's bytes and answers whether it holds the setting, and
// sets `why` when they cannot be read as settings. A missing file is passed
// over; one that cannot be read stops the search.
template <typename Holds>
SettingsSource FirstHolding(const fs::path (&files)[2], Holds holds) {
    // There are three ways out: a file holds the setting, a file stops the search with the reason
    // in unreadable, or neither file has it and the user's is named, so that advice can point
    // there. holds returns false both for an absent setting and for a malformed file; a non-empty
    // why is what tells them apart.
    for (const fs::path& file : files) {
        std::string bytes;
        std::string why;
        const FileRead read = ReadSettings(file, bytes, why);
        if (read == FileRead::kMissing) continue;
        // A true answer wins without a look at why, so holds must return true only for a file it
        // could read to the end.
        if (read == FileRead::kRead && holds(bytes, why)) return {file, true, {}};
        if (read == FileRead::kUnreadable || !why.empty()) return {file, false, why};
    }
    return {files[0], false, {}};
}

// `path` at or under `folder`, both absolute and without trailing "/".
bool Within(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.empty()) return false;
    // The root needs its own line, since the general test below would look for a second "/" right
    // after it.
    if (folder == "/") return path[0] == '/';
    // Equal paths count as within. Otherwise a "/" must follow the prefix, so "/usr/lib/vst3" is
    // not within "/usr/lib/vst".
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// Drops empty parts: "/a::/b:" split at ":" gives "/a" and "/b". An empty list gives no parts.
std::vector<std::string> SplitList(const std::string& list, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(separator, start);
        if (end == std::string::npos) end = list.size();
        if (end > start) parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Fixed ASCII blanks, whatever the locale. The carriage return is among them, so lines that end in
// CR LF trim to their text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, which must outlive it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// ---- Ardour ------------------------------------------------------------------------

// An XML attribute value with its references replaced; false on one that is
// not a character reference or one of the five predefined entities.
bool DecodeAttribute(std::string_view raw, std::string& out) {
    // After a false return this may hold the part decoded so far, so callers must use it on
    // success alone.
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const std::size_t end = raw.find(';', i);
        if (end == std::string_view::npos) return false;
        const std::string_view name = raw.substr(i + 1, end - i - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // For "&#x41;" name is "#x41"; the two leading characters are dropped and "41" is read
            // in base 16 as 65, the letter A. "&#65;" drops one character and gives the same.
            const bool hex = name[1] == 'x';
            const std::string digits(name.substr(hex ? 2 : 1));
            // Eight digits fit an unsigned long in either base, and an empty string would
            // otherwise convert to 0.
            if (digits.empty() || digits.size() > 8) return false;
            char* stop = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            // A digit of the wrong base stops the conversion early. 0 and numbers past 0x10FFFF,
            // the last Unicode code point, are refused.
            if (*stop != '\0' || code == 0 || code > 0x10FFFF) return false;
            infoplist::AppendUtf8(out, static_cast<std::uint32_t>(code));
        } else {
            return false;
        }
        // Leaves i on the ";", which the loop's own step then passes.
        i = end;
    }
    return true;
}

// The file Ardour reads its options from, and the value of `name` there.
struct ArdourOption : SettingsSource {
    // Meaningful when found is true: a file that is malformed after the option can leave text here
    // although the option counts as not found.
    std::string value;
};

// The user's config, else the system config Ardour reads before it.
ArdourOption ReadArdourOption(const char* name, const fs::path& systemRoot) {
    // The order is the precedence: FirstHolding asks the user's file first, and the system's is
    // read when the user's is missing or lacks the option.
    const fs::path files[] = {XdgFolder("XDG_CONFIG_HOME", ".config") / ORBIX_ARDOUR_NAME / "config",
                              systemRoot / "etc" / ORBIX_ARDOUR_NAME / "system_config"};
    std::string value;
    SettingsSource source = FirstHolding(files, [&](const std::string& bytes, std::string& why) {
        return ArdourConfigOption(bytes, name, value, &why);
    });
    return {std::move(source), std::move(value)};
}

// Whether an Ardour boolean option says no.
bool OptionOff(const std::string& value) { return value == "0" || value == "no" || value == "false"; }

// Ardour expands a leading "~" of each folder to the home folder.
std::string ExpandHome(const std::string& folder) {
    // A "~" alone or before "/" is replaced. "~name/vst" stays as it is, and CheckSearchPath then
    // passes it over because it is not absolute.
    if (folder == "~") return Home();
    if (folder.rfind("~/", 0) == 0) return Home() + folder.substr(1);
    return folder;
}

// ---- Qtractor ----------------------------------------------------------------------

// One value of a Qt settings file as Qt reads a string list: parts split at
// commas outside quotes, blanks around them dropped, backslash escapes and
// "\x" code points unescaped.
std::vector<std::string> QtUnescapedList(std::string_view value) {
    std::vector<std::string> parts;
    value = Trimmed(value);
    // This is what Qt writes for an invalid value; it stands for no list at all.
    if (value == "@Invalid()") return parts;
    std::string part;
    std::size_t kept = 0;  // part's length up to its last quoted or non-blank character
    bool quoted = false;
    bool started = false;
    auto finish = [&] {
        // Cuts the unquoted blanks at the end by going back to the last length worth keeping.
        part.resize(kept);
        // Qt doubles a leading "@" to tell text from its own markers, so one of the two is taken
        // off.
        if (part.rfind("@@", 0) == 0) part.erase(0, 1);
        parts.push_back(part);
        part.clear();
        kept = 0;
        started = false;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A comma inside quotes is text: "/a,b", /c with the quotes as shown gives the two parts
        // /a,b and /c.
        if (!quoted && c == ',') {
            finish();
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            started = true;
            // A quote adds no text but fixes what stands before it: in a "" the blank after a is
            // no longer trailing and is kept.
            kept = part.size();
            continue;
        }
        if (!quoted && IsSpace(c)) {
            // Blanks before the part's text are dropped outright. Later ones are added without
            // moving kept, so finish cuts them unless more text follows.
            if (started) part += c;
            continue;
        }
        started = true;
        // A backslash that is the last character of the value has nothing to escape and is kept as
        // text.
        if (c == '\\' && i + 1 < value.size()) {
            const char e = value[++i];
            switch (e) {
                case 'a': part += '\a'; break;
                case 'b': part += '\b'; break;
                case 'f': part += '\f'; break;
                case 'n': part += '\n'; break;
                case 'r': part += '\r'; break;
                case 't': part += '\t'; break;
                case 'v': part += '\v'; break;
                case 'x': {
                    std::uint32_t code = 0;
                    int digits = 0;
                    // Takes at most four hex digits and leaves i on the last one used: "\x41"
                    // gives 4, then 4 * 16 + 1 = 65, the letter A.
                    while (i + 1 < value.size() && digits < 4 && std::isxdigit(static_cast<unsigned char>(value[i + 1]))) {
                        const char h = value[++i];
                        // Setting bit 0x20 turns an upper-case letter into lower case, so B and b
                        // both give 11.
                        code = code * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                                          ? h - '0'
                                                                          : (h | 0x20) - 'a' + 10);
                        ++digits;
                    }
                    infoplist::AppendUtf8(part, code);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t code = static_cast<std::uint32_t>(e - '0');
                        // The first octal digit is already in code, so at most two more are taken:
                        // "\101" gives 1, 8, then 65.
                        for (int digits = 1; digits < 3 && i + 1 < value.size() && value[i + 1] >= '0' &&
                                             value[i + 1] <= '7';
                             ++digits) {
                            code = code * 8 + static_cast<std::uint32_t>(value[++i] - '0');
                        }
                        infoplist::AppendUtf8(part, code);
                    } else {
                        part += e;  // \" \\ \' \? and the like stand for themselves
                    }
            }
        } else {
            part += c;
        }
        kept = part.size();
    }
    // The last part has no comma after it to end it. For the same reason an empty value yields one
    // empty part, not an empty list.
    finish();
    return parts;
}

struct QtractorPaths : SettingsSource {
    std::vector<std::string> folders;  // the Options' list; empty when none
};

QtractorPaths ReadQtractorPaths(const fs::path& systemRoot) {
    const fs::path files[] = {XdgFolder("XDG_CONFIG_HOME", ".config") / "rncbc.org" / "Qtractor.conf",
                              systemRoot / "etc" / "xdg" / "rncbc.org" / "Qtractor.conf"};
    std::vector<std::string> folders;
    // The reason is left unset because QtSettingsList does not report malformed text; here a
    // failed read alone can stop the search at the user's file.
    SettingsSource source = FirstHolding(files, [&](const std::string& bytes, std::string&) {
        return QtSettingsList(bytes, "Plugins", "Vst2Paths", folders);
    });
    return {std::move(source), std::move(folders)};
}

// Qtractor's built-in folders for one kind of plug-in ("vst2"), those that exist.
std::vector<std::string> QtractorDefaults(const std::string& kind) {
    const std::string candidates[] = {Home() + "/." + kind, "/usr/local/lib64/" + kind, "/usr/lib64/" + kind,
                                      "/usr/local/lib/" + kind, "/usr/lib/" + kind};
    std::vector<std::string> folders;
    for (const std::string& folder : candidates) {
        // F_OK asks whether the folder exists, not whether it can be read. The order of the
        // candidates is kept.
        if (::access(folder.c_str(), F_OK) == 0) folders.push_back(folder);
    }
    return folders;
}

// ---- Blacklists ---------------------------------------------------------------------

// A blacklist as read, kept for the run.
struct LoadedBlacklist {
    // These four stat values identify what was read; LoadBlacklist compares them with a fresh stat
    // and reads again when one differs.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    bool readable = false;
    // Not empty once a read has failed, which tells such an entry from one that was just created.
    std::string error;
    std::string bytes;
};

// Built at first use and kept until the process ends. A std::map does not move its entries when
// others are added, so the pointers LoadBlacklist hands out stay valid. Access is not locked, so
// calls must not run at the same time on several threads.
std::map<std::string, LoadedBlacklist>& LoadedBlacklists() {
    static std::map<std::string, LoadedBlacklist> loaded;
    return loaded;
}

// The blacklist at `file`, read when it was not yet or has changed since;
// null when there is none.
LoadedBlacklist* LoadBlacklist(const fs::path& file) {
    struct stat status {};
    // A file that stat cannot reach counts as absent, not as unreadable.
    if (::stat(file.c_str(), &status) != 0) return nullptr;
    // operator[] creates an empty entry for a file met for the first time; the test below has to
    // tell it from one already read.
    LoadedBlacklist& loaded = LoadedBlacklists()[file.string()];
    // The last condition is what does that: in a new entry readable is false and error is empty. A
    // failed read is remembered as well and is not tried again until the file changes.
    const bool same = loaded.device == status.st_dev && loaded.inode == status.st_ino &&
                      loaded.size == status.st_size && loaded.modified.tv_sec == status.st_mtim.tv_sec &&
                      loaded.modified.tv_nsec == status.st_mtim.tv_nsec && (loaded.readable || !loaded.error.empty());
    if (same) return &loaded;
    // The entry is replaced in place, so a pointer from an earlier call now shows the new
    // contents, and views into the old bytes are no longer valid.
    loaded = LoadedBlacklist{};
    loaded.device = status.st_dev;
    loaded.inode = status.st_ino;
    loaded.size = status.st_size;
    // Taken from the stat made before the read, so a write that changes the file's time during the
    // read shows as a difference at the next call.
    loaded.modified = status.st_mtim;
    loaded.readable = ReadRegularFile(file, loaded.bytes, kMaxBlacklistBytes, &loaded.error);
    // Keeps the rule that a failed read has a reason; with an empty one the file would be read
    // anew at each call.
    if (!loaded.readable && loaded.error.empty()) loaded.error = "cannot be read";
    return &loaded;
}

// The modification time of `file` in milliseconds, as MusE records it; -1
// when it cannot be read.
std::int64_t ModifiedMilliseconds(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return -1;
    // The nanoseconds are cut, not rounded: 5 s and 1999999 ns give 5001. The result is compared
    // for equality with MusE's number, so rounding would break the match.
    return std::int64_t{status.st_mtim.tv_sec} * 1000 + status.st_mtim.tv_nsec / 1000000;
}

// The <filetime> of the entry <plugin file="PATH"> for `executable` in a
// cache file of MusE's; nothing when it has none. MusE spells PATH as its
// folder list does: an entry for another path to the same file counts.
std::optional<std::int64_t> MuseCacheTime(std::string_view bytes, const fs::path& executable) {
    const std::string own = ShimPath(executable), resolved = Canonical(executable);
    constexpr std::string_view kOpen = "<plugin file=\"", kTime = "<filetime>";
    // Each round goes on after the closing quote of the path just read; the first entry that
    // matches decides.
    for (std::size_t at = bytes.find(kOpen); at != std::string_view::npos; at = bytes.find(kOpen, at)) {
        at += kOpen.size();
        const std::size_t close = bytes.find('"', at);
        if (close == std::string_view::npos) break;
        std::string file;
        // The attribute is decoded before it is compared, as "A&amp;B.so" in the file stands for
        // "A&B.so". Canonical is asked last, and for absolute paths alone.
        const bool same = DecodeAttribute(bytes.substr(at, close - at), file) && !file.empty() &&
                          (file == own || file == resolved || (file[0] == '/' && Canonical(file) == resolved));
        at = close;
        if (!same) continue;
        const std::size_t end = bytes.find("</plugin>", at);
        const std::size_t time = bytes.find(kTime, at);
        // The time must stand before the entry's own end tag, or it belongs to a later plug-in. An
        // entry without one gives -1, which callers can tell from no entry at all.
        if (time == std::string_view::npos || time > end) return std::int64_t{-1};
        // Twenty characters hold a 64-bit number with its sign, and strtoll stops at the "<" that
        // follows. The copy into a string supplies the terminating null that a view lacks.
        return std::strtoll(std::string(bytes.substr(time + kTime.size(), 20)).c_str(), nullptr, 10);
    }
    return std::nullopt;
}

std::string JoinedPath(const std::string& folder, std::string_view name) {
    std::string path = folder;
    // Adds a slash when there is none, so the folder "/" gives "/A.vst" and not "//A.vst".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace

// ---- Search paths -----------------------------------------------------------------

bool ArdourConfigOption(std::string_view document, std::string_view name, std::string& value, std::string* error) {
    // Scans from one "<" to the next and keeps just the stack of open elements, not a tree. The
    // scan goes on after the option is found, because a later one overrides it and malformed
    // markup further down must still give false with a reason. On such a failure value may already
    // have been changed.
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // Cleared so that false with an empty error means a well-formed document without the option,
    // which lets FirstHolding go on to the next file.
    if (error) error->clear();
    std::vector<std::string> open;  // the elements the scan is inside
    bool found = false;
    std::size_t at = 0;
    while ((at = document.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = document.substr(at);
        // Moves at behind the given end mark, which is what lets the continue after each call make
        // progress.
        auto skipTo = [&](std::string_view end) {
            const std::size_t stop = document.find(end, at);
            if (stop == std::string_view::npos) return false;
            at = stop + end.size();
            return true;
        };
        if (rest.rfind("<?", 0) == 0) {
            if (!skipTo("?>")) return fail("an unterminated processing instruction");
            continue;
        }
        if (rest.rfind("<!--", 0) == 0) {
            if (!skipTo("-->")) return fail("an unterminated comment");
            continue;
        }
        if (rest.rfind("<![CDATA[", 0) == 0) {
            if (!skipTo("]]>")) return fail("an unterminated CDATA section");
            continue;
        }
        // Comments and CDATA sections begin with "<!" too, so they are tested first; here a ">"
        // inside a comment would end the skip too early.
        if (rest.rfind("<!", 0) == 0) {
            if (!skipTo(">")) return fail("an unterminated declaration");
            continue;
        }
        if (rest.rfind("</", 0) == 0) {
            const std::size_t end = document.find('>', at);
            if (end == std::string_view::npos) return fail("an unterminated end tag");
            const std::string_view closing = Trimmed(document.substr(at + 2, end - at - 2));
            // End tags must match the stack exactly, because the test for Option below relies on
            // its depth.
            if (open.empty() || open.back() != closing) return fail("mismatched end tag");
            open.pop_back();
            at = end + 1;
            continue;
        }
        // A start tag: its name, then its attributes.
        std::size_t i = at + 1;
        const std::size_t nameStart = i;
        while (i < document.size() && !IsSpace(document[i]) && document[i] != '/' && document[i] != '>') ++i;
        const std::string element(document.substr(nameStart, i - nameStart));
        if (element.empty()) return fail("a tag without a name");
        bool empty = false;
        std::map<std::string, std::string> attributes;
        // Each round takes one attribute or ends the tag. i runs ahead, and at is moved once the
        // tag is complete.
        for (;;) {
            while (i < document.size() && IsSpace(document[i])) ++i;
            // The document may end anywhere inside a tag, so the bounds are tested again after
            // each run of blanks before a character is read.
            if (i >= document.size()) return fail("an unterminated tag");
            if (document[i] == '>') {
                ++i;
                break;
            }
            if (document[i] == '/') {
                if (i + 1 >= document.size() || document[i + 1] != '>') return fail("a stray \"/\" in a tag");
                empty = true;
                i += 2;
                break;
            }
            const std::size_t attributeStart = i;
            while (i < document.size() && !IsSpace(document[i]) && document[i] != '=' && document[i] != '>') ++i;
            const std::string attribute(document.substr(attributeStart, i - attributeStart));
            while (i < document.size() && IsSpace(document[i])) ++i;
            if (i >= document.size() || document[i] != '=') return fail("an attribute without a value");
            ++i;
            while (i < document.size() && IsSpace(document[i])) ++i;
            if (i >= document.size() || (document[i] != '"' && document[i] != '\'')) {
                return fail("an unquoted attribute value");
            }
            const char quote = document[i++];
            // The value runs to a quote of the same kind; a "/" or ">" inside it is text and does
            // not end the tag.
            const std::size_t valueEnd = document.find(quote, i);
            if (valueEnd == std::string_view::npos) return fail("an unterminated attribute value");
            std::string decoded;
            if (!DecodeAttribute(document.substr(i, valueEnd - i), decoded)) return fail("an unknown entity");
            // A repeated attribute keeps its last value.
            attributes[attribute] = decoded;
            i = valueEnd + 1;
        }
        // Ardour takes each <Option> of the <Config> under its root; a later
        // one overrides an earlier one.
        if (element == "Option" && open.size() == 2 && open[1] == "Config") {
            // The test above comes before this element is pushed, so two open elements mean the
            // root and Config: inside <Ardour><Config> the stack is "Ardour", "Config". The root's
            // name is not tested. An Option that lacks a name or a value is passed over.
            const auto named = attributes.find("name");
            const auto given = attributes.find("value");
            if (named != attributes.end() && named->second == name && given != attributes.end()) {
                value = given->second;
                found = true;
            }
        }
        // An element closed in its own tag has no end tag to pop it, so it must not be pushed.
        if (!empty) open.push_back(element);
        at = i;
    }
    // Catches a document cut off between two tags, where each tag seen was complete.
    if (!open.empty()) return fail("an element left open");
    return found;
}

bool QtSettingsList(std::string_view document, std::string_view group, std::string_view key,
                    std::vector<std::string>& list) {
    // Group and key are compared as they stand in the file, without undoing Qt's escaping of
    // names, so callers must give them in that form.
    bool found = false;
    std::string current;
    std::size_t start = 0;
    while (start < document.size()) {
        std::size_t end = document.find('\n', start);
        if (end == std::string_view::npos) end = document.size();
        const std::string_view line = Trimmed(document.substr(start, end - start));
        // Moved on before the continues below, which would otherwise see the same line again
        // without end.
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            // In "[Plugins]" the bracket is at 8, so 7 characters are taken from position 1.
            // Without a closing bracket the rest of the line is the name.
            current = std::string(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || current != group) continue;
        if (Trimmed(line.substr(0, equals)) != key) continue;
        list = QtUnescapedList(line.substr(equals + 1));  // a later line overrides
        found = true;
    }
    return found;
}

// Settles the folders by precedence: plugin-path-lxvst from a settings file, then LXVST_PATH, then
// LXVST_PLUGINS, then a built-in list. The early returns leave folders empty and say why through
// unreadable or disabled, so users of the result must look at those two first.
SearchPath ArdourSearchPath(const fs::path& systemRoot) {
    SearchPath path{Check::ArdourSearchPath, "Ardour", kArdour, {}, {}, {}, false, {}};
    const ArdourOption folders = ReadArdourOption("plugin-path-lxvst", systemRoot);
    const std::string file = folders.file.string();
    path.howToAdd = "add it in Ardour's Preferences › Plugins › VST, \"Linux VST2 Path\" (plugin-path-lxvst in " +
                    file + "), then rescan";
    if (!folders.unreadable.empty()) {
        path.unreadable = file + " cannot be read (" + folders.unreadable + ")";
        return path;
    }
    const ArdourOption use = ReadArdourOption("use-lxvst", systemRoot);
    // An absent use-lxvst counts as on.
    if (use.found && OptionOff(use.value)) {
        path.disabled = true;
        path.source = "use-lxvst in " + use.file.string();
        path.howToAdd = "turn on Linux VST support in Ardour's Preferences › Plugins › VST, then rescan";
        return path;
    }
    // Filled inside the conditions below: each assigns a variable's text and then tests it, so the
    // first source that is not empty wins and list already holds it.
    std::string list;
    // The value "@default@" is treated like an unset option and falls through to the variables.
    if (folders.found && folders.value != "@default@") {
        list = folders.value;
        path.source = "plugin-path-lxvst in " + file;
    } else if (!(list = Environment("LXVST_PATH")).empty()) {
        path.source = "LXVST_PATH; plugin-path-lxvst is unset";
        path.howToAdd += ", or add it to LXVST_PATH before Ardour's first start";
    } else if (!(list = Environment("LXVST_PLUGINS")).empty()) {
        path.source = "LXVST_PLUGINS; plugin-path-lxvst and LXVST_PATH are unset";
        path.howToAdd += ", or start Ardour for the first time with LXVST_PATH set to it";
    } else {
        list = "/usr/local/lib64/lxvst:/usr/local/lib/lxvst:/usr/lib64/lxvst:/usr/lib/lxvst:"
               "/usr/local/lib64/linux_vst:/usr/local/lib/linux_vst:/usr/lib64/linux_vst:/usr/lib/linux_vst:"
               "/usr/lib/vst:/usr/local/lib/vst";
        path.source = "its own folders, not ~/.vst; plugin-path-lxvst and LXVST_PATH are unset";
        path.howToAdd += ", or start Ardour for the first time with LXVST_PATH set to it";
    }
    for (const std::string& folder : SplitList(list, ':')) path.folders.push_back(ExpandHome(folder));
    return path;
}

// A list in the settings file replaces everything else. Without one, the folders of three kinds
// are put together, and source tells which came from a variable and which are built in.
SearchPath QtractorSearchPath(const fs::path& systemRoot) {
    SearchPath path{Check::QtractorSearchPath, "Qtractor", kQtractor, {}, {}, {}, false, {}};
    const QtractorPaths options = ReadQtractorPaths(systemRoot);
    const std::string file = options.file.string();
    path.howToAdd = "add it in Qtractor's Options › Plugins, Paths, VST2 (Vst2Paths in " + file + "), then rescan";
    if (!options.unreadable.empty()) {
        path.unreadable = file + " cannot be read (" + options.unreadable + ")";
        return path;
    }
    if (!options.folders.empty()) {
        path.folders = options.folders;
        path.source = "the VST2 paths in " + file;
        return path;
    }
    // With no list of its own, each of the three variables, or for each one
    // unset the built-in folders of its kind that exist.
    const std::pair<const char*, const char*> groups[] = {
        {"VST2_PATH", "vst2"}, {"LXVST_PATH", "lxvst"}, {"VST_PATH", "vst"}};
    std::string own;  // the kinds whose built-in folders stand in for an unset variable
    for (const auto& [variable, kind] : groups) {
        const std::string set = Environment(variable);
        // With LXVST_PATH=/a:/b as the one variable set, the folders are the existing vst2 ones,
        // then /a and /b, then the existing vst ones.
        const std::vector<std::string> folders = set.empty() ? QtractorDefaults(kind) : SplitList(set, ':');
        path.folders.insert(path.folders.end(), folders.begin(), folders.end());
        if (set.empty()) {
            own += (own.empty() ? "" : ", ") + std::string(kind);
        } else {
            path.source += (path.source.empty() ? "" : ", ") + std::string(variable);
        }
    }
    if (!own.empty()) {
        // In that case own is "vst2, vst", and the text becomes "LXVST_PATH, its own vst2, vst
        // folders that exist (~/.vst2 and the like)". With a single kind, find gives npos and
        // substr takes the whole word.
        path.source += (path.source.empty() ? "" : ", ") + ("its own " + own + " folders that exist (~/." +
                                                          own.substr(0, own.find(',')) + " and the like)");
    }
    path.source += "; its VST2 paths are unset";
    path.howToAdd += ", or add it to VST_PATH before starting Qtractor";
    return path;
}

// The settings file is looked at just to learn whether it holds a folder list of its own. Such a
// list is not parsed; it is reported through unreadable, so a bundle is "not judged" for MusE
// instead of being called not scanned by mistake.
SearchPath MuseSearchPath() {
    SearchPath path{Check::MuseSearchPath, "MusE", kMuse, {}, {}, {}, false, {}};
    const fs::path config = XdgFolder("XDG_CONFIG_HOME", ".config") / "MusE" / "MusE" / "MusE-seq.cfg";
    path.howToAdd = "add it in MusE's Settings › Global Settings › Plugin Paths, LinuxVST, then restart MusE";
    std::string document, error;
    const FileRead read = ReadSettings(config, document, error);
    if (read == FileRead::kUnreadable) {
        path.unreadable = config.string() + " cannot be read (" + (error.empty() ? "cannot be read" : error) + ")";
        return path;
    }
    if (read == FileRead::kRead) {
        // Presence is the whole question, so a plain text search does. The tag is left open at its
        // end so that one with attributes or a closing "/" matches too.
        if (document.find("<pluginLinuxVstPathList") != std::string::npos) {
            path.unreadable = config.string() + " holds MusE's own list of folders (pluginLinuxVstPathList), "
                              "which is not read here";
            return path;
        }
    }
    std::string list;
    if (!(list = Environment("LXVST_PATH")).empty()) {
        path.source = "LXVST_PATH, read at MusE's first start";
    } else if (!(list = Environment("VST_PATH")).empty()) {
        path.source = "VST_PATH, read at MusE's first start; LXVST_PATH is unset";
    } else {
        list = "~/lxvst:~/.lxvst:/usr/local/lib64/lxvst:/usr/local/lib/lxvst:/usr/lib64/lxvst:/usr/lib/lxvst:"
               "~/vst:~/.vst:/usr/local/lib64/vst:/usr/local/lib/vst:/usr/lib64/vst:/usr/lib/vst";
        path.source = "its own folders; LXVST_PATH and VST_PATH are unset";
    }
    path.howToAdd += ", or add it to LXVST_PATH before MusE's first start";
    // The built-in list depends on this step as well: its "~/" entries become absolute here, and
    // CheckSearchPath passes over those that are not.
    for (const std::string& folder : SplitList(list, ':')) path.folders.push_back(ExpandHome(folder));
    return path;
}

// This order is also that of the search-path checks in a report and of the search-path lines after
// the bundles.
std::vector<SearchPath> HostSearchPaths() { return {ArdourSearchPath(), QtractorSearchPath(), MuseSearchPath()}; }

// Deals first with a list that is unknown and a host that does not look at all, then compares the
// bundle's path with each listed folder and passes at the first match. A bundle at any depth below
// a listed folder counts as searched, as Within accepts subfolders.
CheckResult CheckSearchPath(const fs::path& bundle, const SearchPath& path) {
    const std::string given = ShimPath(bundle);
    const std::string folder = ShimPath(fs::path(given).parent_path());
    if (!path.unreadable.empty()) {
        CheckResult result{path.check, Severity::kNotJudged,
                           path.unreadable + ": which folders " + path.host + " searches is not known",
                           "check the file; " + std::string(path.host) + " reads it at its start", path.hosts};
        return result;
    }
    if (path.disabled) {
        return {path.check, Severity::kNotScanned,
                folder + " is not scanned: " + path.host + " does not look for VST 2 plug-ins at all (" +
                    path.source + ")",
                path.howToAdd, path.hosts};
    }
    // The bundle as spelled, its folder resolved with its own name, and the
    // bundle resolved: a host that walks a folder reaches the bundle by the
    // first two, one listing the target's folder by the last.
    const std::string spellings[] = {given, JoinedPath(Canonical(folder), fs::path(given).filename().string()),
                                     Canonical(given)};
    for (const std::string& listed : path.folders) {
        if (listed.empty() || listed[0] != '/') continue;  // relative to the host's working folder: unknown
        // A listed folder may be a symlink or the target of one, so both of its forms are tried
        // against the three spellings of the bundle: up to six comparisons per folder.
        const std::string forms[] = {ShimPath(listed), Canonical(listed)};
        for (const std::string& form : forms) {
            for (const std::string& spelling : spellings) {
                if (!Within(spelling, form)) continue;
                return Pass(path.check,
                            folder + " is searched: " + Quoted(listed) + " (" + path.source + ")", path.hosts);
            }
        }
    }
    // The folders themselves are the report's to print, once a run.
    return {path.check, Severity::kNotScanned, folder + " is not in " + path.host + "'s VST 2 search path",
            path.howToAdd, path.hosts};
}

// ---- Blacklists -------------------------------------------------------------------

std::vector<HostBlacklist> HostBlacklists() {
    // Built anew at each call from the current environment. match tells FindInBlacklist which of
    // three file formats to expect, so it must fit the file named beside it.
    return {
        {Check::ArdourBlacklist, "Ardour", kArdour,
         XdgFolder("XDG_CACHE_HOME", ".cache") / ORBIX_ARDOUR_NAME / "vst2_x64_blacklist.txt",
         "remove that line from the file with Ardour closed, or use Window › Plugin Manager › Re-scan Faulty "
         "(Ardour keeps the plug-in out until then)",
         BlacklistMatch::kResolvedPathAndLineFeed},
        {Check::QtractorBlacklist, "Qtractor", kQtractor,
         XdgFolder("XDG_DATA_HOME", ".local/share") / "Qtractor" / "qtractor_plugin_blacklist.data",
         "in Qtractor: Options › Plugins › Blacklist › Clear (or remove the entry), then rescan",
         BlacklistMatch::kLineNamingTheFile},
        {Check::MuseBlacklist, "MusE", kMuse,
         XdgFolder("XDG_CACHE_HOME", ".cache") / "MusE" / "MusE" / "scanner" / "unknown_plugins.scan",
         "start MusE once with -R (muse -R), which scans every plug-in again",
         BlacklistMatch::kFailedScanEntry},
    };
}

// Looks the executable up in the way blacklist.match asks for. The entry tells apart no file, a
// file that cannot be read, and the number of times it is listed; listed shows the first match as
// the file has it, or the executable's own path for a failed-scan entry.
BlacklistEntry FindInBlacklist(const HostBlacklist& blacklist, const fs::path& executable) {
    BlacklistEntry entry;
    LoadedBlacklist* loaded = LoadBlacklist(blacklist.file);
    if (!loaded) return entry;
    entry.exists = true;
    entry.readable = loaded->readable;
    entry.error = loaded->error;
    // Without an executable to look for, the state of the file is still reported and times stays
    // 0.
    if (!loaded->readable || executable.empty()) return entry;
    if (blacklist.match == BlacklistMatch::kFailedScanEntry) {
        const std::optional<std::int64_t> time = MuseCacheTime(loaded->bytes, executable);
        // An entry counts while its recorded time is the executable's present one; once the file
        // has been replaced, the old entry is no longer a listing.
        if (time && *time == ModifiedMilliseconds(executable)) {
            entry.times = 1;
            entry.listed = ShimPath(executable);
        }
        return entry;
    }
    if (blacklist.match == BlacklistMatch::kResolvedPathAndLineFeed) {
        // The line feed is part of what is searched for, so "/p/A.so" does not match inside
        // "/p/A.so.bak", nor does a last line without a line feed. What stands before the path on
        // its line is not tested, which is why the shown text is taken from the start of the line.
        const std::string needle = Canonical(executable) + '\n';
        const std::string_view bytes = loaded->bytes;
        // The searcher keeps iterators into needle, so needle must outlive it and stay unchanged.
        const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
        for (auto at = bytes.begin();;) {
            const auto found = std::search(at, bytes.end(), searcher);
            if (found == bytes.end()) break;
            if (entry.times++ == 0) {
                // The line it ends, as the host's user sees it.
                const std::size_t end = static_cast<std::size_t>(found - bytes.begin()) + needle.size() - 1;
                // end is the line feed that closes the match, so the look back starts one
                // character earlier. In "x", line feed, "/p/A.so", line feed, end is 9, the
                // earlier line feed is at 1, and the text from 2 to 8 is shown.
                const std::size_t lineFeed = bytes.rfind('\n', end == 0 ? 0 : end - 1);
                const std::size_t start = lineFeed == std::string_view::npos || lineFeed >= end ? 0 : lineFeed + 1;
                entry.listed = std::string(bytes.substr(start, end - start));
            }
            at = found + static_cast<std::ptrdiff_t>(needle.size());
        }
        return entry;
    }
    // A host lists the executable by the path it scanned, which may be
    // another spelling of this one (a symlinked folder, "//", "/./" or
    // "/../"): a line ending in the executable's name names it when its
    // folder is the executable's folder, the same folder on disk.
    const std::string own = ShimPath(executable);
    const std::string resolved = Canonical(executable);
    struct Folder {
        std::string name;  // the executable's file name in this folder
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // Two places are compared, the path as spelled and the resolved one, since a symlinked
    // executable may have another name and folder at its target.
    Folder folders[2] = {{fs::path(own).filename().string()}, {fs::path(resolved).filename().string()}};
    const std::string ownFolders[2] = {fs::path(own).parent_path().string(), fs::path(resolved).parent_path().string()};
    for (int i = 0; i < 2; ++i) {
        struct stat status {};
        // A folder that stat cannot reach stays unknown and drops out of the comparison; a line
        // equal to the whole path still matches.
        if (::stat(ownFolders[i].c_str(), &status) == 0) folders[i] = {folders[i].name, true, status.st_dev, status.st_ino};
    }
    // The folder of the line before, looked at once for a run of lines in it.
    std::string lastFolder;
    // lastFolder starts empty and a line's folder has at least a "/", so the first one met gets
    // its own stat.
    bool lastFound = false;
    struct stat last {};
    const std::string_view bytes = loaded->bytes;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const void* found = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
        // A last line without a line feed is taken as well, unlike in the search above.
        const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data())
                                      : bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Equal text settles the matter without a look at the disk.
        bool same = line == own || line == resolved;
        for (const Folder& folder : folders) {
            // Most lines end in another name: only the tail is compared.
            const std::size_t nameLength = folder.name.size();
            // After a match the remaining folder is passed over. The size test comes before the
            // subtraction, which would otherwise wrap around, and leaves room for the slash in
            // front of the name.
            if (same || !folder.known || line.size() <= nameLength ||
                line.compare(line.size() - nameLength, nameLength, folder.name) != 0) {
                continue;
            }
            // For the line "/p//A.so" and the name "A.so" this is 8 - 4 - 1 = 3. The folder
            // becomes "/p/", which stat finds to be the same folder as "/p".
            const std::size_t slash = line.size() - nameLength - 1;
            // The slash makes sure that the whole file name matched, not just the end of a longer
            // one. A null character would end the path early in stat, and another folder would be
            // compared.
            if (line[slash] != '/' || line[0] != '/' || line.find('\0') != std::string_view::npos) continue;
            // For a file directly under the root the slash is at 0 and is itself the folder.
            const std::string_view lineFolder = line.substr(0, slash == 0 ? 1 : slash);
            if (lineFolder != lastFolder) {
                lastFolder.assign(lineFolder);
                lastFound = ::stat(lastFolder.c_str(), &last) == 0;
            }
            // Device and inode together identify a folder, however its path is written.
            same = lastFound && last.st_dev == folder.device && last.st_ino == folder.inode;
        }
        if (!same) continue;
        if (entry.times == 0) entry.listed = std::string(line);
        ++entry.times;
    }
    return entry;
}

// Answers from the first blacklist whose mask shares a bit with host, so a single host is to be
// passed; for a mask of several the others would not be looked at.
BlacklistEntry BlacklistedBy(Hosts host, const fs::path& executable) {
    for (const HostBlacklist& blacklist : HostBlacklists()) {
        if (blacklist.hosts & host) return FindInBlacklist(blacklist, executable);
    }
    return {};
}

// Decides in falling order of weight: no file passes, an unreadable one fails, the variant's own
// listing fails or, where MusE will scan again, warns, the main plug-in's listing warns, and the
// rest passes. The variant comes first because its own listing is what keeps the host from loading
// it.
CheckResult CheckBlacklist(const fs::path& bundle, const BundleInfo& info, const HostBlacklist& blacklist) {
    const std::string file = blacklist.file.string();
    const BlacklistEntry own = FindInBlacklist(blacklist, ExecutableFile(bundle, info));
    if (!own.exists) return Pass(blacklist.check, std::string("no ") + blacklist.host + " blacklist at " + file, blacklist.hosts);
    if (!own.readable) {
        return Fail(blacklist.check, file + " cannot be read (" + own.error + ")",
                    std::string("check the file; ") + blacklist.host + " cannot read it either", blacklist.hosts);
    }
    auto listing = [](const BlacklistEntry& entry) {
        return Quoted(entry.listed) + (entry.times > 1 ? " (" + std::to_string(entry.times) + " times)" : std::string());
    };
    const MainPath main = DeriveMainPath(bundle);
    // Left empty when there is no main path or when it is the bundle itself, so a bundle is not
    // looked up a second time as its own main plug-in.
    const fs::path mainExecutable = !main.mainPath.empty() && main.mainPath != main.bundlePath
                                        ? ExecutableFile(main.mainPath, ReadBundleInfo(main.mainPath))
                                        : fs::path();
    if (own.times > 0 && blacklist.match == BlacklistMatch::kFailedScanEntry && !mainExecutable.empty()) {
        // MusE scans every plug-in again once any of its files is new or has
        // changed since its cache was written: the main plug-in's, say.
        const std::int64_t now = ModifiedMilliseconds(mainExecutable);
        // The main plug-in's entry may be in this file or in the blacklist; the first of the two
        // that gives a time is used.
        const fs::path loaded = blacklist.file.parent_path() / "linux_vst_plugins.scan";
        std::optional<std::int64_t> cached;
        for (const fs::path& cache : {blacklist.file, loaded}) {
            // Within this condition file is the loaded cache, not the path string declared at the
            // top. The variant's own result was returned by value, so loading another file does
            // not disturb it.
            if (const LoadedBlacklist* file = LoadBlacklist(cache); file && file->readable && !cached) {
                cached = MuseCacheTime(file->bytes, mainExecutable);
            }
        }
        // now is -1 when the executable's time cannot be read, and then nothing is concluded.
        // Having no entry means that the main plug-in is new to MusE, another time that it has
        // changed: 5000 recorded against 5001 on disk is enough.
        if (now >= 0 && (!cached || *cached != now)) {
            // Verdicts does not look for warnings, so this listing alone no longer counts as a
            // failure for MusE.
            return Warn(blacklist.check,
                        file + " lists " + listing(own) + " as failed, but the main plug-in's " +
                            ShimPath(mainExecutable) + " is new or has changed since: MusE scans every plug-in "
                            "again at its next start",
                        blacklist.howToClear, blacklist.hosts);
        }
    }
    if (own.times > 0) {
        return Fail(blacklist.check,
                    file + " lists " + listing(own) + ": " + blacklist.host +
                        " does not load this variant even once it is fixed",
                    blacklist.howToClear, blacklist.hosts);
    }
    // The main plug-in blacklisted (after a scan that failed, or that clashed
    // with a variant giving its unique ID) is left out of the host's list;
    // the variant opens it by path, which the host does not see.
    if (!mainExecutable.empty()) {
        // Reached when the variant itself is not listed, so this warning does not hide a failure
        // of its own.
        const BlacklistEntry mainEntry = FindInBlacklist(blacklist, mainExecutable);
        if (mainEntry.times > 0) {
            return {blacklist.check, Severity::kWarning,
                    file + " lists the main plug-in's executable " + listing(mainEntry) + ": " + blacklist.host +
                        " leaves Orbix itself out of its plug-in list; this variant loads it all the same",
                    blacklist.howToClear, blacklist.hosts};
        }
    }
    return Pass(blacklist.check, std::string("not listed in ") + file, blacklist.hosts);
}

}  // namespace doctor
