#include "BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bounded {

RegularFile::RegularFile(const char* path) {
    struct stat found {};
    if (::stat(path, &found) != 0) {
        error = errno;
        status = error == ENOENT || error == ENOTDIR ? FileStatus::kMissing : FileStatus::kCannotRead;
        return;
    }
    if (!S_ISREG(found.st_mode)) {
        status = S_ISDIR(found.st_mode) ? FileStatus::kDirectory : FileStatus::kNotAFile;
        return;
    }
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        status = FileStatus::kCannotRead;
        return;
    }
    if (::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode)) {
        status = FileStatus::kNotAFile;
        ::close(fd);
        fd = -1;
        return;
    }
    size = found.st_size < 0 ? 0 : static_cast<std::uint64_t>(found.st_size);
    status = FileStatus::kRead;
}

RegularFile::~RegularFile() {
    if (fd >= 0) ::close(fd);
}

bool RegularFile::ReadAt(std::uint64_t offset, std::uint64_t length, std::string& out) const {
    if (fd < 0 || offset > size || length > size - offset) return false;
    out.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd, &out[done], out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

// The whole file into storage that `grow(size)` makes room in, keeping what
// it holds, and answers; `used` is how much of it the file filled.
template <class Grow>
FileStatus ReadWhole(const char* path, std::uint64_t limit, int* error, std::uint64_t& used, Grow grow) {
    const RegularFile file(path);
    const auto fail = [&](FileStatus status, int number) {
        if (error) *error = number;
        return status;
    };
    if (!file) return fail(file.status, file.error);
    if (file.size > limit) return fail(FileStatus::kTooLarge, 0);
    // Read straight into the storage, no buffer on the stack (a host's
    // thread may have little): room for the file as large as it was opened
    // and a byte more, which shows where it ends, then more as it grows,
    // never more than a byte past the limit.
    std::uint64_t room = 0;
    char* data = nullptr;
    used = 0;
    for (;;) {
        if (used == room) {
            const std::uint64_t wanted = room == 0 ? file.size + 1 : used + std::max<std::uint64_t>(used, 16384);
            room = std::min<std::uint64_t>(wanted - 1, limit) + 1;
            data = grow(static_cast<std::size_t>(room));
        }
        const auto at = static_cast<std::size_t>(used);
        const ssize_t got = ::read(file.fd, data + at, static_cast<std::size_t>(room - used));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(FileStatus::kCannotRead, errno);
        }
        used += static_cast<std::uint64_t>(got);
        if (used > limit) return fail(FileStatus::kTooLarge, 0);
    }
    return FileStatus::kRead;
}

}  // namespace

FileStatus ReadRegularFile(const char* path, std::uint64_t limit, std::string& bytes, int* error) {
    // resize writes every byte it adds: room beyond the file's size costs
    // as much as reading it, so the room grows with the file alone.
    std::string data;
    std::uint64_t used = 0;
    const FileStatus status = ReadWhole(path, limit, error, used, [&](std::size_t room) {
        data.resize(room);
        return &data[0];
    });
    if (status != FileStatus::kRead) return status;
    data.resize(static_cast<std::size_t>(used));
    bytes = std::move(data);
    return FileStatus::kRead;
}

FileStatus ReadRegularFile(const char* path, std::uint64_t limit, Bytes& bytes, int* error) {
    Bytes data;
    std::uint64_t used = 0;
    const FileStatus status = ReadWhole(path, limit, error, used, [&](std::size_t room) {
        std::unique_ptr<char[]> larger(new char[room]);  // left as it is: the read fills it
        if (data.size != 0) std::memcpy(larger.get(), data.data.get(), data.size);
        data.data = std::move(larger);
        data.size = room;
        return data.data.get();
    });
    if (status != FileStatus::kRead) return status;
    data.size = static_cast<std::size_t>(used);
    bytes = std::move(data);
    return FileStatus::kRead;
}

}  // namespace bounded
