// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-evict: drops the files of a mail store from the page cache (posix_fadvise POSIX_FADV_DONTNEED on
// every regular file below the given paths), so that the next run reads them from the disk. Needs no
// privilege. With --check it only tells how much of the files is cached now (mincore).
#include "bench/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool g_check = false;
uint64_t g_files = 0;
uint64_t g_failed = 0;
uint64_t g_bytes = 0;
uint64_t g_cachedBytes = 0;

uint64_t cachedBytes(int fd, off_t size) {
    if (size == 0) {
        return 0;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return 0;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t pages = (static_cast<size_t>(size) + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
    std::vector<unsigned char> resident(pages);
    uint64_t cached = 0;
    if (::mincore(map, static_cast<size_t>(size), resident.data()) == 0) {
        for (unsigned char r : resident) {
            cached += (r & 1) ? static_cast<uint64_t>(page) : 0;
        }
    }
    ::munmap(map, static_cast<size_t>(size));
    return cached;
}

int visit(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode)) {
        return 0;
    }
    ++g_files;
    g_bytes += static_cast<uint64_t>(st->st_size);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
    const int fd2 = fd >= 0 ? fd : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd2 < 0) {
        ++g_failed;
        return 0;
    }
    if (g_check) {
        g_cachedBytes += cachedBytes(fd2, st->st_size);
    } else if (::posix_fadvise(fd2, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        ++g_failed;
    }
    ::close(fd2);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Drops the files below PATHS from the page cache (posix_fadvise POSIX_FADV_DONTNEED).\n"
                 "Example: quillet-evict /tmp/mail /tmp/mbox/Inbox",
                 "quillet-evict"};
    std::vector<std::string> paths;
    app.add_option("paths", paths, "Folders or files")->required();
    app.add_flag("--check", g_check, "Only report how many of the files' bytes are in the page cache");
    if (const int parsed = ParseBenchCommandLine(app, argc, argv); parsed >= 0) {
        return parsed;
    }
    if (!g_check) {
        ::sync(); // dirty pages cannot be dropped; a freshly written store has many
    }
    for (const auto& p : paths) {
        if (::nftw(p.c_str(), visit, 64, FTW_PHYS) != 0) {
            std::fprintf(stderr, "quillet-evict: cannot walk %s\n", p.c_str());
            return 1;
        }
    }
    if (g_check) {
        std::printf("files=%llu bytes=%llu cached_bytes=%llu\n", static_cast<unsigned long long>(g_files),
                    static_cast<unsigned long long>(g_bytes), static_cast<unsigned long long>(g_cachedBytes));
    } else {
        std::printf("files=%llu bytes=%llu failed=%llu\n", static_cast<unsigned long long>(g_files),
                    static_cast<unsigned long long>(g_bytes), static_cast<unsigned long long>(g_failed));
    }
    return g_failed == 0 ? 0 : 1;
}
