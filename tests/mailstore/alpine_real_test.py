#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report on the folders a real alpine wrote, against an independent count.

alpine 2.26 runs in a tmux pane in a private home with a ~/.pinerc of its own paths (an Inbox file, a
folder collection that is not ~/mail, a Sent file that is not sent-mail), each session under faketime
at another month: it reads the Inbox, marks two messages deleted and keeps them (Expunge? No), sends
mail through a sendmail that keeps what it is handed, and at the start of each new month renames its
Sent file to a monthly archive (pruning-rule yes-no). In its last session it saves an Inbox message
into a new folder of its collection (keeping it in the Inbox: save-will-not-delete) and postpones a
message (into its postponed-msgs). quillet-report then finds the store through ~/.pinerc alone; its
counts must equal those of Python's email package over the same files, which leaves out what is not
mail by c-client's own marks (the folder data message at the top of each file, X-Status D), and the
Sent folder must hold exactly what sendmail was handed. With --folders all it must also count the saved
folder, each Message-ID once, never the postponed message, and an Inbox message from the address
alt-addresses names as sent.

    alpine_real_test.py QUILLET_REPORT

Exit status 77 (a skip) when alpine, tmux or faketime is not installed.
"""
import email
import email.policy
import email.utils
import json
import mailbox
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

SKIP = 77
# Every wait is bounded: the whole test takes well under its ctest timeout.
SCREEN_SECONDS = 20
SESSION_SECONDS = 30

FOLDER_DATA_SUBJECT = "DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA"
PEOPLE = ["Anna Berg <anna@berg.example>", "bob@mail.example", "=?UTF-8?Q?J=C3=B6rg_F=C3=A4hr?= <joerg@faehr.example>",
          "\"Smith, John\" <john@smith.example>"]
# What each session sends (To, Subject), and the day it runs on: a new month at each session.
SESSIONS = [
    ("2026-11-15 10:00:00", [("Bob Builder <bob@example.net>", "first"), ("carol@example.com, Dave <dave@example.com>", "second"),
                             ("Bob Builder <bob@example.net>", "third")]),
    ("2026-12-02 09:30:00", [("erin@example.com", "fourth"), ("Bob Builder <bob@example.net>", "fifth")]),
    ("2027-01-03 18:15:00", [("frank@example.com", "sixth"), ("carol@example.com", "seventh")]),
]
INBOX_COUNT = 12
DELETED = (2, 3)  # the messages marked deleted and kept, by their number in the Inbox (1-based)
SAVED = 5  # the message saved into the folder ARCHIVE in the last session, by its number
ARCHIVE = "Archiv"
ALTERNATE = "ann@old.example"  # Ann's other address, as alt-addresses names it
FROM_ALTERNATE = 7  # the Inbox message (0-based) Ann sent herself from it


def write_inbox(path):
    """The Inbox as a delivery agent leaves it: messages over three years, most with a Received: line."""
    with open(path, "w", encoding="utf-8") as f:
        for n in range(INBOX_COUNT):
            sent = 1577880000 + n * 86400 * 97
            delivered = sent + 3600 * (n % 5)
            f.write("From sender%d@example.net %s\n" % (n, time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(delivered))))
            if n % 4 != 0:
                f.write("Received: from mx.example.net by home.example.org; %s\n" % email.utils.formatdate(delivered))
            f.write("From: %s\nTo: Ann Alpine <ann@example.org>\nSubject: inbox %d\nDate: %s\n"
                    "Message-ID: <in%d@example.net>\n\nHello.\n\n" % ("Ann <%s>" % ALTERNATE if n == FROM_ALTERNATE
                                                                   else PEOPLE[n % len(PEOPLE)], n,
                                                                   email.utils.formatdate(sent), n))


class Pane:
    """alpine in a tmux pane of a server of the test's own."""

    def __init__(self, work, handed):
        self.socket = os.path.join(work, "tmux.sock")
        self.handed = handed

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True, text=True, timeout=10)

    def start(self, command):
        self.tmux("kill-server")
        run = self.tmux("new-session", "-d", "-s", "alpine", "-x", "120", "-y", "40", command)
        if run.returncode != 0:
            raise RuntimeError("tmux: " + run.stderr)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "alpine").stdout

    def running(self):
        return self.tmux("has-session", "-t", "alpine").returncode == 0

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "alpine", *keys)

    def literal(self, text):
        self.tmux("send-keys", "-t", "alpine", "-l", text)

    def wait(self, *texts):
        """Waits until the screen shows one of the texts; returns it."""
        deadline = time.monotonic() + SCREEN_SECONDS
        while time.monotonic() < deadline:
            screen = self.screen()
            for text in texts:
                if text in screen:
                    return text
            time.sleep(0.1)
        raise RuntimeError("alpine never showed %r; the screen:\n%s" % (texts, self.screen()))

    def compose(self, to, subject):
        handed_before = len(os.listdir(self.handed))
        self.keys("c")
        self.wait("COMPOSE MESSAGE")
        self.literal(to)
        self.keys("Enter", "Enter", "Enter")
        self.literal(subject)
        self.keys("Enter")
        self.literal("The %s message." % subject)
        self.keys("C-x")
        self.wait("Send message?")
        self.keys("y")
        # Sent once sendmail has it and alpine is back at its menu; the Sent file is asked for once.
        deadline = time.monotonic() + SCREEN_SECONDS
        while time.monotonic() < deadline:
            screen = self.screen()
            if "Create?" in screen:
                self.keys("y")
            elif "MAIN MENU" in screen and len(os.listdir(self.handed)) > handed_before:
                return
            time.sleep(0.1)
        raise RuntimeError("alpine did not send %r; the screen:\n%s" % (subject, self.screen()))

    def save(self, number, folder):
        """Saves the Inbox's message `number` into `folder` of the collection, made on the way."""
        self.keys("i")
        self.wait("MESSAGE INDEX")
        self.keys("j")
        self.wait("Message number to jump to")
        self.literal(str(number))
        self.keys("Enter")
        self.keys("s")
        self.wait("to folder [")
        self.literal(folder)
        self.keys("Enter")
        deadline = time.monotonic() + SCREEN_SECONDS
        while time.monotonic() < deadline:
            screen = self.screen()
            if "Create?" in screen:
                self.keys("y")
            elif "copied to folder" in screen or "saved to folder" in screen or "DONE]" in screen:
                self.keys("m")
                self.wait("MAIN MENU")
                return
            time.sleep(0.1)
        raise RuntimeError("alpine did not save message %d; the screen:\n%s" % (number, self.screen()))

    def postpone(self, to, subject):
        self.keys("c")
        self.wait("COMPOSE MESSAGE")
        self.literal(to)
        self.keys("Enter", "Enter", "Enter")
        self.literal(subject)
        self.keys("Enter")
        self.literal("The %s message, for later." % subject)
        self.keys("C-o")
        deadline = time.monotonic() + SCREEN_SECONDS
        while time.monotonic() < deadline:
            screen = self.screen()
            if "Create?" in screen:
                self.keys("y")
            elif "MAIN MENU" in screen:
                return
            time.sleep(0.1)
        raise RuntimeError("alpine did not postpone %r; the screen:\n%s" % (subject, self.screen()))

    def quit(self):
        """Quits, keeping deleted messages; waits for alpine to end."""
        self.keys("q")
        deadline = time.monotonic() + SESSION_SECONDS
        while self.running() and time.monotonic() < deadline:
            screen = self.screen()
            if "Really quit Alpine?" in screen:
                self.keys("y")
            elif "Expunge the" in screen:
                self.keys("n")
            time.sleep(0.2)
        if self.running():
            raise RuntimeError("alpine did not end; the screen:\n%s" % self.screen())


def run_alpine(work, home, handed, user):
    pane = Pane(work, handed)
    os.environ.pop("TMUX", None)
    for number, (day, mails) in enumerate(SESSIONS):
        as_user = ("setpriv --reuid=%d --regid=%d --clear-groups " % (user.pw_uid, user.pw_gid)
                   if os.geteuid() == 0 else "")
        # c-client takes the home folder from HOME only when not run as root.
        pane.start("%senv -i HOME=%s TERM=xterm LANG=C.UTF-8 TZ=UTC PATH=/usr/bin:/bin faketime '%s' alpine -p %s"
                   % (as_user, home, day, os.path.join(home, ".pinerc")))
        try:
            if number == 0:
                pane.wait("GREETING TEXT")
                pane.keys("E")
            pane.wait("MAIN MENU")
            if number == 0:
                # Read the Inbox and mark two messages deleted, without expunging them.
                pane.keys("i")
                pane.wait("MESSAGE INDEX")
                for _ in range(DELETED[0] - 1):
                    pane.keys("n")
                for _ in DELETED:
                    pane.keys("d")
                    pane.wait("marked for deletion")
                pane.keys("m")
                pane.wait("MAIN MENU")
            for to, subject in mails:
                pane.compose(to, subject)
            if number == len(SESSIONS) - 1:
                pane.save(SAVED, ARCHIVE)
                pane.postpone("later@example.com", "unfinished")
            pane.quit()
        finally:
            pane.tmux("kill-server")


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def mail_of(path):
    """The messages of an mbox file that are mail: not c-client's folder data message at its top, not
    a message c-client marked deleted."""
    kept = []
    for index, message in enumerate(mailbox.mbox(path, create=False)):
        if index == 0 and message["X-IMAP"] is not None and str(message["Subject"]).strip() == FOLDER_DATA_SUBJECT:
            continue
        if "D" in (message["X-Status"] or ""):
            continue
        kept.append(email.message_from_bytes(message.as_bytes(), policy=email.policy.default))
    return kept


def independent_count(folders, own=None):
    """With `own` (every folder): a message is sent when its From is one of those addresses or of the
    Sent folder's, and each Message-ID is counted once."""
    totals = {"sent": 0, "received": 0}
    years = Counter()
    identities, recipients, senders = Counter(), Counter(), Counter()
    if own is not None:
        own = set(own) | {ascii_lower(m["From"].addresses[0].addr_spec) for sent, ms in folders if sent for m in ms}
    ids = set()
    for folder_sent, messages in folders:
        for message in messages:
            if own is not None:
                if message["Message-ID"] in ids:
                    continue
                ids.add(message["Message-ID"])
            sent = folder_sent or (own is not None and ascii_lower(message["From"].addresses[0].addr_spec) in own)
            received = message.get_all("Received") or []
            stamp = email.utils.parsedate_to_datetime(
                received[0].rsplit(";", 1)[1] if received else message["Date"])
            local = time.localtime(stamp.timestamp())
            totals["sent" if sent else "received"] += 1
            years[(local.tm_year, sent)] += 1
            sender = message["From"].addresses[0].addr_spec
            if sent:
                identities[ascii_lower(sender)] += 1
                seen = set()
                for field in ("To", "Cc"):
                    for address in (message[field].addresses if message[field] else ()):
                        key = ascii_lower(address.addr_spec)
                        if key and key not in seen:
                            seen.add(key)
                            recipients[key] += 1
            else:
                senders[sender] += 1
    return {"totals": totals,
            "years": {str(y): [years[(y, True)], years[(y, False)]] for y in sorted({y for y, _ in years})},
            "identities": dict(identities), "recipients": dict(recipients), "topSenders": dict(senders)}


def main():
    report = sys.argv[1]
    if not all(shutil.which(p) for p in ("alpine", "tmux", "faketime")):
        print("SKIP: needs alpine, tmux and faketime (scripts/setup.sh installs them)")
        return SKIP
    failures = []
    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    with tempfile.TemporaryDirectory(prefix="quillet-alpine-") as work:
        os.chmod(work, 0o755)
        home = os.path.join(work, "home")
        handed = os.path.join(work, "handed")
        os.makedirs(os.path.join(home, "alpmail"))
        os.makedirs(handed)
        sendmail = os.path.join(work, "sendmail")
        with open(sendmail, "w") as f:
            f.write("#!/bin/sh\n# Keeps the message handed over, one file each.\n"
                    "n=$(ls %s | wc -l)\ncat > %s/$n.eml\n" % (handed, handed))
        os.chmod(sendmail, 0o755)
        inbox = os.path.join(home, "incoming")
        collection = os.path.join(home, "alpmail")
        with open(os.path.join(home, ".pinerc"), "w") as f:
            f.write("personal-name=Ann Alpine\nuser-domain=example.org\nsendmail-path=%s -oi -t\n"
                    "inbox-path=%s\nfolder-collections=\"My folders\" %s/[]\ndefault-fcc=copies\n"
                    "pruning-rule=yes-no\nfeature-list=save-will-not-delete\nalt-addresses=%s\n"
                    % (sendmail, inbox, collection, ALTERNATE))
        write_inbox(inbox)
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(work):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, user.pw_uid, user.pw_gid)
        run_alpine(work, home, handed, user)

        sent_file = os.path.join(collection, "copies")
        archives = [os.path.join(collection, "copies-nov-2026"), os.path.join(collection, "copies-dec-2026")]
        saved = os.path.join(collection, ARCHIVE)
        postponed = os.path.join(collection, "postponed-msgs")
        for path in archives + [sent_file, saved, postponed]:
            if not os.path.isfile(path):
                failures.append("alpine wrote no %s (it has %r)" % (path, os.listdir(collection)))
        if failures:
            print("\n".join(failures))
            return 1
        with open(inbox, encoding="utf-8", errors="replace") as f:
            if f.read().count("\nX-Status: D") != len(DELETED):
                failures.append("alpine did not keep the deleted messages marked")
        with open(sent_file, encoding="utf-8", errors="replace") as f:
            if FOLDER_DATA_SUBJECT not in f.read():
                failures.append("alpine wrote no folder data message into %s" % sent_file)

        # What sendmail was handed is what was sent; the Inbox less the messages marked deleted.
        handed_messages = [email.message_from_bytes(open(os.path.join(handed, n), "rb").read(),
                                                    policy=email.policy.default) for n in sorted(os.listdir(handed))]
        sent_messages = [m for path in archives + [sent_file] for m in mail_of(path)]
        inbox_messages = mail_of(inbox)
        if sorted(m["Message-ID"] for m in sent_messages) != sorted(m["Message-ID"] for m in handed_messages):
            failures.append("the Sent files do not hold what sendmail was handed")
        if len(inbox_messages) != INBOX_COUNT - len(DELETED):
            failures.append("the Inbox holds %d mails, expected %d" % (len(inbox_messages), INBOX_COUNT - len(DELETED)))
        expected = independent_count([(True, sent_messages), (False, inbox_messages)])
        saved_messages = mail_of(saved)
        if [m["Message-ID"] for m in saved_messages] != ["<in%d@example.net>" % (SAVED - 1)]:
            failures.append("%s holds %r" % (saved, [m["Message-ID"] for m in saved_messages]))
        if "unfinished" not in open(postponed, encoding="utf-8", errors="replace").read():
            failures.append("alpine postponed nothing into %s" % postponed)
        every_expected = independent_count([(True, sent_messages), (False, inbox_messages), (False, saved_messages)],
                                           own=[ALTERNATE])

        env = {k: v for k, v in os.environ.items() if k not in ("MAILDIR", "MAIL", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                                 "XDG_CACHE_HOME")}
        env["HOME"] = home
        env["XDG_DATA_HOME"] = os.path.join(work, "data")
        found = subprocess.run([report, "--find-store"], capture_output=True, text=True, timeout=60, env=env)
        want = ("folders in %s (Inbox %s, Sent %s) (%s)\nSent folder: %s\n" % (collection, inbox, sent_file,
                                                                              os.path.join(home, ".pinerc"), sent_file) +
                "".join("Sent folder archive: %s\n" % a for a in archives) + "Inbox: %s" % inbox)
        if found.returncode != 0 or found.stdout.strip() != want:
            failures.append("--find-store:\n%s%s\nexpected:\n%s" % (found.stdout, found.stderr, want))
        out = os.path.join(work, "report.json")
        for run in ("first run", "second run, from the summary cache"):
            done = subprocess.run([report, "--whole", "--json", out, "--top", "100000", "--quiet"],
                                  capture_output=True, text=True, timeout=120, env=env)
            if done.returncode != 0:
                failures.append("%s: quillet-report failed (%d): %s" % (run, done.returncode, done.stderr))
                continue
            with open(out, encoding="utf-8") as f:
                got = json.load(f)
            checks = {
                "totals": got["totals"],
                "years": {str(y["year"]): [y["sent"], y["received"]] for y in got["years"]},
                "identities": {e["address"]: e["count"] for e in got["identities"]},
                "recipients": {e["address"]: e["count"] for e in got["recipients"]},
                "topSenders": {e["address"]: e["count"] for e in got["topSenders"]},
            }
            for key, value in checks.items():
                if value != expected[key]:
                    failures.append("%s, %s:\n  quillet:  %r\n  expected: %r" % (run, key, value, expected[key]))
            past = time.time() - 3600
            for path in archives + [sent_file, inbox]:
                os.utime(path, (past, past))
        found = subprocess.run([report, "--find-store", "--folders", "all"], capture_output=True, text=True,
                               timeout=60, env=env)
        if found.returncode != 0 or not found.stdout.endswith("Inbox: %s\nFolder: %s\n" % (inbox, ARCHIVE)):
            failures.append("--find-store --folders all:\n%s%s" % (found.stdout, found.stderr))
        done = subprocess.run([report, "--folders", "all", "--whole", "--json", out, "--top", "100000", "--quiet"],
                              capture_output=True, text=True, timeout=120, env=env)
        if done.returncode != 0:
            failures.append("--folders all: quillet-report failed (%d): %s" % (done.returncode, done.stderr))
        else:
            with open(out, encoding="utf-8") as f:
                got = json.load(f)
            checks = {
                "totals": got["totals"],
                "years": {str(y["year"]): [y["sent"], y["received"]] for y in got["years"]},
                "identities": {e["address"]: e["count"] for e in got["identities"]},
                "topSenders": {e["address"]: e["count"] for e in got["topSenders"]},
            }
            for key, value in checks.items():
                if value != every_expected[key]:
                    failures.append("--folders all, %s:\n  quillet:  %r\n  expected: %r"
                                    % (key, value, every_expected[key]))

    if failures:
        print("\n".join(failures))
        return 1
    print("independent count: every figure equal for alpine's folders (%d sent in %d files, %d received; every "
          "folder: %d sent, %d received)" % (expected["totals"]["sent"], len(archives) + 1,
                                             expected["totals"]["received"], every_expected["totals"]["sent"],
                                             every_expected["totals"]["received"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
