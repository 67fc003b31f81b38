// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a seeded, reproducible mail corpus: a Maildir++ store (inbox and .Sent) and, on request, the
// same messages as two mbox files, for the benchmarks and as a demo store for users without mail.
#pragma once

#include <cstdint>
#include <string>

namespace corpus {

struct CorpusOptions {
    std::string maildir; // Maildir++ root to create; must not hold messages yet
    std::string mboxDir; // folder for the Inbox and Sent mbox files; empty: none
    uint64_t count = 0;  // messages in all, inbox and sent together
    uint64_t seed = 1;   // same seed, count, mode and now: the same bytes
    bool small = false;  // demo store: a few contacts, small bodies, dates around now
    // Header blocks as large as those of mail that passed list servers and forwarders: long Received
    // chains, DKIM and ARC sets, list and filter headers (about 3.8 KB on average, some over 8 KiB).
    bool largeHeaders = false;
    std::string userAddress; // the store owner's address
    std::string userName;    // the store owner's display name
    int64_t now = 0;         // the newest messages lie just before this instant (UTC seconds)
    unsigned threads = 1;    // writer threads
    bool progress = false;   // progress lines on stderr
};

struct CorpusStats {
    uint64_t inbox = 0;
    uint64_t sent = 0;
    uint64_t messageBytes = 0; // bytes of all messages (each store holds them once)
    uint64_t headerBytes = 0;  // bytes of the header blocks, the blank line after each included
    uint64_t distinctSenders = 0;
    uint64_t distinctRecipients = 0;
};

// Bytes the corpus will take on disk in each store kind, close enough to refuse what cannot fit.
uint64_t estimateMaildirBytes(const CorpusOptions& options);
uint64_t estimateMboxBytes(const CorpusOptions& options);

// Writes the corpus. Returns 0, or non-zero with a one-line reason in error.
int generateCorpus(const CorpusOptions& options, CorpusStats& stats, std::string& error);

} // namespace corpus
