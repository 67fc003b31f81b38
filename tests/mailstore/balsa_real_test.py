#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report on the layout a real Balsa made at its first start, against an independent count.

Balsa 2.6.4 starts under Xvfb in a private home and a D-Bus session of its own; its first-start
assistant is clicked through with xdotool (a POP3 server and an address given, the mail files it offers
taken as they are), and it writes ~/.balsa/config with its [mailbox-Inbox] and [mailbox-Sentbox] and
makes ~/mailbox and ~/mail/{outbox,sentbox,draftbox,trash}. Mail is then added to the Inbox and the
Sentbox with Python's mailbox module, as a fetch and a send would append it, and to the Outbox, Draftbox
and Trash Balsa made (a draft, a message waiting to go, a thrown-away copy of an Inbox message).
quillet-report, given only HOME (no MAIL), must find the store through Balsa's settings and count it
as Python's email package counts the Inbox and Sentbox, with --folders all too: those three are no
mail of the count.

    balsa_real_test.py QUILLET_REPORT

Exit status 77 (a skip) when balsa, Xvfb, xdotool or dbus-run-session is not installed.
"""
import email
import email.policy
import email.utils
import json
import mailbox
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

SKIP = 77
# Every wait is bounded: the whole test takes well under its ctest timeout.
WINDOW_SECONDS = 60
# Where the assistant's fields and buttons are on a 1024x768 screen (the window fills its width).
NEXT = (978, 444)
INCOMING_SERVER = (723, 65)
ADDRESS = (723, 317)
VERIFY = (585, 392)


def xdotool(env, *args, timeout=10):
    return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, text=True, timeout=timeout)


def wait_window(env, title):
    deadline = time.monotonic() + WINDOW_SECONDS
    while time.monotonic() < deadline:
        if xdotool(env, "search", "--name", "^" + title + "$").stdout.strip():
            return
        time.sleep(0.3)
    raise RuntimeError("Balsa never showed its page %r" % title)


def click(env, where):
    xdotool(env, "mousemove", str(where[0]), str(where[1]), "click", "1")
    time.sleep(0.5)


def first_start(home, work):
    """Balsa's first start, clicked through; returns once its settings and files are written."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    balsa = None
    try:
        display = xvfb.stdout.readline().decode().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        env = {"HOME": home, "DISPLAY": ":" + display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "USER": "ann",
               "NO_AT_BRIDGE": "1", "XDG_RUNTIME_DIR": os.path.join(work, "run"), "GSETTINGS_BACKEND": "memory"}
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        with open(os.path.join(work, "balsa.log"), "w") as log:
            balsa = subprocess.Popen(["dbus-run-session", "--", "balsa"], env=env, stdout=log, stderr=log,
                                     start_new_session=True)
        wait_window(env, "Welcome to Balsa!")
        time.sleep(1)
        click(env, NEXT)
        wait_window(env, "User Settings")
        time.sleep(1)
        click(env, INCOMING_SERVER)
        xdotool(env, "type", "--delay", "20", "127.0.0.1")
        xdotool(env, "mousemove", str(ADDRESS[0]), str(ADDRESS[1]), "click", "--repeat", "3", "1")
        xdotool(env, "type", "--delay", "20", "ann@example.org")
        click(env, NEXT)
        wait_window(env, "Mail Files")
        time.sleep(1)
        click(env, VERIFY)
        click(env, NEXT)
        config = os.path.join(home, ".balsa", "config")
        deadline = time.monotonic() + WINDOW_SECONDS
        while time.monotonic() < deadline and not (os.path.isfile(config) and "[mailbox-Sentbox]" in open(config).read()):
            time.sleep(0.3)
    finally:
        for process in (balsa, xvfb):
            if process is not None and process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()


def add_mail(path, messages):
    """Appends the messages to an mbox file as a mail program would, with Python's own writer."""
    box = mailbox.mbox(path, create=False)
    box.lock()
    try:
        for m in messages:
            box.add(mailbox.mboxMessage(m))
        box.flush()
    finally:
        box.unlock()
        box.close()


def make_mail(sent, n):
    when = 1600000000 + n * 86400 * 53
    lines = []
    if not sent and n % 3:
        lines.append("Received: from mx.example.net by mail.example.org; %s" % email.utils.formatdate(when + 900))
    sender = "Ann Balsa <ann@example.org>" if sent else "Sender %d <sender%d@example.net>" % (n % 4, n % 4)
    to = "Friend %d <friend%d@example.com>" % (n % 3, n % 3) if sent else "Ann Balsa <ann@example.org>"
    lines += ["From: " + sender, "To: " + to, "Subject: message %d" % n, "Date: " + email.utils.formatdate(when),
              "Message-ID: <%s%d@example.org>" % ("out" if sent else "in", n)]
    return ("\n".join(lines) + "\n\nHello.\n").encode()


def independent_count(folders):
    totals = {"sent": 0, "received": 0}
    years = Counter()
    senders, recipients = Counter(), Counter()
    for sent, path in folders:
        for raw in mailbox.mbox(path, create=False):
            message = email.message_from_bytes(raw.as_bytes(), policy=email.policy.default)
            received = message.get_all("Received") or []
            stamp = email.utils.parsedate_to_datetime(received[0].rsplit(";", 1)[1] if received else message["Date"])
            totals["sent" if sent else "received"] += 1
            years[(time.localtime(stamp.timestamp()).tm_year, sent)] += 1
            if sent:
                for address in message["To"].addresses:
                    recipients[address.addr_spec.lower()] += 1
            else:
                senders[message["From"].addresses[0].addr_spec] += 1
    return {"totals": totals,
            "years": {str(y): [years[(y, True)], years[(y, False)]] for y in sorted({y for y, _ in years})},
            "recipients": dict(recipients), "topSenders": dict(senders)}


def main():
    report = sys.argv[1]
    if not all(shutil.which(p) for p in ("balsa", "Xvfb", "xdotool", "dbus-run-session")):
        print("SKIP: needs balsa, Xvfb, xdotool and dbus-run-session (scripts/setup.sh installs them)")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="quillet-balsa-") as work:
        home = os.path.join(work, "home")
        os.makedirs(home)
        first_start(home, work)
        inbox = os.path.join(home, "mailbox")
        sentbox = os.path.join(home, "mail", "sentbox")
        for path in (os.path.join(home, ".balsa", "config"), inbox, sentbox):
            if not os.path.isfile(path):
                print("Balsa's first start did not write %s (see %s/balsa.log)" % (path, work))
                return 1
        add_mail(inbox, [make_mail(False, n) for n in range(14)])
        add_mail(sentbox, [make_mail(True, n) for n in range(6)])
        mail = os.path.join(home, "mail")
        add_mail(os.path.join(mail, "draftbox"), [make_mail(True, 20)])
        add_mail(os.path.join(mail, "outbox"), [make_mail(True, 21)])
        add_mail(os.path.join(mail, "trash"), [make_mail(False, 3), make_mail(False, 22)])
        expected = independent_count([(True, sentbox), (False, inbox)])

        env = {k: v for k, v in os.environ.items() if k not in ("MAILDIR", "MAIL", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                                 "XDG_CACHE_HOME")}
        env["HOME"] = home
        env["XDG_DATA_HOME"] = os.path.join(work, "data")
        found = subprocess.run([report, "--find-store"], capture_output=True, text=True, timeout=60, env=env)
        want = "Sent folder: %s\nInbox: %s" % (sentbox, inbox)
        if found.returncode != 0 or "(balsa)" not in found.stdout or want not in found.stdout:
            failures.append("--find-store:\n%s%s\nexpected the store (balsa) with\n%s" % (found.stdout, found.stderr, want))
        listed = subprocess.run([report, "--find-store", "--folders", "all"], capture_output=True, text=True,
                                timeout=60, env=env).stdout
        if not listed.endswith("Inbox: %s\n" % inbox):
            failures.append("--find-store --folders all lists more than the Inbox and Sentbox:\n%s" % listed)
        out = os.path.join(work, "report.json")
        for folders in ([], ["--folders", "all"]):
            done = subprocess.run([report] + folders + ["--whole", "--json", out, "--top", "100000", "--quiet"],
                                  capture_output=True, text=True, timeout=120, env=env)
            if done.returncode != 0:
                failures.append("quillet-report %s failed (%d): %s" % (folders, done.returncode, done.stderr))
                continue
            with open(out, encoding="utf-8") as f:
                got = json.load(f)
            checks = {
                "totals": got["totals"],
                "years": {str(y["year"]): [y["sent"], y["received"]] for y in got["years"]},
                "recipients": {e["address"]: e["count"] for e in got["recipients"]},
                "topSenders": {e["address"]: e["count"] for e in got["topSenders"]},
            }
            for key, value in checks.items():
                if value != expected[key]:
                    failures.append("%s %s:\n  quillet:  %r\n  expected: %r" % (folders, key, value, expected[key]))
    if failures:
        print("\n".join(failures))
        return 1
    print("independent count: every figure equal for Balsa's first-start layout (%d sent, %d received)"
          % (expected["totals"]["sent"], expected["totals"]["received"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
