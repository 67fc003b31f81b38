#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes a Thunderbird profile whose IMAP Sent folder has only a summary (.msf) of N messages, laid out
as Thunderbird 153 writes one: the column dictionary, a dictionary of values per message (a sender or
recipient met before is referred to by its first id, as Thunderbird shares them), the message row with
its dozen cells, a thread table and thread row per message, and the folder-information table. With
--one-dictionary every value is defined in one dictionary ahead of all rows instead, as a summary is
laid out after Thunderbird has rewritten it whole (a compacted folder): a row's values then lie far
behind it in the file.

    make_msf.py PROFILE_DIR COUNT [SEED] [--one-dictionary]
"""
import random
import sys

COLUMNS = """< <(a=c)> // (f=iso-8859-1)
  (80=ns:msg:db:row:scope:msgs:all)(81=subject)(82=sender)(83=message-id)
  (84=references)(85=recipients)(86=date)(87=size)(88=flags)(89=priority)
  (8A=label)(8B=numLines)(8C=ccList)(8D=bccList)(8E=msgThreadId)
  (8F=threadId)(90=threadFlags)(91=threadNewestMsgDate)(92=children)
  (93=unreadChildren)(94=threadSubject)(95=msgCharSet)
  (96=ns:msg:db:table:kind:msgs)(97=ns:msg:db:table:kind:thread)
  (98=ns:msg:db:table:kind:allthreads)
  (99=ns:msg:db:row:scope:threads:all)(9A=threadParent)(9B=threadRoot)
  (9F=ns:msg:db:row:scope:dbfolderinfo:all)
  (A0=ns:msg:db:table:kind:dbfolderinfo)(A1=numMsgs)(B4=dateReceived)(B5=ProtoThreadFlags)>
"""
PREFS = """user_pref("mail.accountmanager.accounts", "account1");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.identity.id1.fcc_folder", "imap://me@imap.example.org/Sent");
user_pref("mail.server.server1.directory-rel", "[ProfD]ImapMail/imap.example.org");
user_pref("mail.server.server1.hostname", "imap.example.org");
user_pref("mail.server.server1.type", "imap");
user_pref("mail.server.server1.userName", "me");
"""


def escape(text):
    out = []
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in ")\\$":
            out.append("\\" + c)
        elif byte < 0x20 or byte >= 0x7F:
            out.append("$%02X" % byte)
        else:
            out.append(c)
    return "".join(out)


def main():
    import os
    args = [a for a in sys.argv[1:] if a != "--one-dictionary"]
    one_dictionary = len(args) < len(sys.argv) - 1
    profile, count = args[0], int(args[1])
    rng = random.Random(int(args[2]) if len(args) > 2 else 1)
    folder = os.path.join(profile, "ImapMail", "imap.example.org")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(profile, "prefs.js"), "w") as f:
        f.write(PREFS)
    people = ["=?UTF-8?Q?J=C3=B6rg_F=C3=A4hr_%d?= <joerg%d@faehr.example>" % (i, i) if i % 5 == 0 else
              "\"Person %d, Example\" <p%d@mail%d.example>" % (i, i, i % 97) for i in range(20000)]
    shared = {}
    next_atom = [0x100]

    def atom(value, out):
        """The id of a value, defined in `out` the first time it is met."""
        if value in shared:
            return shared[value]
        key = "%X" % next_atom[0]
        next_atom[0] += 1
        shared[value] = key
        out.append("(%s=%s)" % (key, escape(value)))
        return key

    with open(os.path.join(folder, "Sent.msf"), "w", encoding="ascii") as f:
        f.write('// <!-- <mdb:mork:z v="1.4"/> -->\n' + COLUMNS)
        f.write("<(80=Me <me@home.example>)(81=0)(82=1)>\n{1:^80 {(k^96:c)(s=9)} }\n")
        # With one dictionary, the values and the rows are gathered and written after the loop.
        values, rows = [], []
        write_values = values.append if one_dictionary else lambda text: f.write("<" + text + ">\n")
        write_rows = rows.append if one_dictionary else f.write
        for key in range(1, count + 1):
            to = ", ".join(people[int(rng.paretovariate(1.2)) % len(people)] for _ in range(rng.randint(1, 3)))
            cc = people[rng.randrange(len(people))] if rng.random() < 0.3 else ""
            date = 1300000000 + rng.randrange(400000000)
            defs = []
            to_id = atom(to, defs)
            cc_id = atom(cc, defs) if cc else None
            subject = "%X" % next_atom[0]
            next_atom[0] += 1
            defs.append("(%s=message %d about things)" % (subject, key))
            msgid = "%X" % next_atom[0]
            next_atom[0] += 1
            defs.append("(%s=%x.%d@home.example)" % (msgid, date, key))
            write_values("".join(defs))
            cells = "(^88=1)(^82^80)(^85^%s)%s(^81^%s)(^83^%s)(^84=)(^B4=%x)(^86=%x)(^89=1)(^87=%x)(^9A^81)(^8E=%x)(^B5=0)" % (
                to_id, "(^8C^%s)" % cc_id if cc_id else "", subject, msgid, date, date, rng.randrange(2000, 90000),
                key)
            write_rows("{1:^80 [%x%s]}\n" % (key, cells))
            # Thread tables share the message scope; the first message's thread takes another id, as
            # Thunderbird's does, so that it is not the message table.
            thread = 0xFFFFFFFE if key == 1 else key
            write_rows("[%x:m(^9B=%x)(^8F=%x)(^91=%x)(^90=0)(^92=1)]\n{%x:^80 {(k^97:c)(s=9)%x:m } %x }\n" %
                       (key, key, thread, date, thread, key, key))
        if one_dictionary:
            f.write("<" + "\n".join(values) + ">\n")
            f.write("".join(rows))
        f.write("<(83=Sent)(84=%x)>\n{1:^9F {(k^A0:c)(s=9u)} [1(^A1^84)]}\n" % count)
    # An Inbox without messages, so the profile is a store.
    with open(os.path.join(folder, "INBOX.msf"), "w") as f:
        f.write('// <!-- <mdb:mork:z v="1.4"/> -->\n' + COLUMNS + "{1:^80 {(k^96:c)(s=9)} }\n")


if __name__ == "__main__":
    main()
