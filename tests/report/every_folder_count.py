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
import email
import email.policy
import mailbox
import email.utils
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict

import jsonschema

OWN = ["me@home.example", "Me.Work@Office.example"]
PEOPLE = [("Anna Berg", "anna@berg.example"), ("", "bob@mail.example"), ("Carl", "carl@dahl.example"),
          ("Jörg Fähr", "joerg@faehr.example")]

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
    headers = ["From: " + email.utils.formataddr(sender, charset="utf-8"),
               "To: " + email.utils.formataddr(to, charset="utf-8"),
               "Date: " + email.utils.formatdate(when), "Subject: mail %d" % index]
    if rng.random() > 0.1:
        headers.append("Message-ID: <%s.%d@test.example>" % (prefix, index))
    return ("\r\n".join(headers) + "\r\n\r\nBody %d\r\n" % index).encode("utf-8")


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


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def read_folder(root, folder):
    if os.path.isfile(os.path.join(root, folder)):
        for message in mailbox.mbox(os.path.join(root, folder), create=False):
            yield message
        return
    for sub in ("cur", "new"):
        path = os.path.join(root, folder, sub)
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), "rb") as f:
                yield email.message_from_binary_file(f, policy=email.policy.compat32)


def sender_of(message):
    return email.utils.getaddresses([str(message.get("From", ""))])[0][1]


def independent_count(stores, every):
    got = {"sent": 0, "received": 0, "senders": Counter(), "identities": Counter(),
           "years": defaultdict(lambda: [0, 0])}
    seen = set()
    own = set()
    for root, layout in stores:
        sent = [f for f, counted, s in layout if s]
        for message in read_folder(root, sent[0]):
            own.add(ascii_lower(sender_of(message)))
        folders = [(f, s) for f, counted, s in layout if counted and (every or s or f == layout[0][0])]
        folders.sort(key=lambda fs: (not fs[1], fs[0] != layout[0][0]))
        for folder, is_sent in folders:
            for message in read_folder(root, folder):
                mid = message.get("Message-ID")
                if every and mid:
                    if mid in seen:
                        continue
                    seen.add(mid)
                sender = sender_of(message)
                mine = is_sent or (every and ascii_lower(sender) in own)
                got["sent" if mine else "received"] += 1
                if mine:
                    got["identities"][ascii_lower(sender)] += 1
                else:
                    got["senders"][sender] += 1
                year = time.localtime(email.utils.parsedate_to_datetime(message["Date"]).timestamp()).tm_year
                got["years"][year][0 if mine else 1] += 1
    return got


def main():
    report, schema_path = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20270104
    rng = random.Random(seed)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s:\n  quillet: %r\n  expected: %r" % (what, got, want))

    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)

    def run(work, args, env=None):
        out = os.path.join(work, "report.json")
        done = subprocess.run([report] + args + ["--whole", "--json", out, "--top", "100000", "--quiet"],
                              capture_output=True, text=True, timeout=120, env=env)
        if done.returncode != 0:
            failures.append("quillet-report %s failed (%d): %s" % (args, done.returncode, done.stderr))
            return None
        with open(out, encoding="utf-8") as f:
            got = json.load(f)
        jsonschema.validate(got, schema)
        return got

    def compare(what, got, want):
        if got is None:
            return
        check(what + " totals", got["totals"], {"sent": want["sent"], "received": want["received"]})
        check(what + " senders", {e["address"]: e["count"] for e in got["topSenders"]}, dict(want["senders"]))
        check(what + " identities", {e["address"]: e["count"] for e in got["identities"]}, dict(want["identities"]))
        check(what + " years", {y["year"]: [y["sent"], y["received"]] for y in got["years"]}, dict(want["years"]))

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
        listed = subprocess.run([report, "--store", "maildir:" + plus, "--folders", "all", "--find-store"],
                                capture_output=True, text=True, timeout=60).stdout
        check("--find-store --folders all", sorted(l[8:] for l in listed.splitlines() if l.startswith("Folder: ")),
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

    if failures:
        print("seed %d\n" % seed + "\n".join(failures))
        return 1
    print("every folder: every figure equal (seed %d)" % seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
