// Reading a file that may be anything a user's folder holds without being
// held up or misled by it: only regular files are opened at all (a FIFO
// would block the open or the reads, a device could be endless or act on
// being opened), and never more than a set number of bytes is read. Light
// enough for the bundles: the platform's file calls and std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bounded {

enum class FileStatus {
    kRead,        // opened, or read whole
    kMissing,     // nothing at the path (`error` holds errno)
    kDirectory,   // a folder
    kNotAFile,    // a FIFO, device or socket, or no longer a regular file once opened
    kTooLarge,    // more than the limit
    kCannotRead,  // looking at, opening or reading it failed otherwise (`error` holds errno)
};

// A regular file (a symlink to one followed) opened for reading; closed with
// the object. The path is looked at before it is opened, the opened file
// again after; O_NONBLOCK keeps the open itself from waiting on anything that
// turns up between the two.
struct RegularFile {
    explicit RegularFile(const char* path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    explicit operator bool() const { return fd >= 0; }

    // `length` bytes from `offset` into `out`; false when the file, as large
    // as it was when opened, ends before them, or a read fails.
    bool ReadAt(std::uint64_t offset, std::uint64_t length, std::string& out) const;

    FileStatus status = FileStatus::kCannotRead;
    int error = 0;
    int fd = -1;
    std::uint64_t size = 0;  // when opened
};

// The whole of a regular file of at most `limit` bytes into `bytes` (left as
// it was on failure). The limit holds while reading too: a file may grow, and
// some regular files (in /proc) give a size of 0. `error`, when given,
// receives errno for kMissing and kCannotRead.
FileStatus ReadRegularFile(const char* path, std::uint64_t limit, std::string& bytes, int* error = nullptr);

// A file's bytes in memory that nothing wrote before the read did.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// The same read into Bytes, which it does not fill with zeros first.
FileStatus ReadRegularFile(const char* path, std::uint64_t limit, Bytes& bytes, int* error = nullptr);

}  // namespace bounded
