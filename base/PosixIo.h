// SPDX-License-Identifier: GPL-3.0-or-later
// The file calls the readers and writers make, each retried while a signal interrupts it (EINTR), so
// that no caller writes that loop again: open, one pread, and reading or writing a whole span. On a
// failure errno is as the failed call left it. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// open(2); the descriptor, or -1.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

// One pread(2) of at most `count` bytes at `offset`: the bytes read (0 at end of file), or -1.
ssize_t PreadRetrying(int fd, void* buffer, std::size_t count, std::uint64_t offset);

// Reads until `count` bytes are in or the file ends: the bytes read (fewer than count only at end of
// file), or -1 when a read fails. ReadAll reads at the descriptor's position, PreadAll at `offset`.
ssize_t ReadAll(int fd, void* buffer, std::size_t count);
ssize_t PreadAll(int fd, void* buffer, std::size_t count, std::uint64_t offset);

// Writes all `count` bytes; false when a write fails or writes nothing. WriteAll writes at the
// descriptor's position, PwriteAll at `offset`.
bool WriteAll(int fd, const void* data, std::size_t count);
bool PwriteAll(int fd, const void* data, std::size_t count, std::uint64_t offset);
