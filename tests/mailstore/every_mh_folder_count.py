#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report --folders all on MH stores against an independent count.

Writes a home folder per case: nmh's mail root named by ~/.mh_profile (its Draft-Folder and the folder
its rmmproc refiles removed mail into under names no list knows, nested archives, Drafts and Trash
under English and German names, nmh's ",N" files of removed messages, the user's addresses in
Local-Mailbox and Alternate-Mailboxes), Claws Mail's and Sylpheed's MH mailboxes named by their
folderlist.xml (Trash, queue, drafts and junk known by their type alone under odd names, a folder
beneath the Trash, a folder named Drafts without a type, the spam plugin's folder of clawsrc, a
directory the list does not name) and accountrc with two accounts, one whose address never sends into
the Sent folder and that keeps its drafts and queue in folders of its own. Mail is filed into every
folder, copies of one message lie in two folders and some messages have no Message-ID. Python's email
package counts the folders the case marks as mail (each message once by Message-ID, one without an id
always, sent when its From is an address of the Sent folder or of an account); quillet-report
--folders all, found by the discovery and named as mh:DIR, must give the same totals, senders,
addresses and years, and the default run must still read only the Inbox and Sent folder.

    every_mh_folder_count.py QUILLET_REPORT [SEED]
"""
import os
import random
import sys
import tempfile
from collections import Counter

sys.dont_write_bytecode = True  # no __pycache__ beside the shared module in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_count import PEOPLE, Comparison, Tally, message_text, messages, private_env, sender_of  # noqa: E402

# Each case: how its home is found, its accounts' addresses (the first sends into the Sent folder, the
# others only elsewhere), and its folders: (path beneath Mail, counted, is the Sent folder, Claws type).
CASES = [
    {"name": "nmh", "client": "nmh", "own": ["me@home.example", "me.old@work.example"],
     "profile": "Path: Mail\nDraft-Folder: +wip\nrmmproc: /usr/bin/mh/refile -src +inbox +gone\n"
                "Local-Mailbox: Me <me@home.example>\nAlternate-Mailboxes: me.old@work.example, *@wild.example\n",
     "folders": [("inbox", True, False, None), ("sent", True, True, None), ("archive", True, False, None),
                 ("archive/2023", True, False, None), ("archive/2024", True, False, None),
                 ("archive/2024/q1", True, False, None), ("projects", True, False, None),
                 ("projects/quillet", True, False, None), ("lists", True, False, None), ("wip", False, False, None),
                 ("gone", False, False, None), ("drafts", False, False, None), ("Papierkorb", False, False, None),
                 ("Papierkorb/alt", False, False, None), ("trash", False, False, None),
                 ("Entwürfe", False, False, None), ("lists/Junk", False, False, None),
                 ("lists/dev", True, False, None)]},
    {"name": "claws", "client": ".claws-mail", "own": ["me@home.example", "Me.Work@Office.example"],
     "spam": "Unwanted",
     "folders": [("inbox", True, False, "inbox"), ("sent", True, True, "outbox"), ("pending", False, False, "queue"),
                 ("Rubbish", False, False, "trash"), ("Rubbish/kept", False, False, "normal"),
                 ("wip", False, False, "draft"), ("Drafts", False, False, "normal"),
                 ("Unwanted", False, False, "normal"), ("Archive", True, False, "normal"),
                 ("Archive/2023", True, False, "normal"), ("Archive/2023/q4", True, False, "normal"),
                 ("inbox/lists", True, False, "normal"), ("Work", True, False, None),
                 ("Notes in progress", False, False, "normal"), ("Pending", False, False, "normal"),
                 ("Pending/Office", False, False, "normal"),
                 ("notlisted", False, False, "absent")]},
    {"name": "sylpheed", "client": ".sylpheed-2.0", "own": ["me@home.example", "other@second.example"],
     "folders": [("inbox", True, False, "inbox"), ("sent", True, True, "outbox"), ("queue", False, False, "queue"),
                 ("trash", False, False, "trash"), ("draft", False, False, "draft"),
                 ("Suspicious", False, False, "junk"), ("Projects", True, False, "normal"),
                 ("Projects/Old", True, False, "normal"), ("Vorlagen", False, False, "normal")]},
]


def make_message(rng, index, sender, prefix):
    to = rng.choice(PEOPLE)
    when = 1704067200 + rng.randint(0, 2 * 365 * 86400)
    mid = "%s.%d@test.example" % (prefix, index) if rng.random() > 0.15 else None
    return message_text(sender, to, when, "mail %d" % index, mid, "Body %d" % index).encode("utf-8")


def folder_item(path, kind):
    name = path.rsplit("/", 1)[-1]
    return '<folderitem threaded="1" path="%s" name="%s"%s' % (path, name, ' type="%s"' % kind if kind else "")


def folder_list(folders):
    # Subfolders nest inside their parent's item, as the clients write them.
    listed = [(p, k) for p, _, _, k in folders if k != "absent"]

    def items(parent, depth):
        text = ""
        for path, kind in listed:
            if (path.rsplit("/", 1)[0] if "/" in path else "") == parent:
                inner = items(path, depth + 1)
                pad = "    " * depth
                text += pad + folder_item(path, kind) + (" />\n" if not inner else ">\n" + inner + pad + "</folderitem>\n")
        return text

    return ('<?xml version="1.0" encoding="UTF-8"?>\n<folderlist config_version="4">\n'
            '    <folder type="mh" path="Mail" sort="0" collapsed="0" name="Mailbox">\n' + items("", 2) +
            "    </folder>\n</folderlist>\n")


def accounts(own):
    text = ""
    for number, address in enumerate(own, 1):
        text += ("[Account: %d]\naccount_name=%s\nis_default=%d\nname=Me\naddress=%s\nprotocol=0\n"
                 "inbox=#mh/Mailbox/inbox\nset_sent_folder=0\nsent_folder=\n" % (number, address, number == 1, address))
        # The second account keeps drafts and its queue in folders of its own, known by its settings alone.
        if number == 2:
            text += ("set_draft_folder=1\ndraft_folder=#mh/Mailbox/Notes in progress\nset_queue_folder=1\n"
                     "queue_folder=#mh/Mailbox/Pending\nset_trash_folder=0\ntrash_folder=#mh/Mailbox/Work\n")
        text += "\n"
    return text


def make_home(home, case, rng, count):
    mail = os.path.join(home, "Mail")
    for folder, _, _, _ in case["folders"]:
        os.makedirs(os.path.join(mail, folder), exist_ok=True)
    if case["client"] == "nmh":
        with open(os.path.join(home, ".mh_profile"), "w", encoding="utf-8") as f:
            f.write(case["profile"])
    else:
        config = os.path.join(home, case["client"])
        os.makedirs(config)
        with open(os.path.join(config, "folderlist.xml"), "w", encoding="utf-8") as f:
            f.write(folder_list(case["folders"]))
        with open(os.path.join(config, "accountrc"), "w", encoding="utf-8") as f:
            f.write(accounts(case["own"]))
        if case.get("spam"):
            with open(os.path.join(config, "clawsrc"), "w", encoding="utf-8") as f:
                f.write("[Common]\nenable_aspell=0\n\n[Bogofilter]\nprocess_emails=1\nsave_folder=#mh/Mailbox/%s\n"
                        % case["spam"])
    folders = [f for f, _, _, _ in case["folders"]]
    sent_folder = next(f for f, _, s, _ in case["folders"] if s)
    others = [f for f in folders if f != sent_folder]
    numbers = Counter()
    for index in range(count):
        roll = rng.random()
        if roll < 0.25:
            # The first address sends into the Sent folder, now and then filed elsewhere.
            sender = ("Me", case["own"][0])
            home_folder = sent_folder if rng.random() < 0.6 else rng.choice(others)
        elif roll < 0.35:
            # The other accounts' mail never lies in the Sent folder.
            sender = ("Me", rng.choice(case["own"][1:] or case["own"]))
            home_folder = rng.choice(others)
        else:
            sender = rng.choice(PEOPLE)
            home_folder = "inbox" if rng.random() < 0.4 else rng.choice(others)
        text = make_message(rng, index, sender, case["name"])
        copies = [home_folder]
        if rng.random() < 0.15:
            copies.append(rng.choice(others))
        for folder in copies:
            numbers[folder] += rng.randint(1, 3)  # gaps, as refile and rmm leave them
            while os.path.isdir(os.path.join(mail, folder, str(numbers[folder]))):
                numbers[folder] += 1  # past a subfolder named by a number
            with open(os.path.join(mail, folder, str(numbers[folder])), "wb") as f:
                f.write(text)
    # What is no message: nmh's removed ",N", a backup, the clients' own files.
    with open(os.path.join(mail, "inbox", ",1"), "wb") as f:
        f.write(make_message(rng, 99999, PEOPLE[0], "removed"))
    for name in (".mh_sequences", ".claws_mark"):
        open(os.path.join(mail, "inbox", name), "wb").close()


def independent_count(home, case, every):
    mail = os.path.join(home, "Mail")
    tally = Tally(every)
    sent_folder = next(f for f, _, s, _ in case["folders"] if s)
    tally.own_addresses(sender_of(m) for m in messages(os.path.join(mail, sent_folder)))
    tally.own_addresses(case["own"])
    folders = [(f, s) for f, counted, s, _ in case["folders"] if counted and (every or s or f == "inbox")]
    folders.sort(key=lambda fs: (not fs[1], fs[0] != "inbox", fs[0]))
    for folder, is_sent in folders:
        tally.add_messages(messages(os.path.join(mail, folder)), is_sent)
    return tally.figures


def main():
    report = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20270104
    rng = random.Random(seed)
    comparison = Comparison(report, seed)
    check, compare = comparison.check, comparison.compare

    def run(home, args):
        return comparison.run(home, args, private_env(home))

    with tempfile.TemporaryDirectory() as work:
        for case in CASES:
            home = os.path.join(work, case["name"])
            make_home(home, case, rng, 400)
            every = independent_count(home, case, True)
            inbox_and_sent = independent_count(home, case, False)
            # The run is the same twice: the second takes its rows from the summary cache.
            for attempt in ("", " (cached)"):
                compare(case["name"] + " --folders all" + attempt, run(home, ["--folders", "all"]), every)
            compare(case["name"] + " mh:DIR --folders all",
                    run(home, ["--store", "mh:" + os.path.join(home, "Mail"), "--folders", "all"]), every)
            compare(case["name"] + " default", run(home, []), inbox_and_sent)
            compare(case["name"] + " --folders inbox", run(home, ["--folders", "inbox"]), inbox_and_sent)
            check(case["name"] + " --find-store --folders all",
                  comparison.folders_named(["--folders", "all"], private_env(home)),
                  sorted(f for f, counted, s, _ in case["folders"] if counted and not s and f != "inbox"))

    return comparison.finish("every MH folder: every figure equal")


if __name__ == "__main__":
    sys.exit(main())
