#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report --folders all on Thunderbird profiles against an independent count.

A table of profiles laid out as Thunderbird writes them: Local Folders of mbox files that a POP3
account delivers into (the Global Inbox), an IMAP account whose folders are only summaries (.msf), and
Local Folders kept as maildir folders, and Local Folders of mbox files last opened by a Thunderbird
before 115, whose folder cache is panacea.dat (Mork) keyed through a link to the profile, without
folderCache.json. Each has archives nested in ".sbd" directories, folders that only Thunderbird's
folder flags mark as Trash, Junk, Drafts, Templates or Outbox (kept in folderCache.json or
panacea.dat, or in the summary's folder-info row alone), a user folder whose name sounds like Junk
but whose flags say it is mail, folders known by their name alone, a virtual folder (a saved search)
whose summary holds rows, copies of one message in several folders, messages without a
Message-ID and mail from every identity of the profile outside the Sent folder. Python's email
package counts the messages the test wrote into the folders that are mail (each once by Message-ID,
one without an id always, sent when its From is an identity's address or a From address of the Sent
folder); quillet-report --folders all must give the same totals, senders, addresses and years, from
the files and again from its summary cache, and name the same folders; the default run must still
read the Inbox and the Sent folder only. The first profile also keeps a stale panacea.dat whose
flags say the opposite of folderCache.json's, which must win.

    thunderbird_every_folder_count.py QUILLET_REPORT [SEED]
"""
import email
import email.policy
import email.utils
import json
import os
import random
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the shared module in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_count import PEOPLE, Comparison, Tally, message_text, sender_of  # noqa: E402

IDENTITIES = ["me@home.example", "Me.Work@Office.example", "alt@other.example"]

INBOX, SENT, ARCHIVE, TRASH, JUNK, DRAFTS, QUEUE, TEMPLATES, VIRTUAL, NOSELECT, MAIL = (
    0x1004, 0x204, 0x4004, 0x104, 0x40000004, 0x404, 0x804, 0x400004, 0x24, 0x1000000, 0x4)

# Each folder: (path with "/" between levels, how its messages are kept, its flags, where Thunderbird
# keeps them ("cache": folderCache.json, "dat": panacea.dat, "msf": the summary's folder-info row, None:
# nowhere), counted). "mbox" and "maildir" folders have a summary beside them only where their flags
# are kept in it; a "search" is a virtual folder that virtualFolders.dat does not name.
LOCAL_MBOX = [
    ("Inbox", "mbox", INBOX, "cache", True),
    ("Sent", "mbox", SENT, "cache", True),
    ("Archives", "mbox", ARCHIVE, "cache", True),
    ("Archives/2024", "mbox", MAIL, "cache", True),
    ("Archives/2024/Q1", "mbox", None, None, True),
    ("Bin of Old Stuff", "mbox", TRASH, "cache", False),
    ("Bin of Old Stuff/Kept", "mbox", MAIL, "cache", False),
    ("Unwanted", "mbox", JUNK, "msf", False),
    ("Spam Research", "mbox", MAIL, "cache", True),
    ("Trash", "mbox", None, None, False),
    ("Notes", "mbox", None, None, True),
    ("Work in progress", "mbox", DRAFTS, "cache", False),
    ("Stock replies", "mbox", TEMPLATES, "msf", False),
    ("Unsent Messages", "mbox", QUEUE, "cache", False),
    ("Unread", "virtual", VIRTUAL, "cache", False),
    ("Saved search", "virtual", None, None, False),
]
IMAP_SUMMARIES = [
    ("INBOX", "summary", INBOX | 0x2000, "cache", True),
    ("Sent", "summary", SENT | 0x2000, "cache", True),
    ("Archives", "summary", ARCHIVE, "cache", True),
    ("Archives/2024", "summary", MAIL, "msf", True),
    ("Corbeille", "summary", TRASH, "msf", False),
    ("[Gmail]", "summary", NOSELECT | MAIL, "cache", False),
    ("[Gmail]/All Mail", "summary", MAIL, "cache", True),
    ("[Gmail]/Spam", "summary", JUNK, "cache", False),
    ("Projects/Quillet", "summary", MAIL, "msf", True),
    ("Drafts", "summary", None, None, False),
    ("Today", "virtual", VIRTUAL, "msf", False),
]
LOCAL_MAILDIR = [
    ("Inbox", "maildir", INBOX, "cache", True),
    ("Sent", "maildir", SENT, "cache", True),
    ("Archives/2024", "maildir", MAIL, "cache", True),
    ("Papelera de reciclaje", "maildir", TRASH, "msf", False),
    ("Junk mail", "maildir", JUNK, "cache", False),
    ("Drafts", "maildir", None, None, False),
    ("Projects", "maildir", None, None, True),
    ("Projects/Quillet", "maildir", MAIL, "cache", True),
]
LEGACY_MBOX = [
    ("Inbox", "mbox", INBOX, "dat", True),
    ("Sent", "mbox", SENT, "dat", True),
    ("Archives", "mbox", ARCHIVE, "dat", True),
    ("Archives/2023", "mbox", MAIL, "dat", True),
    ("Poubelle", "mbox", TRASH, "dat", False),
    ("Poubelle/Gardé", "mbox", MAIL, "dat", False),
    ("Courrier indésirable", "mbox", JUNK, "dat", False),
    ("Junk", "mbox", MAIL, "dat", True),
    ("Brouillons en cours", "mbox", DRAFTS, "msf", False),
    ("Drafts", "mbox", None, None, False),
    ("Notes", "mbox", None, None, True),
    ("Recherche enregistrée", "search", VIRTUAL, "dat", False),
]

LOCAL_PREFS = {
    # A POP3 account deferred to Local Folders with two identities, and an IMAP account with a third.
    "mail.accountmanager.accounts": "account1,account2,account3",
    "mail.accountmanager.defaultaccount": "account1",
    "mail.accountmanager.localfoldersserver": "server2",
    "mail.account.account1.identities": "id1,id2",
    "mail.account.account1.server": "server1",
    "mail.account.account2.server": "server2",
    "mail.account.account3.identities": "id3",
    "mail.account.account3.server": "server3",
    "mail.identity.id1.useremail": IDENTITIES[0],
    "mail.identity.id1.fcc_folder": "mailbox://nobody@Local%20Folders/Sent",
    "mail.identity.id2.useremail": IDENTITIES[1],
    "mail.identity.id3.useremail": IDENTITIES[2],
    "mail.server.server1.type": "pop3",
    "mail.server.server1.hostname": "pop.example.org",
    "mail.server.server1.userName": "me",
    "mail.server.server1.directory-rel": "[ProfD]Mail/pop.example.org",
    "mail.server.server1.deferred_to_account": "account2",
    "mail.server.server2.type": "none",
    "mail.server.server2.hostname": "Local Folders",
    "mail.server.server2.userName": "nobody",
    "mail.server.server2.directory-rel": "[ProfD]Mail/Local Folders",
    "mail.server.server3.type": "imap",
    "mail.server.server3.hostname": "imap.other.example",
    "mail.server.server3.userName": "alt",
    "mail.server.server3.directory-rel": "[ProfD]ImapMail/imap.other.example",
}
IMAP_PREFS = {
    "mail.accountmanager.accounts": "account1",
    "mail.accountmanager.defaultaccount": "account1",
    "mail.account.account1.identities": "id1,id2",
    "mail.account.account1.server": "server1",
    "mail.identity.id1.useremail": IDENTITIES[0],
    "mail.identity.id1.fcc_folder": "imap://me@imap.example.org/Sent",
    "mail.identity.id2.useremail": IDENTITIES[2],
    "mail.server.server1.type": "imap",
    "mail.server.server1.hostname": "imap.example.org",
    "mail.server.server1.userName": "me",
    "mail.server.server1.directory-rel": "[ProfD]ImapMail/imap.example.org",
}

# (name, folders, prefs, server folder, the virtual folders' URI prefix, identities, panacea.dat:
# None, "stale" (beside folderCache.json, every flag the opposite) or "linked" (keyed through a link))
PROFILES = [
    ("Local Folders of mbox files (Global Inbox)", LOCAL_MBOX, LOCAL_PREFS, "Mail/Local Folders",
     "mailbox://nobody@Local%20Folders/", IDENTITIES, "stale"),
    ("an IMAP account of summaries", IMAP_SUMMARIES, IMAP_PREFS, "ImapMail/imap.example.org",
     "imap://me@imap.example.org/", [IDENTITIES[0], IDENTITIES[2]], None),
    ("Local Folders of maildir folders", LOCAL_MAILDIR,
     dict(LOCAL_PREFS, **{"mail.server.server2.storeContractID": "@mozilla.org/msgstore/maildirstore;1"}),
     "Mail/Local Folders", "mailbox://nobody@Local%20Folders/", IDENTITIES, None),
    ("Local Folders of mbox files, panacea.dat", LEGACY_MBOX, LOCAL_PREFS, "Mail/Local Folders",
     "mailbox://nobody@Local%20Folders/", IDENTITIES, "linked"),
]


def disk_path(server, folder):
    parts = folder.split("/")
    return os.path.join(server, *[p + ".sbd" for p in parts[:-1]], parts[-1])


def make_message(rng, index, own, prefix):
    sender = ("Me", own) if own else rng.choice(PEOPLE)
    to = rng.choice(PEOPLE) if own else ("Me", IDENTITIES[0])
    when = 1704067200 + rng.randint(0, 2 * 365 * 86400)
    mid = "%s.%d@test.example" % (prefix, index) if rng.random() > 0.1 else None
    data = message_text(sender, to, when, "mail %d" % index, mid, "Body %d" % index, "\r\n").encode("utf-8")
    return {"data": data, "from": email.utils.formataddr(sender, charset="utf-8"),
            "to": email.utils.formataddr(to, charset="utf-8"), "date": when, "mid": mid}


def mork_escape(text):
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


def msf_text(messages, flags):
    """A summary as Thunderbird lays one out: the columns, the message table, the folder-information table."""
    text = ("// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> // (f=iso-8859-1)\n"
            "  (80=ns:msg:db:row:scope:msgs:all)(81=subject)(82=sender)(83=message-id)\n"
            "  (85=recipients)(86=date)(88=flags)(96=ns:msg:db:table:kind:msgs)\n"
            "  (9F=ns:msg:db:row:scope:dbfolderinfo:all)(A0=ns:msg:db:table:kind:dbfolderinfo)\n"
            "  (A1=numMsgs)(A7=mailboxName)>\n{1:^80 {(k^96:c)(s=9)} \n")
    for key, m in enumerate(messages, 1):
        text += "  [%x(^88=1)(^82=%s)(^85=%s)(^81=s)(^86=%x)%s]\n" % (
            key, mork_escape(m["from"]), mork_escape(m["to"]), m["date"],
            "(^83=%s)" % mork_escape(m["mid"]) if m["mid"] else "")
    text += "}\n{1:^9F {(k^A0:c)(s=9u)} \n  [1(^A1=%x)%s]}\n" % (
        len(messages), "(^88=%x)" % flags if flags is not None else "")
    return text


def panacea_text(rows):
    """panacea.dat as a Thunderbird before 115 writes it: the columns, the summaries' paths as atoms,
    a row per folder in the folder table with its flags and counts in hexadecimal."""
    text = ("// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> // (f=iso-8859-1)\n"
            "  (80=ns:msg:db:row:scope:folders:all)(81=ns:msg:db:table:kind:folders)\n"
            "  (82=key)(83=flags)(84=totalMsgs)(85=totalUnreadMsgs)(86=charset)(87=MRUTime)>\n\n<")
    text += "".join("(%X=%s)" % (0x80 + n, mork_escape(key)) for n, (key, _, _) in enumerate(rows))
    text += ">\n{1:^80 {(k^81:c)(s=9)} \n"
    for n, (key, flags, total) in enumerate(rows):
        text += "  [%X(^82^%X)(^83=%x)(^84=%x)(^85=0)(^86=UTF-8)(^87=65a1b2c3)]\n" % (n + 1, 0x80 + n, flags, total)
    return text + "}\n"


def write_profile(profile, prefs, server_rel, layout, contents, uri_prefix, panacea):
    os.makedirs(profile)
    with open(os.path.join(profile, "prefs.js"), "w", encoding="utf-8") as f:
        for name, value in prefs.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    server = os.path.join(profile, *server_rel.split("/"))
    os.makedirs(server)
    # Thunderbird's own files beside the folders are no folders.
    with open(os.path.join(server, "msgFilterRules.dat"), "w") as f:
        f.write("version=\"9\"\nlogging=\"no\"\n")
    with open(os.path.join(server, "popstate.dat"), "w") as f:
        f.write("# POP3 State File\n")
    cache = {}
    dat = []
    # The paths Thunderbird opened the profile by: through a link to it, for the linked panacea.dat.
    keyed = server
    if panacea == "linked":
        os.symlink(profile, profile + "-link")
        keyed = os.path.join(profile + "-link", *server_rel.split("/"))
    virtual = []
    for folder, how, flags, where, counted in layout:
        path = disk_path(server, folder)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        messages = contents[folder]
        if how == "mbox":
            with open(path, "wb") as f:
                for m in messages:
                    f.write(b"From - Mon Jan  4 10:00:00 2027\r\nX-Mozilla-Status: 0001\r\n"
                            b"X-Mozilla-Status2: 00000000\r\n" + m["data"] + b"\r\n")
                # A message Thunderbird moved away: marked expunged until the folder is compacted.
                f.write(b"From - Mon Jan  4 10:00:00 2027\r\nX-Mozilla-Status: 0009\r\n"
                        b"From: gone@away.example\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                        b"Message-ID: <gone.%d@test.example>\r\n\r\nMoved.\r\n\r\n" % len(cache))
        elif how == "maildir":
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(path, sub), exist_ok=True)
            for n, m in enumerate(messages):
                with open(os.path.join(path, "cur", "%d.M%dP1.tb:2,S" % (1700000000 + n, n)), "wb") as f:
                    f.write(m["data"])
        if how in ("summary", "virtual", "search") or where == "msf":
            with open(path + ".msf", "w", encoding="ascii") as f:
                f.write(msf_text(messages if how in ("summary", "virtual", "search") else [],
                                 flags if where == "msf" else None))
        if where == "cache":
            cache[path + ".msf"] = {"flags": flags, "totalMsgs": len(messages), "folderName": folder.split("/")[-1]}
            if panacea == "stale":
                dat.append((path + ".msf", TRASH if counted else MAIL, len(messages)))
        if where == "dat":
            dat.append((disk_path(keyed, folder) + ".msf", flags, len(messages)))
        if how == "virtual":
            virtual.append("version=1\n" if not virtual else "")
            virtual.append("uri=%s%s\nscope=%sInbox\nterms=ALL\nsearchOnline=false\n" % (
                uri_prefix, "/".join(p.replace(" ", "%20") for p in folder.split("/")), uri_prefix))
    if cache:
        with open(os.path.join(profile, "folderCache.json"), "w", encoding="utf-8") as f:
            json.dump(cache, f)
    if dat:
        with open(os.path.join(profile, "panacea.dat"), "w", encoding="ascii") as f:
            f.write(panacea_text(dat))
    if virtual:
        with open(os.path.join(profile, "virtualFolders.dat"), "w", encoding="utf-8") as f:
            f.write("".join(virtual))


def fill(layout, rng, count, prefix, identities):
    """The messages of each folder; the Sent folder holds the user's mail from the first identity only
    (the others are known by the profile's settings alone), copies lie in several."""
    contents = {folder: [] for folder, *_ in layout}
    names = [f for f, *_ in layout]
    inbox, sent = names[0], names[1]
    others = [f for f in names if f not in (inbox, sent)]
    for index in range(count):
        own = rng.random() < 0.35
        to_sent = own and rng.random() < 0.6
        message = make_message(rng, index, (identities[0] if to_sent else rng.choice(identities)) if own else None,
                               prefix)
        if to_sent:
            home = sent
        elif not own and rng.random() < 0.4:
            home = inbox
        else:
            home = rng.choice(others)
        copies = {home}
        if rng.random() < 0.2:
            copies.add(rng.choice(others))
        for folder in copies:
            contents[folder].append(message)
    return contents


def independent_count(layout, contents, identities, every):
    tally = Tally(every)
    inbox, sent = layout[0][0], layout[1][0]
    tally.own_addresses(identities)
    parsed = {f: [email.message_from_bytes(m["data"], policy=email.policy.default) for m in ms]
              for f, ms in contents.items()}
    tally.own_addresses(sender_of(message) for message in parsed[sent])
    for folder in [f for f, _, _, _, counted in layout if counted and (every or f in (inbox, sent))]:
        tally.add_messages(parsed[folder], folder == sent)
    return tally.figures


def main():
    report = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20270104
    rng = random.Random(seed)
    comparison = Comparison(report, seed)
    check, compare, run = comparison.check, comparison.compare, comparison.run

    with tempfile.TemporaryDirectory() as work:
        for number, (name, layout, prefs, server_rel, uri_prefix, identities, panacea) in enumerate(PROFILES):
            profile = os.path.join(work, "profile%d" % number)
            contents = fill(layout, rng, 300, "p%d" % number, identities)
            write_profile(profile, prefs, server_rel, layout, contents, uri_prefix, panacea)
            store = ["--store", "thunderbird:" + profile]
            want = independent_count(layout, contents, identities, True)
            compare(name + ", --folders all", run(work, store + ["--folders", "all"]), want)
            # The second run takes the rows of every folder from the summary cache.
            compare(name + ", --folders all from the cache", run(work, store + ["--folders", "all"]), want)
            compare(name + ", default", run(work, store), independent_count(layout, contents, identities, False))
            check(name + ", the folders named", comparison.folders_named(store + ["--folders", "all"]),
                  sorted(f for f, _, _, _, counted in layout[2:] if counted))

    return comparison.finish("Thunderbird profiles, every folder: every figure equal")


if __name__ == "__main__":
    sys.exit(main())
