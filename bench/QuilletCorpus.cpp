// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-corpus: writes a seeded benchmark or demo mail store (Maildir++, optionally mbox too).
#include "bench/CorpusGenerator.h"

#include "bench/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

namespace {

// The nearest existing folder at or above path, whose file system the store will land on.
std::string existingAncestor(std::string path) {
    struct stat st {};
    while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
        const auto slash = path.find_last_of('/');
        path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    return path.empty() ? "." : path;
}

struct Space {
    dev_t device = 0;
    unsigned long long freeBytes = 0;
    unsigned long long freeInodes = 0;
    std::string where;
};

bool spaceAt(const std::string& path, Space& space) {
    space.where = existingAncestor(path);
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(space.where.c_str(), &st) != 0 || ::statvfs(space.where.c_str(), &vfs) != 0) {
        return false;
    }
    space.device = st.st_dev;
    space.freeBytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    space.freeInodes = vfs.f_favail;
    return true;
}

double gb(unsigned long long bytes) {
    return static_cast<double>(bytes) / 1e9;
}

// Refuses, with the figures, a corpus that would fill the disk: leaves 5% and 1 GB for everything else.
bool checkSpace(const corpus::CorpusOptions& o, bool verbose) {
    Space maildir;
    Space mbox;
    if (!spaceAt(o.maildir, maildir) || (!o.mboxDir.empty() && !spaceAt(o.mboxDir, mbox))) {
        return true; // nothing to measure against; the writes will tell
    }
    unsigned long long needMaildir = corpus::estimateMaildirBytes(o);
    const unsigned long long needMbox = corpus::estimateMboxBytes(o);
    const bool shared = o.mboxDir.empty() || maildir.device == mbox.device;
    if (shared) {
        needMaildir += needMbox;
    }
    const auto fits = [](unsigned long long need, const Space& s) {
        return need + need / 20 + 1000000000ULL <= s.freeBytes;
    };
    if (verbose) {
        std::fprintf(stderr, "quillet-corpus: %llu messages need about %.1f GB; %.1f GB free in %s\n",
                     static_cast<unsigned long long>(o.count), gb(needMaildir + (shared ? 0 : needMbox)),
                     gb(maildir.freeBytes), maildir.where.c_str());
    }
    if (!fits(needMaildir, maildir)) {
        std::fprintf(stderr,
                     "quillet-corpus: %llu messages need about %.1f GB in %s but only %.1f GB are free; "
                     "choose a smaller --count or another folder\n",
                     static_cast<unsigned long long>(o.count), gb(needMaildir), maildir.where.c_str(),
                     gb(maildir.freeBytes));
        return false;
    }
    if (!shared && !fits(needMbox, mbox)) {
        std::fprintf(stderr,
                     "quillet-corpus: the mbox files need about %.1f GB in %s but only %.1f GB are free; "
                     "choose a smaller --count or another folder\n",
                     gb(needMbox), mbox.where.c_str(), gb(mbox.freeBytes));
        return false;
    }
    if (maildir.freeInodes != 0 && maildir.freeInodes < o.count + o.count / 20 + 1000) {
        std::fprintf(stderr, "quillet-corpus: %llu messages need as many files but %s has only %llu free inodes\n",
                     static_cast<unsigned long long>(o.count), maildir.where.c_str(), maildir.freeInodes);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a reproducible mail store for benchmarks and demos: a Maildir++ folder with an inbox and "
                 ".Sent, and with --mbox the same messages as the mbox files Inbox and Sent.\n"
                 "Example: quillet-corpus --maildir /tmp/mail --mbox /tmp/mbox --count 100000 --seed 7",
                 "quillet-corpus"};
    corpus::CorpusOptions o;
    o.userAddress = "alex.morgan@example.org";
    o.userName = "Alex Morgan";
    o.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::string statsFile;
    bool dryRun = false;
    bool quiet = false;
    int64_t now = 0;
    app.add_option("--maildir", o.maildir, "Maildir++ folder to create (must not hold messages yet)")->required();
    app.add_option("--mbox", o.mboxDir, "Also write the messages as DIR/Inbox and DIR/Sent (mbox)");
    app.add_option("--count", o.count, "Messages in all, inbox and sent together")->required();
    app.add_option("--seed", o.seed, "Seed: the same seed, count, mode and --now give the same bytes")
        ->capture_default_str();
    app.add_flag("--small", o.small,
                 "Demo store: a handful of contacts, small bodies, no attachments, dates over the last two years "
                 "with many today, this week and this month");
    app.add_flag("--large-headers", o.largeHeaders,
                 "Large header blocks: long Received chains, DKIM and ARC sets, list and filter headers (about "
                 "3.8 KB per block on average, 7% over 8 KiB)");
    app.add_option("--user-address", o.userAddress, "Address of the store's owner")->capture_default_str();
    app.add_option("--user-name", o.userName, "Display name of the store's owner")->capture_default_str();
    app.add_option("--now", now, "The newest mail lies just before this time (seconds since 1970; default: now)");
    app.add_option("--threads", o.threads, "Writer threads")->capture_default_str()->check(CLI::Range(1u, 256u));
    app.add_option("--stats", statsFile, "Write the corpus figures (messages, bytes, header bytes) to FILE");
    app.add_flag("--dry-run", dryRun, "Only check that the corpus fits on the disk");
    app.add_flag("--quiet", quiet, "No progress lines");
    if (const int parsed = ParseBenchCommandLine(app, argc, argv); parsed >= 0) {
        return parsed;
    }
    if (o.userAddress.find('@') == std::string::npos) {
        std::fprintf(stderr, "quillet-corpus: --user-address needs an address like name@example.org\n");
        return 2;
    }
    while (o.maildir.size() > 1 && o.maildir.back() == '/') {
        o.maildir.pop_back();
    }
    o.now = now != 0 ? now : static_cast<int64_t>(std::time(nullptr));
    o.progress = !quiet && o.count >= 20000;

    if (!checkSpace(o, dryRun)) {
        return 4;
    }
    if (dryRun) {
        return 0;
    }
    corpus::CorpusStats stats;
    std::string error;
    if (corpus::generateCorpus(o, stats, error) != 0) {
        std::fprintf(stderr, "quillet-corpus: %s\n", error.c_str());
        return 1;
    }
    if (!quiet) {
        std::fprintf(stderr,
                     "quillet-corpus: wrote %llu messages (%llu inbox, %llu sent, %.2f GB, %.1f MB of headers) "
                     "from %llu senders to %s%s%s\n",
                     static_cast<unsigned long long>(stats.inbox + stats.sent),
                     static_cast<unsigned long long>(stats.inbox), static_cast<unsigned long long>(stats.sent),
                     static_cast<double>(stats.messageBytes) / 1e9, static_cast<double>(stats.headerBytes) / 1e6,
                     static_cast<unsigned long long>(stats.distinctSenders), o.maildir.c_str(),
                     o.mboxDir.empty() ? "" : " and ", o.mboxDir.c_str());
    }
    if (!statsFile.empty()) {
        std::FILE* f = std::fopen(statsFile.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "quillet-corpus: cannot write %s\n", statsFile.c_str());
            return 1;
        }
        std::fprintf(
            f,
            "messages=%llu\ninbox=%llu\nsent=%llu\nmessage_bytes=%llu\nheader_bytes=%llu\n"
            "distinct_senders=%llu\ndistinct_recipients=%llu\nseed=%llu\nnow=%lld\n",
            static_cast<unsigned long long>(stats.inbox + stats.sent), static_cast<unsigned long long>(stats.inbox),
            static_cast<unsigned long long>(stats.sent), static_cast<unsigned long long>(stats.messageBytes),
            static_cast<unsigned long long>(stats.headerBytes), static_cast<unsigned long long>(stats.distinctSenders),
            static_cast<unsigned long long>(stats.distinctRecipients), static_cast<unsigned long long>(o.seed),
            static_cast<long long>(o.now));
        std::fclose(f);
    }
    return 0;
}
