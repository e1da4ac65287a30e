/*
 * Wraps the system calls for flushing, replacing and moving files, and turns their errno into a
 * failed Status. Flushing a folder is best effort and reports nothing.
 */
#include "files/DurableFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/Handles.h"

namespace duorec {

using media::UniqueFd;

std::string errorDescription(int error) {
    return std::strerror(error);
}

Status syncFile(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0)
        return Status::failure(errorDescription(errno));
    return success();
}

void syncFolder(const std::filesystem::path& folder) {
    // The parent path of a bare file name is empty, which here means the current folder.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Status::failure(errorDescription(errno));
    return success();
}

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return success();
    // Only these two errors lead to the hard-link fallback; others, such as EEXIST for a taken
    // name, are the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return Status::failure(errorDescription(errno));
    // A file system without no-replace renames: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return Status::failure(errorDescription(errno));
    ::unlink(from.c_str());
    // Once the link exists the move counts as done, even if the old name could not be removed.
    return success();
}

}  // namespace duorec
