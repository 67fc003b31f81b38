// SPDX-License-Identifier: GPL-3.0-or-later
// A mail folder read from a mail client's summary database rather than from message files: one row
// per message with its From and To as the client keeps them and its dates as Unix seconds. Rows are
// streamed a page at a time in the order of a unique key, each page its own short read, so a walk
// never holds a lock for long while the client writes; no page is kept once walked.
//
// With the summary cache, a folder whose database is provably the one of the last walk (the file,
// its header, its -wal and -journal files as they were, each settled) is answered from the cache
// without a query; otherwise the pages are read and a row is taken from the cache when its key and
// the values its properties are decoded from are those cached, else decoded.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/headers/HeaderDecode.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// One summary row as the client stores it. `from` and `to` are header text (encoded words allowed, or
// already decoded UTF-8); times are Unix seconds, 0 when the client keeps none.
struct SummaryRow {
    std::string_view from;
    std::string_view to;
    std::string_view cc;
    std::int64_t receivedUnix = 0; // the client's received date (the server's arrival time)
    std::int64_t sentUnix = 0;     // the Date header
    // The message's id as the client keeps it (SummaryQuery::idColumn); empty: not read.
    std::string_view keptId;
};

// The six properties of a summary row, decoded by the same code as a message's header fields. The
// delivery time is the received date when it is non-zero, else the date sent.
MessageProps DecodeSummaryRow(const SummaryRow& row, DecodeMode mode = DecodeMode::Auto);

// The statements that read one folder.
//   countSql: one row, one integer column: the number of rows now.
//   pageSql:  the next rows after a key, at most a page: parameter ?1 and ?2 are the last row's key
//             (two integers, ordered as a pair), ?3 the page size; columns: key1, key2, from, to, cc,
//             received, sent, and with `headerColumn` the message's header block. Rows must come in
//             increasing (key1, key2) order.
// Both take `folderParam` as parameter ?4 (countSql: ?1) when `hasFolderParam`.
struct SummaryQuery {
    std::filesystem::path database;
    std::string countSql;
    std::string pageSql;
    bool hasFolderParam = false;
    std::int64_t folderParam = 0;
    // Column 7 holds the header block the client keeps: its topmost Received: (else its Date:) is the
    // row's received date, the column's only where the block gives no date or is not kept.
    bool headerColumn = false;
    // Column 7 (not with `headerColumn`) holds the message's id as the client keeps it: two decimal
    // numbers first, the halves of a hash of its Message-ID, both 0 for none (Evolution's "part"). While
    // conversation decoding is on they are the row's conversation id, so that a count of every folder
    // knows a copy met in two folders of one database; no In-Reply-To is known then.
    bool idColumn = false;
    // The folder's name within its database, which names it in the summary cache of `database` and
    // in the cache's log lines; empty: the folder is not cached.
    std::string cacheName;
};

// The folder of a summary query; null with a reason when the database cannot be opened or a statement
// does not compile (a missing table or column).
std::unique_ptr<Folder> OpenSummaryFolder(const SummaryQuery& query, std::string& error);

// A store whose Inbox and Sent folder are summary queries (either may be absent). Each Open* opens its
// database afresh.
// A folder opened when its contents are first asked for: a folder that cannot be opened (a broken or
// locked database, a newer schema) is still offered, and its GetContentsTable fails with the reason in
// LastError, which the walk logs.
std::unique_ptr<Folder> DeferredFolder(std::function<std::unique_ptr<Folder>(std::string& error)> open);

// `info` is what the store says about itself (its kind, place and the folders found).
std::unique_ptr<Store> OpenSummaryStore(std::optional<SummaryQuery> inbox, std::optional<SummaryQuery> sent,
                                        StoreInfo info);

// The number of rows a page reads.
constexpr std::int64_t kSummaryPageRows = 2048;

} // namespace mailstore
