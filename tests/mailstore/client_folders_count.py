#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report --folders all on the folders mail clients' settings name, against an independent count.

A table of homes, each with one client's settings (mutt's ~/.muttrc, alpine's ~/.pinerc, Balsa's
~/.balsa/config) and the folders they lead to: nested maildir, MH and mbox folders, the mailboxes mutt's
`mailboxes` lists outside its folder, the folders of
postponed mail and trash under the odd names the settings give them, Drafts, Trash and Junk by name,
copies of one message in two folders, mail without a Message-ID, and mail from the user's own addresses
(those the settings name, and one that only a regular expression names) outside the Sent folder. The
table says which folder is mail; Python's mailbox and email packages count those (each message once by
Message-ID, one without an id always, sent when its From is an address the settings name or one the
Sent folder was sent from). quillet-report, finding the store through the settings alone, must give the
same totals, senders, addresses and years with --folders all and with a store setting of the line
"folders = all" alone, and only the Inbox and Sent folder by default. Two mbox files named with --store mbox:INBOX,SENT are refused with --folders all (exit 3, the
folder of mbox files named as the store that is read whole), and that folder read whole counts as
Python counts it.

    client_folders_count.py QUILLET_REPORT [SEED]
"""
import email
import email.policy
import mailbox
import os
import random
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the shared module in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_count import PEOPLE, Comparison, Tally, message_text, messages, private_env, sender_of  # noqa: E402

# Each case: the settings files (relative to HOME; "$HOME" replaced), the addresses the settings name
# as the user's (as the test's author reads them), other addresses the user writes from that the
# settings do not name plainly, and the folders: (path relative to HOME, format, role), role one of
# "inbox", "sent", "mail" (counted with --folders all) and "out" (never counted).
CASES = [
    {"name": "mutt: a Maildir tree with MH and mbox folders, postponed and trash under odd names",
     "files": {".muttrc": "set folder=~/Mail spoolfile=+INBOX record=+Sent\n"
                          "set postponed=+Aufschub trash=\"+Eimer\"\n"
                          "set from=\"Ann Lee <ann@example.org>\" realname=\"Ann\" use_from=yes\n"
                          "alternates -group work '^ann@work\\.example$' '@old\\.example$'\n"},
     "own": ["ann@example.org", "ann@work.example"],
     "unnamed": ["ann@old.example"],
     "folders": [("Mail/INBOX", "maildir", "inbox"), ("Mail/Sent", "maildir", "sent"),
                 ("Mail/Archive/2024", "maildir", "mail"), ("Mail/Archive/2025/Q1", "maildir", "mail"),
                 ("Mail/Projects", "mh", "mail"), ("Mail/Projects/quillet", "mh", "mail"),
                 ("Mail/lists/dev", "mbox", "mail"), ("Mail/Aufschub", "maildir", "out"),
                 ("Mail/Eimer", "mh", "out"), ("Mail/Drafts", "maildir", "out"), ("Mail/Trash", "mbox", "out"),
                 ("Mail/Junk/2024", "maildir", "out"), ("Mail/Papierkorb", "mbox", "out")]},
    {"name": "mutt: mbox files, the spool outside the folder, my_hdr From, record and postponed by =",
     "files": {".muttrc": "set folder=$HOME/mail\nset spoolfile=$HOME/spool record==sent-mail postponed==zwischen\n"
                          "my_hdr From: Ann <ann@home.example>\nalternates ann@example.org\n"},
     "own": ["ann@home.example", "ann@example.org"],
     "unnamed": [],
     "folders": [("spool", "mbox", "inbox"), ("mail/sent-mail", "mbox", "sent"), ("mail/saved", "mbox", "mail"),
                 ("mail/Archiv/2023", "mbox", "mail"), ("mail/zwischen", "mbox", "out"),
                 ("mail/Entwürfe", "mbox", "out"), ("mail/spam", "mbox", "out")]},
    {"name": "mutt: mailboxes listed outside the folder, with neomutt's options, names and unmailboxes",
     "files": {".muttrc": "set folder=~/Mail spoolfile=+INBOX record=+Sent trash=~/bin\n"
                          "set from=ann@example.org\n"
                          "mailboxes ! =INBOX =Archive ~/lists/dev \"~/work mail/archive\" imaps://mail.example.org/INBOX\n"
                          "named-mailboxes Old ~/old -notify -poll Projekte ~/Projekte\n"
                          "mailboxes -label Fort ~/elsewhere/Trash ~/bin ~/dropped; unmailboxes ~/dropped\n"},
     "own": ["ann@example.org"],
     "unnamed": [],
     "folders": [("Mail/INBOX", "maildir", "inbox"), ("Mail/Sent", "maildir", "sent"),
                 ("Mail/Archive", "mbox", "mail"), ("lists/dev", "mbox", "mail"), ("work mail/archive", "mh", "mail"),
                 ("old", "mbox", "mail"), ("Projekte", "maildir", "mail"), ("elsewhere/Trash", "mbox", "out"),
                 ("bin", "maildir", "out"), ("dropped", "mbox", "out"), ("stray", "mbox", "out")]},
    # (Not ~/Maildir, which the discovery reads as a Maildir before it reads mutt's settings.)
    {"name": "mutt: a Maildir++ root as the folder, its Inbox the root itself",
     "files": {".muttrc": "set folder=~/Post spoolfile=+/ record=+.Sent postponed=+.Aufschub trash=+.Eimer\n"
                          "set from=ann@example.org\n"},
     "own": ["ann@example.org"],
     "unnamed": [],
     "folders": [("Post", "maildir", "inbox"), ("Post/.Sent", "maildir", "sent"),
                 ("Post/.Archive", "maildir", "mail"), ("Post/.Archive.2024", "maildir", "mail"),
                 ("Post/.Aufschub", "maildir", "out"), ("Post/.Eimer", "maildir", "out"),
                 ("Post/.Trash", "maildir", "out"), ("Post/.Spam", "maildir", "out")]},
    {"name": "alpine: two folder collections, the Sent file and its monthly archive, postponed and form letters",
     "files": {".pinerc": "inbox-path=~/eingang\n"
                          "folder-collections=\"Mail\" mail/[],\n    \"Archiv\" $HOME/archive/[]\n"
                          "default-fcc=sent-mail\npostponed-folder=Aufschub\nform-letter-folder=Briefe\n"
                          "customized-hdrs=From: Ann Pine <ann@pine.example>,\n    X-Mailer: none\n"
                          "user-id=ann\nuser-domain=other.example\n"
                          "alt-addresses=ann@old.example, ^ann@work\\.example$, .*@regex\\.example\n"},
     "own": ["ann@pine.example", "ann@old.example", "ann@work.example"],
     "unnamed": ["ann@regex.example", "ann@other.example"],
     "folders": [("eingang", "mbox", "inbox"), ("mail/sent-mail", "mbox", "sent"),
                 ("mail/sent-mail-dec-2026", "mbox", "sent"), ("mail/saved-messages", "mbox", "mail"),
                 ("mail/projects/quillet", "mbox", "mail"), ("archive/2024", "mbox", "mail"),
                 ("mail/Aufschub", "mbox", "out"), ("mail/Briefe", "mbox", "out"), ("mail/Trash", "mbox", "out"),
                 ("archive/Junk", "mbox", "out")]},
    {"name": "Balsa: its mailboxes, its local mail folder, Draftbox, Outbox and Trash by their groups",
     "files": {".balsa/config": "[mailbox-1]\nServer=127.0.0.1\nType=LibBalsaMailboxPOP3\nName=127.0.0.1\n\n"
                                "[mailbox-Inbox]\nPath=$HOME/mailbox\nType=LibBalsaMailboxMbox\nName=Inbox\n\n"
                                "[mailbox-Outbox]\nPath=$HOME/mail/ausgang\nType=LibBalsaMailboxMbox\nName=Outbox\n\n"
                                "[mailbox-Sentbox]\nPath=$HOME/mail/sentbox\nType=LibBalsaMailboxMbox\nName=Sentbox\n\n"
                                "[mailbox-Draftbox]\nPath=$HOME/mail/entwurf\nType=LibBalsaMailboxMaildir\n"
                                "Name=Draftbox\n\n"
                                "[mailbox-Trash]\nPath=$HOME/mail/eimer\nType=LibBalsaMailboxMbox\nName=Trash\n\n"
                                "[mailbox-4]\nPath=$HOME/Projekte\nType=LibBalsaMailboxMaildir\nName=Projekte\n\n"
                                "[mailbox-5]\nPath=$HOME/old\nType=LibBalsaMailboxMbox\nName=Deleted Items\n\n"
                                "[Globals]\nMailDir=$HOME/mail\n\n"
                                "[identity-Default Identity]\nFullName=Ann Balsa\nAddress=ann@balsa.example\n\n"
                                "[identity-Work]\nFullName=Ann\nAddress=ann@work.example\n"},
     "own": ["ann@balsa.example", "ann@work.example"],
     "unnamed": [],
     "folders": [("mailbox", "mbox", "inbox"), ("mail/sentbox", "mbox", "sent"), ("Projekte", "maildir", "mail"),
                 ("mail/lists", "mbox", "mail"), ("mail/archive/2024", "mh", "mail"), ("mail/ausgang", "mbox", "out"),
                 ("mail/entwurf", "maildir", "out"), ("mail/eimer", "mbox", "out"), ("old", "mbox", "out")]},
]


def make_message(rng, index, sender, to, prefix):
    when = 1672531200 + rng.randint(0, 3 * 365 * 86400)
    mid = "%s.%d@test.example" % (prefix, index) if rng.random() > 0.1 else None
    return message_text(sender, to, when, "mail %d" % index, mid, "Body %d" % index).encode("utf-8")


def open_box(path, kind, create):
    if kind == "maildir":
        return mailbox.Maildir(path, factory=None, create=create)
    if kind == "mh":
        return mailbox.MH(path, factory=None, create=create)
    return mailbox.mbox(path, factory=None, create=create)


def make_home(home, case, rng, count, prefix):
    for name, text in case["files"].items():
        path = os.path.join(home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("$HOME", home) if name != ".muttrc" else text)
    folders = case["folders"]
    for path, kind, _ in folders:
        os.makedirs(os.path.dirname(os.path.join(home, path)), exist_ok=True)
        box = open_box(os.path.join(home, path), kind, True)
        box.close()
    sent = [f for f in folders if f[2] == "sent"]
    inbox = next(f for f in folders if f[2] == "inbox")
    others = [f for f in folders if f[2] not in ("sent", "inbox")]
    own = case["own"] + case["unnamed"]
    for index in range(count):
        mine = rng.random() < 0.35
        sender = ("Ann", rng.choice(own)) if mine else rng.choice(PEOPLE)
        to = rng.choice(PEOPLE) if mine else ("Ann", case["own"][0])
        data = make_message(rng, index, sender, to, prefix)
        # Only the first address the settings name is ever sent from into the Sent folder: mail from the
        # others is the user's by the settings alone.
        if mine and sender[1] == case["own"][0] and rng.random() < 0.6:
            home_folder = rng.choice(sent)
        elif not mine and rng.random() < 0.4:
            home_folder = inbox
        else:
            home_folder = rng.choice(others)
        copies = [home_folder]
        if rng.random() < 0.15:
            copies.append(rng.choice(others + [inbox]))
        for path, kind, _ in copies:
            box = open_box(os.path.join(home, path), kind, False)
            box.lock()
            box.add(email.message_from_bytes(data, policy=email.policy.compat32))
            box.flush()
            box.unlock()
            box.close()


def independent_count(home, case, every):
    tally = Tally(every)
    folders = case["folders"]
    tally.own_addresses(case["own"])
    for path, _, role in folders:
        if role == "sent":
            tally.own_addresses(sender_of(message) for message in messages(os.path.join(home, path)))
    for path, _, role in folders:
        if role in ("sent", "inbox") or (every and role == "mail"):
            tally.add_messages(messages(os.path.join(home, path)), role == "sent")
    return tally.figures


def main():
    report = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20270104
    rng = random.Random(seed)
    comparison = Comparison(report, seed)
    failures, compare = comparison.failures, comparison.compare

    def run(work, home, args):
        env = private_env(home, XDG_CACHE_HOME=os.path.join(work, "cache"), XDG_DATA_HOME=os.path.join(work, "data"),
                          MAIL="")
        return comparison.run(work, args, env)

    for number, case in enumerate(CASES):
        with tempfile.TemporaryDirectory() as work:
            home = os.path.join(work, "home")
            os.makedirs(home)
            make_home(home, case, rng, 300, "c%d" % number)
            compare(case["name"] + ", --folders all", run(work, home, ["--folders", "all"]),
                    independent_count(home, case, True))
            compare(case["name"] + ", by default", run(work, home, []), independent_count(home, case, False))
            # The setting file of the line "folders = all" alone, as the store chooser writes it for
            # every folder of the store found automatically: the same store, found the same way,
            # every folder of it (two mbox files of mutt's too, which no location line could name so).
            setting = os.path.join(home, ".config", "quillet", "store")
            os.makedirs(os.path.dirname(setting), mode=0o700, exist_ok=True)
            os.chmod(os.path.dirname(setting), 0o700)
            os.chmod(os.path.join(home, ".config"), 0o700)
            with open(setting, "w", encoding="utf-8") as f:
                f.write("# every folder of the store found\nfolders = all\n")
            os.chmod(setting, 0o600)
            compare(case["name"] + ", the setting folders = all alone", run(work, home, []),
                    independent_count(home, case, True))
            compare(case["name"] + ", the setting folders = all alone, --folders inbox",
                    run(work, home, ["--folders", "inbox"]), independent_count(home, case, False))
    # Two mbox files named one by one are not the whole store: --folders all refuses them, counts
    # nothing and names the folder of mbox files that is read whole.
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        os.makedirs(home)
        case = {"files": {}, "own": ["ann@example.org"], "unnamed": [],
                "folders": [("mail/inbox", "mbox", "inbox"), ("mail/Sent", "mbox", "sent"),
                            ("mail/Archive", "mbox", "mail"), ("mail/Trash", "mbox", "out")]}
        make_home(home, case, rng, 60, "pair")
        mail = os.path.join(home, "mail")
        out = os.path.join(work, "refused.json")
        pair = "mbox:%s/inbox,%s/Sent" % (mail, mail)
        env = {"HOME": home, "XDG_CACHE_HOME": os.path.join(work, "cache"), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        done = subprocess.run([report, "--store", pair, "--folders", "all", "--whole", "--json", out, "--quiet"],
                              capture_output=True, text=True, timeout=60, env=env)
        if done.returncode == 0 or \
                "read its Inbox and Sent folder with --folders inbox, or every folder beside them with --store " \
                "mbox-dir:" + mail not in done.stderr:
            failures.append("%s --folders all: exit %d, %s" % (pair, done.returncode, done.stderr))
        found = subprocess.run([report, "--store", pair, "--folders", "all", "--find-store"], capture_output=True,
                               text=True, timeout=60, env=env).stdout
        if "--store mbox-dir:%s reads every one" % mail not in found:
            failures.append("%s --folders all --find-store:\n%s" % (pair, found))
        compare("mbox-dir: of the two files' folder, --folders all",
                run(work, home, ["--store", "mbox-dir:" + mail, "--folders", "all"]),
                independent_count(home, dict(case, own=[]), True))
    return comparison.finish("client folders: every figure equal in %d homes" % len(CASES))


if __name__ == "__main__":
    sys.exit(main())
