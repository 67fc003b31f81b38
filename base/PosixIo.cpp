// SPDX-License-Identifier: GPL-3.0-or-later
// The EINTR-retrying file calls.
#include "base/PosixIo.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Wraps the POSIX file calls so that an interrupting signal does not surface as a failure.
// PreadAll builds on PreadRetrying, while the other whole-span loops test for EINTR themselves and
// go on after a short transfer. The positional pair leaves the descriptor's own offset alone;
// ReadAll and WriteAll move it.
int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t PreadRetrying(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    ssize_t n = 0;
    do {
        n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ReadAll(int fd, void* buffer, std::size_t count) {
    char* at = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, at + got, count - got);
        // An interrupted call has transferred nothing, so the same position and count are tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t PreadAll(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    char* at = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < count) {
        // Buffer and file offset advance together: after 100 bytes read at offset 4096, the next
        // call asks for offset 4196.
        const ssize_t n = PreadRetrying(fd, at + got, count - got, offset + got);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const void* data, std::size_t count) {
    const char* at = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, at, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure because count is above 0 here, and retrying a write that makes
        // no progress could loop forever.
        if (n <= 0) {
            return false;
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PwriteAll(int fd, const void* data, std::size_t count, std::uint64_t offset) {
    const char* at = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, at, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}
