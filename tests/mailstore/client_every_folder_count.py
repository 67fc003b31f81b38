#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report --folders all on mail clients' own stores against an independent count.

A table of stores per client, each with archive, project and nested folders, Drafts, Trash and Junk
under the client's usual names and under odd names only its settings give the role, copies of one
message in two folders, messages without a Message-ID and the user's identities in the client's own
settings:

  - Evolution: an account's folders.db (one table per folder, Evolution's hash of the Message-ID in its
    "part" column) and its key files in ~/.config/evolution/sources;
  - Geary: geary.db made from the schema migrations Debian's geary package ships, with geary.ini;
  - KMail: its local folders (a Maildir, subfolders in .NAME.directory) and ~/.config/emailidentities.

The expected figures are counted here from the table and the same files (sqlite3 and Python's email
package): every folder the table marks counted, Sent first, then the Inbox, then the others by name,
each message once by its id (one without an id always), sent when its From is one of the identities or
a From address of the Sent folder. quillet-report --folders all must give the same totals, senders,
identities and years, and the default run still reads the Inbox and Sent folder only.

    client_every_folder_count.py QUILLET_REPORT [SEED]
"""
import email.utils
import hashlib
import os
import random
import sqlite3
import struct
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the shared module in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_count import PEOPLE, Comparison, Tally, message_text, private_env  # noqa: E402

GEARY_SQL = "/usr/share/geary/sql"


class Mail:
    """One message: what the counts read of it."""

    def __init__(self, rng, index, own, prefix):
        self.sender = ("Me", rng.choice(own)) if own else rng.choice(PEOPLE)
        self.to = rng.choice(PEOPLE) if own else ("Me", "me@home.example")
        self.when = 1704067200 + rng.randint(0, 2 * 365 * 86400)
        self.mid = "%s.%d@test.example" % (prefix, index) if rng.random() > 0.1 else None

    def header(self):
        return message_text(self.sender, self.to, self.when, "mail", self.mid, newline="\r\n")


def fill(rng, layout, count, prefix, own_addresses):
    """Files `count` messages into the layout's folders: {folder: [Mail]}. The Sent folder holds the
    user's mail only; some mail of the user's lies elsewhere, and some messages lie in two folders."""
    folders = {f: [] for f, _, _ in layout}
    sent = next(f for f, _, s in layout if s)
    inbox = layout[0][0]
    others = [f for f, _, s in layout if not s]
    for index in range(count):
        own = rng.random() < 0.35
        mail = Mail(rng, index, own_addresses if own else None, prefix)
        if own and rng.random() < 0.7:
            home = sent
        elif not own and rng.random() < 0.4:
            home = inbox
        else:
            home = rng.choice(others)
        folders[home].append(mail)
        if rng.random() < 0.15:
            folders[rng.choice(others)].append(mail)
    return folders


def independent_count(layout, folders, identities, every):
    """The figures a count of the layout gives: `every` folder marked counted, or the Inbox and Sent."""
    tally = Tally(every)
    sent = next(f for f, _, s in layout if s)
    inbox = layout[0][0]
    tally.own_addresses(identities)
    tally.own_addresses(m.sender[1] for m in folders[sent])
    chosen = [(f, s) for f, counted, s in layout if counted and (every or s or f == inbox)]
    chosen.sort(key=lambda fs: (not fs[1], fs[0] != inbox, fs[0]))
    for folder, is_sent in chosen:
        for mail in folders[folder]:
            tally.add(mail.sender[1], mail.mid, mail.when, is_sent)
    return tally.figures


# ---- Evolution ---------------------------------------------------------------------------------------

# (folder's full name, counted, is the Sent folder). "Bin Of Mine" and "Filtered/Spamtonne" are the
# account's real Trash and Junk folders, "Meine Ablage" its identity's Drafts folder: only the settings
# say so.
EVOLUTION = [("INBOX", True, False), ("Sent", True, True), ("Archive", True, False), ("Archive/2023", True, False),
             ("Archive/2023/Q4", True, False), ("Projects/Quillet", True, False), ("Bin Of Mine", False, False),
             ("Bin Of Mine/Old", False, False), ("Filtered", True, False), ("Filtered/Spamtonne", False, False),
             ("Meine Ablage", False, False), ("Trash", False, False), ("Junk", False, False),
             ("INBOX/Entwürfe", False, False), ("Papierkorb/alt", False, False), ("Templates", False, False)]
EVOLUTION_OWN = ["me@home.example", "Me.Work@Office.example"]


def camel_part(mid):
    """The "part" column Evolution writes: the halves of the MD5 of the Message-ID, then no references."""
    if not mid:
        return "0 0 0"
    hi, lo = struct.unpack("<II", hashlib.md5(mid.encode()).digest()[:8])
    return "%d %d 0" % (hi, lo)


def write_evolution(home, folders):
    sources = os.path.join(home, ".config", "evolution", "sources")
    os.makedirs(sources)
    with open(os.path.join(sources, "acc.source"), "w") as f:
        f.write("[Data Source]\nDisplayName=Work\nEnabled=true\nParent=\n\n[Mail Account]\nBackendName=imapx\n"
                "IdentityUid=acc-id\n\n[Imapx Backend]\nUseRealTrashPath=true\nRealTrashPath=Bin Of Mine\n"
                "UseRealJunkPath=true\nRealJunkPath=Filtered/Spamtonne\n")
    with open(os.path.join(sources, "acc-id.source"), "w") as f:
        f.write("[Data Source]\nDisplayName=me\nEnabled=true\nParent=acc\n\n[Mail Identity]\nAddress=%s\n"
                "Aliases=Me Work <%s>\nName=Me\n\n[Mail Composition]\nDraftsFolder=folder://acc/Meine%%20Ablage\n\n"
                "[Mail Submission]\nSentFolder=folder://acc/Sent\nUseSentFolder=true\n" % tuple(EVOLUTION_OWN))
    path = os.path.join(home, ".cache", "evolution", "mail", "acc")
    os.makedirs(path)
    db = sqlite3.connect(os.path.join(path, "folders.db"))
    db.execute("CREATE TABLE folders ( folder_name TEXT PRIMARY KEY, version REAL, flags INTEGER, nextuid INTEGER, "
               "time NUMERIC, saved_count INTEGER, unread_count INTEGER, deleted_count INTEGER, junk_count INTEGER, "
               "visible_count INTEGER, jnd_count INTEGER, bdata TEXT )")
    for name, mails in folders.items():
        db.execute("INSERT INTO folders VALUES (?, 14.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '')", (name,))
        table = '"%s"' % name.replace('"', '""')
        db.execute("CREATE TABLE %s ( uid TEXT PRIMARY KEY , flags INTEGER , msg_type INTEGER , read INTEGER , "
                   "deleted INTEGER , replied INTEGER , important INTEGER , junk INTEGER , attachment INTEGER , "
                   "dirty INTEGER , size INTEGER , dsent NUMERIC , dreceived NUMERIC , subject TEXT , mail_from "
                   "TEXT , mail_to TEXT , mail_cc TEXT , mlist TEXT , followup_flag TEXT , followup_completed_on "
                   "TEXT , followup_due_by TEXT , part TEXT , labels TEXT , usertags TEXT , cinfo TEXT , bdata "
                   "TEXT, userheaders TEXT, preview TEXT, created TEXT, modified TEXT)" % table)
        for uid, mail in enumerate(mails, 1):
            # Evolution keeps From and To decoded; a message of the Sent folder has no received date.
            db.execute("INSERT INTO %s (uid, flags, deleted, dsent, dreceived, subject, mail_from, mail_to, mail_cc, "
                       "part) VALUES (?, 16, 0, ?, ?, 'mail', ?, ?, '', ?)" % table,
                       (str(uid), mail.when, 0 if name == "Sent" else mail.when, email.utils.formataddr(mail.sender),
                        email.utils.formataddr(mail.to), camel_part(mail.mid)))
        # A message Evolution marked deleted is counted nowhere.
        db.execute("INSERT INTO %s (uid, flags, deleted, dsent, dreceived, mail_from, part) VALUES "
                   "('gone', 16, 1, 1704067200, 1704067200, 'gone@x.example', '1 2 0')" % table)
    db.commit()
    db.close()
    return ["--store", "evolution:Work"]


# ---- Geary -------------------------------------------------------------------------------------------

# "Tonne" is the server's \Trash only; "Meine Ablage" and "Filtered/Spamtonne" are the account's Drafts
# and Junk folders only in geary.ini.
GEARY = [("INBOX", True, False), ("Sent Mail", True, True), ("Archive", True, False), ("Archive/2023", True, False),
         ("Archive/2023/Q4", True, False), ("Projects/Quillet", True, False), ("Tonne", False, False),
         ("Tonne/Alt", False, False), ("Meine Ablage", False, False), ("Filtered", True, False),
         ("Filtered/Spamtonne", False, False), ("Entwürfe", False, False), ("[Gmail]/Spam", False, False),
         ("Papierkorb/alt", False, False), ("Outbox", False, False)]
GEARY_MARKS = {"Sent Mail": "\\HasNoChildren \\Sent", "Tonne": "\\HasChildren \\Trash", "Archive": "\\Archive"}
GEARY_OWN = ["me@home.example", "Me.Work@Office.example"]


def write_geary(home, folders):
    account = os.path.join(home, ".local", "share", "geary", "account_01")
    os.makedirs(account)
    db = sqlite3.connect(os.path.join(account, "geary.db"))
    version = 1
    while os.path.isfile(os.path.join(GEARY_SQL, "version-%03d.sql" % version)):
        with open(os.path.join(GEARY_SQL, "version-%03d.sql" % version), encoding="utf-8") as f:
            # Geary's own full-text tokenizer is not in plain SQLite; that table is never read.
            db.executescript(f.read().replace('tokenize="geary_tokeniser"', 'tokenize="unicode61"'))
        db.execute("PRAGMA user_version = %d" % version)
        version += 1
    ids = {}
    for path in sorted(folders, key=lambda p: p.count("/")):
        parent, _, name = path.rpartition("/")
        if parent and parent not in ids:
            ids[parent] = db.execute("INSERT INTO FolderTable (name, parent_id, attributes) VALUES (?, ?, '')",
                                     (parent.rpartition("/")[2], ids.get(parent.rpartition("/")[0]))).lastrowid
        ids[path] = db.execute("INSERT INTO FolderTable (name, parent_id, attributes) VALUES (?, ?, ?)",
                               (name, ids.get(parent), GEARY_MARKS.get(path, ""))).lastrowid
    # Geary keeps a message once, placed in every folder that holds it.
    rows = {}
    for path, mails in folders.items():
        for uid, mail in enumerate(mails, 1):
            if id(mail) not in rows:
                rows[id(mail)] = db.execute(
                    "INSERT INTO MessageTable (fields, date_field, date_time_t, from_field, to_field, subject, "
                    "header) VALUES (695, 'x', ?, ?, ?, 'mail', ?)",
                    (mail.when, email.utils.formataddr(mail.sender, charset="utf-8"),
                     email.utils.formataddr(mail.to, charset="utf-8"), mail.header())).lastrowid
            db.execute("INSERT INTO MessageLocationTable (message_id, folder_id, ordering, remove_marker) VALUES "
                       "(?, ?, ?, 0)", (rows[id(mail)], ids[path], uid))
    db.commit()
    db.close()
    config = os.path.join(home, ".config", "geary", "account_01")
    os.makedirs(config)
    with open(os.path.join(config, "geary.ini"), "w", encoding="utf-8") as f:
        f.write("[Metadata]\nversion=1\n\n[Account]\nsender_mailboxes=Me <%s>;Me Work <%s>;\n\n[Folders]\n"
                "drafts_folder=Meine Ablage;\njunk_folder=Filtered;Spamtonne;\nsent_folder=Sent Mail;\n"
                % tuple(GEARY_OWN))
    return ["--store", "geary:" + account]


# ---- KMail -------------------------------------------------------------------------------------------

# KMail's own folders are inbox, sent-mail, outbox, drafts, trash and templates; subfolders of A lie in
# .A.directory.
KMAIL = [("inbox", True, False), ("sent-mail", True, True), ("Archive", True, False), ("Archive/2023", True, False),
         ("Archive/2023/Q4", True, False), ("inbox/Projects", True, False), ("Lists", True, False),
         ("Lists/Spam", False, False), ("outbox", False, False), ("drafts", False, False), ("trash", False, False),
         ("trash/old", False, False), ("templates", False, False), ("Papierkorb", False, False)]
KMAIL_OWN = ["me@home.example", "Me.Work@Office.example"]


def write_kmail(home, folders):
    root = os.path.join(home, ".local", "share", "local-mail")
    serial = 0
    for path, mails in folders.items():
        parts = path.split("/")
        folder = os.path.join(root, *["." + p + ".directory" for p in parts[:-1]], parts[-1])
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        for mail in mails:
            serial += 1
            sub = "new" if serial % 5 == 0 else "cur"
            name = "%d.R%d.host" % (1700000000 + serial, serial) + (":2,S" if sub == "cur" else "")
            with open(os.path.join(folder, sub, name), "w", encoding="utf-8") as f:
                f.write(mail.header() + "Body\r\n")
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "emailidentities"), "w", encoding="utf-8") as f:
        f.write("[General]\nDefault Identity=1\n\n[Identity #0]\nEmail Address=%s\nEmail Aliases=\nName=Me\n\n"
                "[Identity #1]\nEmail Address=nobody@x.example\nEmail Aliases=Me Work <%s>\n" % tuple(KMAIL_OWN))
    return []  # found by the discovery, as KMail's local folders


def main():
    report = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20270104
    rng = random.Random(seed)
    comparison = Comparison(report, seed)
    compare = comparison.compare

    def run(home, args):
        return comparison.run(home, args, private_env(home))

    kinds = [("Evolution", EVOLUTION, EVOLUTION_OWN, write_evolution, "e")]
    kinds.append(("KMail", KMAIL, KMAIL_OWN, write_kmail, "k"))
    if os.path.isfile(os.path.join(GEARY_SQL, "version-001.sql")):
        kinds.append(("Geary", GEARY, GEARY_OWN, write_geary, "g"))
    else:
        print("Geary's schema migrations are not installed (Debian package geary): its stores are not tried")
    for name, layout, own, write, prefix in kinds:
        with tempfile.TemporaryDirectory() as home:
            folders = fill(rng, layout, 400, prefix, own)
            args = write(home, folders)
            compare(name + " --folders all", run(home, args + ["--folders", "all"]),
                    independent_count(layout, folders, own, True))
            compare(name + " default", run(home, args), independent_count(layout, folders, own, False))

    return comparison.finish("every folder of the clients' stores: every figure equal")


if __name__ == "__main__":
    sys.exit(main())
