#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report --folders all against an independent count.

Writes two Maildirs and a folder of mbox files (Dovecot's layout, subfolders in directories), one in the Maildir++ layout (.Sent, .Archive.2024, .Projects.Quillet.Notes and
Drafts, Trash, Junk, Spam, Outbox, Templates under English, German (modified UTF-7) and INBOX.-prefixed
names) and one as mbsync keeps a Gmail account (INBOX, [Gmail]/Sent Mail, [Gmail]/All Mail holding
every message of INBOX and Sent again, [Gmail]/Trash, [Gmail]/Spam, nested Archive/2024/Q1). Mail is
filed into every folder, copies of one message lie in several folders, some messages have no
Message-ID, and mail from the user's own addresses lies outside the Sent folder. Python's email
package counts the folders that are mail (each message once by Message-ID, one without an id always,
sent when its From is a From address of the Sent folder); quillet-report --folders all, the setting
line "folders = all" and two stores summed must give the same totals, senders, addresses and years;
the default run must still read only the Inbox and Sent folder.

    every_folder_count.py QUILLET_REPORT SCHEMA [SEED]
"""
import json
import os
import random
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the shared module in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_count import PEOPLE, Comparison, Tally, message_text, messages, sender_of  # noqa: E402

OWN = ["me@home.example", "Me.Work@Office.example"]

# (folder on disk, counted, is the Sent folder)
MAILDIRPP = [("", True, False), (".Sent", True, True), (".Archive", True, False), (".Archive.2024", True, False),
             (".Projects.Quillet.Notes", True, False), (".Drafts", False, False), (".Trash", False, False),
             (".Trash.Old", False, False), (".Junk", False, False), (".Spam", False, False),
             (".Outbox", False, False), (".Templates", False, False), (".Entw&APw-rfe", False, False),
             (".Papierkorb", False, False), (".INBOX.Trash", False, False), (".Deleted Items", False, False),
             (".Gel&APY-schte Elemente", False, False), (".Archiv", True, False)]
# A folder of mbox files as Dovecot keeps them: subfolders in a directory of the folder's name.
MBOXDIR = [("inbox", True, False), ("Sent", True, True), ("Archive/2024", True, False), ("Archive/2025", True, False),
           ("Lists/dev", True, False), ("Drafts", False, False), ("Trash", False, False), ("Junk", False, False),
           ("Entw&APw-rfe", False, False), ("Papierkorb/alt", False, False), ("Vorlagen", False, False)]
GMAIL = [("INBOX", True, False), ("[Gmail]/Sent Mail", True, True), ("[Gmail]/All Mail", True, False),
         ("[Gmail]/Trash", False, False), ("[Gmail]/Spam", False, False), ("[Gmail]/Drafts", False, False),
         ("Archive/2024/Q1", True, False), ("Archive", True, False), ("Work", True, False)]


def make_message(rng, index, own, prefix):
    sender = (("Me", rng.choice(OWN)) if own else rng.choice(PEOPLE))
    to = rng.choice(PEOPLE) if own else ("Me", OWN[0])
    when = 1704067200 + rng.randint(0, 2 * 365 * 86400)
    mid = "%s.%d@test.example" % (prefix, index) if rng.random() > 0.1 else None
    return message_text(sender, to, when, "mail %d" % index, mid, "Body %d" % index, "\r\n").encode("utf-8")


def make_store(root, layout, rng, count, prefix, mbox=False):
    for folder, _, _ in layout:
        if mbox:
            os.makedirs(os.path.dirname(os.path.join(root, folder)), exist_ok=True)
            open(os.path.join(root, folder), "ab").close()
            continue
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(root, folder, sub), exist_ok=True)
    sent_folder = next(f for f, _, s in layout if s)
    inbox = layout[0][0]
    all_mail = "[Gmail]/All Mail" if any(f == "[Gmail]/All Mail" for f, _, _ in layout) else None
    # The Sent folder holds the user's mail only: its senders are the user's addresses.
    others = [f for f, _, s in layout if not s]
    serial = 0
    for index in range(count):
        own = rng.random() < 0.35
        text = make_message(rng, index, own, prefix)
        if own and rng.random() < 0.7:
            home = sent_folder
        elif not own and rng.random() < 0.4:
            home = inbox
        else:
            home = rng.choice(others)
        copies = [home]
        if all_mail and home in (inbox, sent_folder):
            copies.append(all_mail)
        if rng.random() < 0.15:
            copies.append(rng.choice(others))
        for folder in copies:
            serial += 1
            if mbox:
                with open(os.path.join(root, folder), "ab") as f:
                    f.write(b"From MAILER-DAEMON Thu Jan  1 00:00:00 2026\n" + text.replace(b"\r\n", b"\n") + b"\n")
                continue
            sub = "new" if rng.random() < 0.2 else "cur"
            name = "%d.M%dP1.test" % (1700000000 + serial, serial) + (":2,S" if sub == "cur" else "")
            with open(os.path.join(root, folder, sub, name), "wb") as f:
                f.write(text)


def independent_count(stores, every):
    tally = Tally(every)
    for root, layout in stores:
        sent = [f for f, counted, s in layout if s]
        tally.own_addresses(sender_of(message) for message in messages(os.path.join(root, sent[0])))
        folders = [(f, s) for f, counted, s in layout if counted and (every or s or f == layout[0][0])]
        folders.sort(key=lambda fs: (not fs[1], fs[0] != layout[0][0]))
        for folder, is_sent in folders:
            tally.add_messages(messages(os.path.join(root, folder)), is_sent)
    return tally.figures


def main():
    report, schema_path = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20270104
    rng = random.Random(seed)
    with open(schema_path, encoding="utf-8") as f:
        comparison = Comparison(report, seed, json.load(f))
    check, compare, run = comparison.check, comparison.compare, comparison.run

    with tempfile.TemporaryDirectory() as work:
        plus = os.path.join(work, "Maildir")
        gmail = os.path.join(work, "Gmail")
        make_store(plus, MAILDIRPP, rng, 500, "p")
        make_store(gmail, GMAIL, rng, 400, "g")
        for root, layout in ((plus, MAILDIRPP), (gmail, GMAIL)):
            name = os.path.basename(root)
            compare(name + " --folders all", run(work, ["--store", "maildir:" + root, "--folders", "all"]),
                    independent_count([(root, layout)], True))
            want = independent_count([(root, layout)], False)
            compare(name + " default", run(work, ["--store", "maildir:" + root]), want)
            compare(name + " --folders inbox", run(work, ["--store", "maildir:" + root, "--folders", "inbox"]), want)
        # --find-store names the folders read besides the Inbox and Sent folder, and no other.
        check("--find-store --folders all",
              comparison.folders_named(["--store", "maildir:" + plus, "--folders", "all"]),
              sorted(f[1:].replace(".", "/") for f, counted, s in MAILDIRPP[1:] if counted and not s))
        tree = os.path.join(work, "mail")
        make_store(tree, MBOXDIR, rng, 300, "m", mbox=True)
        compare("mbox-dir --folders all", run(work, ["--store", "mbox-dir:" + tree, "--folders", "all"]),
                independent_count([(tree, MBOXDIR)], True))
        compare("mbox-dir default", run(work, ["--store", "mbox-dir:" + tree]),
                independent_count([(tree, MBOXDIR)], False))
        compare("two stores --folders all",
                run(work, ["--store", "maildir:" + plus, "--store", "maildir:" + gmail, "--folders", "all"]),
                independent_count([(plus, MAILDIRPP), (gmail, GMAIL)], True))

        config = os.path.join(work, "config")
        os.makedirs(os.path.join(config, "quillet"), mode=0o700)
        os.chmod(config, 0o700)
        setting = os.path.join(config, "quillet", "store")
        with open(setting, "w", encoding="utf-8") as f:
            f.write("maildir:%s\nfolders = all\n" % gmail)
        os.chmod(setting, 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        compare("setting folders = all", run(work, [], env), independent_count([(gmail, GMAIL)], True))
        compare("setting folders = all, --folders inbox", run(work, ["--folders", "inbox"], env),
                independent_count([(gmail, GMAIL)], False))

    return comparison.finish("every folder: every figure equal")


if __name__ == "__main__":
    sys.exit(main())
