// SPDX-License-Identifier: GPL-3.0-or-later
// Thunderbird folder summaries (.msf) for tests, written as Thunderbird writes them: a whole file, and
// the commit groups Thunderbird appends to one as the folder changes; and the prefs.js of an account
// whose folders are only summaries; and panacea.dat, the folder cache of a Thunderbird before 115.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// One message row of a Thunderbird folder summary as the tests write it.
struct MsfRow {
    MsfRow(std::uint32_t key_, std::string sender_, std::string recipients_, std::uint32_t date_,
           std::uint32_t received_ = 0, std::uint32_t flags_ = 1, std::string cc_ = {})
        : key(key_), sender(std::move(sender_)), recipients(std::move(recipients_)), date(date_), received(received_),
          flags(flags_), cc(std::move(cc_)) {}
    std::uint32_t key;
    std::string sender;     // raw, as Thunderbird keeps the From header
    std::string recipients; // raw To
    std::uint32_t date;     // Unix seconds; 0: no cell
    std::uint32_t received;
    std::uint32_t flags; // 1: read; 8: expunged
    std::string cc;      // raw Cc; empty: no cell
};

inline std::string MsfHex(std::uint64_t v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
    return std::string(buffer);
}

// A value escaped as Thunderbird escapes them, long values wrapped with a backslash line end.
inline std::string MorkEscaped(std::string_view value) {
    std::string out;
    std::size_t column = 0;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ')' || c == '\\' || c == '$') {
            out += '\\';
            out += c;
        } else if (byte >= 0x80 || byte < 0x20) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "$%02X", byte);
            out += buffer;
        } else {
            out += c;
        }
        if (++column % 60 == 0) {
            out += "\\\n";
        }
    }
    return out;
}

// A row with a literal cell per value (MorkEscaped). `head` goes between "[" and the key: "-" replaces
// every cell of a row written before, as Thunderbird does when it writes a changed row again. `scope`
// follows the key (":^80" outside the message table).
inline std::string MsfRowText(const MsfRow& row, std::string_view head = {}, std::string_view scope = {}) {
    std::string text = "[" + std::string(head) + MsfHex(row.key) + std::string(scope) + "(^88=" + MsfHex(row.flags) +
                       ")(^82=" + MorkEscaped(row.sender) + ")(^85=" + MorkEscaped(row.recipients) + ")(^81=s)";
    if (!row.cc.empty()) {
        text += "(^8C=" + MorkEscaped(row.cc) + ")";
    }
    if (row.received != 0) {
        text += "(^B4=" + MsfHex(row.received) + ")";
    }
    if (row.date != 0) {
        text += "(^86=" + MsfHex(row.date) + ")";
    }
    return text + "]";
}

// A folder summary (.msf) laid out as Thunderbird 153 writes one: its column dictionary, the message
// table and the folder-information table.
inline std::string MsfText(const std::vector<MsfRow>& rows) {
    std::string text = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"
                       "< <(a=c)> // (f=iso-8859-1)\n"
                       "  (80=ns:msg:db:row:scope:msgs:all)(81=subject)(82=sender)(83=message-id)\n"
                       "  (85=recipients)(86=date)(88=flags)(8C=ccList)(96=ns:msg:db:table:kind:msgs)\n"
                       "  (9F=ns:msg:db:row:scope:dbfolderinfo:all)(A0=ns:msg:db:table:kind:dbfolderinfo)\n"
                       "  (A1=numMsgs)(B4=dateReceived)>\n"
                       "{1:^80 {(k^96:c)(s=9)} \n";
    for (const MsfRow& row : rows) {
        text += "  " + MsfRowText(row) + "\n";
    }
    text += "}\n<(80=" + MsfHex(rows.size()) + ")>\n{1:^9F {(k^A0:c)(s=9u)} \n  [1(^A1^80)]}\n";
    return text;
}

// A commit group as Thunderbird appends one to a summary it changes in place: `body` (rows, tables)
// between the group's start and its commit.
inline std::string MsfGroup(std::uint32_t id, std::string_view body) {
    return "@$${" + MsfHex(id) + "{@\n" + std::string(body) + "\n@$$}" + MsfHex(id) + "}@\n";
}

// One folder of panacea.dat: the path of its summary and its folder flags.
struct PanaceaFolder {
    std::string key;
    std::uint32_t flags;
};

// panacea.dat laid out as a Thunderbird before 115 writes it: the column dictionary, the summaries'
// paths as atoms of their own dictionary, and a row per folder in the folder table with its flags in
// hexadecimal among the other counts it keeps.
inline std::string PanaceaDatText(const std::vector<PanaceaFolder>& folders) {
    std::string text = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"
                       "< <(a=c)> // (f=iso-8859-1)\n"
                       "  (B8=MRMTime)(80=ns:msg:db:row:scope:folders:all)(81=ns:msg:db:table:kind:folders)\n"
                       "  (82=key)(83=flags)(84=totalMsgs)(85=totalUnreadMsgs)(86=pendingUnreadMsgs)\n"
                       "  (87=pendingMsgs)(88=expungedBytes)(89=folderSize)(8A=charset)>\n\n<";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        text += "(" + MsfHex(0x100 + i) + "=" + MorkEscaped(folders[i].key) + ")";
    }
    text += "(90=0)(91=UTF-8)>\n{1:^80 {(k^81:c)(s=9)} \n";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        text += "  [" + MsfHex(i + 1) + "(^82^" + MsfHex(0x100 + i) + ")(^83=" + MsfHex(folders[i].flags) +
                ")(^84=" + MsfHex(i) + ")(^85^90)(^86^90)(^87^90)(^88^90)(^89=" + MsfHex(1000 * i) +
                ")(^8A^91)(^B8=65a1b2c3)]\n";
    }
    return text + "}\n";
}

// prefs.js of one IMAP account without offline copies, its Sent folder on the server: a profile whose
// folders Thunderbird keeps only as summaries.
inline std::string ImapAccountPrefs() {
    return "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
           "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
           "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
           "user_pref(\"mail.account.account1.server\", \"server1\");\n"
           "user_pref(\"mail.identity.id1.fcc_folder\", \"imap://me@imap.example.org/Sent\");\n"
           "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]ImapMail/imap.example.org\");\n"
           "user_pref(\"mail.server.server1.hostname\", \"imap.example.org\");\n"
           "user_pref(\"mail.server.server1.type\", \"imap\");\n"
           "user_pref(\"mail.server.server1.userName\", \"me\");\n"
           "user_pref(\"mail.server.server1.offline_download\", false);\n";
}

} // namespace testsupport
