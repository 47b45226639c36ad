// The tools' reading of an Info.plist: the bundles' reader, with what only
// people read added to a refusal, the line and column where it stands, and
// the texts that say why.
#pragma once

#include "InfoPlist.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace infoplist {

// Why a file was not read, for people: "is not a regular file", …
const char* Describe(Status status);

// As Parse and ReadFile, with `out.refused` giving the line and column too.
Status ParseWithPosition(std::string_view document, Dictionary& out,
                         std::initializer_list<std::string_view> only = {});
Status ReadFileWithPosition(const std::string& path, Dictionary& out,
                            std::initializer_list<std::string_view> only = {});

// Why a read was refused and where, for people, in one text:
// "<Describe(status)> at line L, column C (byte N)", or Describe(status)
// alone when there is no position.
std::string DescribeRefusal(Status status, const Position& where);

}  // namespace infoplist
