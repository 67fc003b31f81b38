#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report on the summary database a real Evolution wrote, against an independent count.

Dovecot's imap process serves a Maildir on 127.0.0.1 behind a small pre-authenticated front end (a
PREAUTH greeting, so Evolution needs no password). Evolution 3.46 runs under Xvfb in its own D-Bus
session with an IMAP account given as key files (CheckAll, no subscriptions, the identity's Sent
folder on the server), syncs the Inbox at start and every folder at its first refresh (a minute), and
is ended with "evolution --quit". quillet-report then reads the account by its name; its counts must
equal a count of the same messages with Python's email package, and a second run over the summary
cache the first one wrote must give the same export with every row from the cache. The server also
holds an Archive with a subfolder (a copy of an Inbox message, one without Message-ID, mail from the
user's own address), Drafts, a Trash and Junk folder under odd names that only the account's
settings name (RealTrashPath, RealJunkPath) and one the server alone marks \Trash (SPECIAL-USE):
quillet-report --folders all must count what Python counts of the Inbox, Sent and the archives, each
message once.

    evolution_real_test.py QUILLET_REPORT

Exit status 77 (a skip) when Evolution, Xvfb, dbus-run-session or Dovecot's imap is not installed.
"""
import email
import email.policy
import email.utils
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

SKIP = 77
IMAP = "/usr/lib/dovecot/imap"
# Every wait is bounded: Evolution's first refresh of all folders comes after a minute, and on a
# machine busy with the sanitizer builds' tests its sync of the Sent folder was seen to take over 150 s.
SYNC_SECONDS = 300
QUIT_SECONDS = 60
ACCOUNT = "quillet-test-account"

PEOPLE = [("Ann Lee", "ann@example.org"), ("=?UTF-8?B?SsO8cmdlbiBHcm/Dnw==?=", "jg@example.de"),
          ("\"Doe, Jane\"", "jane@example.com"), ("=?UTF-8?Q?Zo=C3=AB?=", "zoe@example.fr"),
          ("", "bare@example.net")]


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def message(sender, to, when, subject, received):
    date = email.utils.formatdate(when)
    head = "Received: from mx.example.org by mail.example.org; %s\n" % date if received else ""
    frm = ("%s <%s>" % sender) if sender[0] else sender[1]
    return (head + "From: %s\nTo: %s\nSubject: %s\nDate: %s\nMessage-ID: <%d.%s@example.org>\n\nHello.\n" %
            (frm, to, subject, date, when, subject.replace(" ", ".")))


def main():
    report = sys.argv[1]
    for program in ("/usr/bin/evolution", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session", IMAP):
        if not os.access(program, os.X_OK):
            print("SKIP: %s is not installed (scripts/setup.sh installs evolution, xvfb, dbus and dovecot-imapd)"
                  % program)
            return SKIP
    root = tempfile.mkdtemp(prefix="quillet-evolution-")
    os.chmod(root, 0o755)
    processes = []
    try:
        return run(report, root, processes)
    finally:
        for p in processes:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["rm", "-rf", root])


def run(report, root, processes):
    # The server's mailbox: an Inbox and a Sent folder, written as Dovecot's Maildir.
    server = os.path.join(root, "server")
    maildir = os.path.join(server, "Maildir")
    expected = {"INBOX": [], "Sent": []}
    # The other folders (Evolution names them Archive/2020): counted or not with --folders all.
    # "Rundablage" is the server's \Trash (SPECIAL-USE) only, under no name the left-out list knows.
    others = {"Archive": True, "Archive.2020": True, "Drafts": False, "Bin Of Mine": False, "Spamtonne": False,
              "Rundablage": False}
    filed = {folder: [] for folder in others}
    for folder, count in (("INBOX", 24), ("Sent", 9)) + tuple((f, 4) for f in others):
        base = maildir if folder == "INBOX" else os.path.join(maildir, "." + folder)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        for i in range(count):
            when = 1600000000 + i * 86400 * 17 + (0 if folder == "INBOX" else 3600)
            if folder == "INBOX":
                text = message(PEOPLE[i % len(PEOPLE)], "Me <me@example.org>", when, "in %d" % i, i % 4 != 0)
            elif folder == "Sent":
                text = message(("Me", "me@example.org"), "%s <%s>" % PEOPLE[i % 4], when, "out %d" % i, False)
            elif i == 0:
                # A copy of an Inbox message, its Message-ID the same.
                text = message(PEOPLE[1], "Me <me@example.org>", 1600000000 + 86400 * 17, "in 1", True)
            elif i == 1:
                text = message(("Me", "me@example.org"), "Ann <ann@example.org>", when + 60, "kept %s" % folder, False)
            else:
                text = message(PEOPLE[i], "Me <me@example.org>", when + 120, "%s %d" % (folder, i), True)
                if i == 2:
                    text = text.replace("Message-ID: <", "X-Was-Id: <")
            name = os.path.join(base, "cur", "%d.m%d_%s.server:2,S" % (when, i, folder.replace(" ", "")))
            with open(name, "w") as out:
                out.write(text)
            parsed = email.message_from_string(text, policy=email.policy.default)
            (expected[folder] if folder in expected else filed[folder]).append(parsed)
    mail_uid = 65534 if os.geteuid() == 0 else os.geteuid()
    mail_gid = 65534 if os.geteuid() == 0 else os.getegid()
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "%d:%d" % (mail_uid, mail_gid), server], check=True)
    config = os.path.join(root, "dovecot.conf")
    with open(config, "w") as out:
        out.write("base_dir = %s/run\nstate_dir = %s/state\nlog_path = %s/dovecot.log\nprotocols =\nssl = no\n"
                  "first_valid_uid = 1\nmail_location = maildir:~/Maildir\n"
                  "userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s\n}\n"
                  "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
                  "namespace inbox {\n  inbox = yes\n  mailbox Rundablage {\n    special_use = \\Trash\n  }\n}\n"
                  % (root, root, root, mail_uid, mail_gid, server))
    # The pre-authenticated front end: each connection gets Dovecot's imap process on its socket.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(1.0)
    port = listener.getsockname()[1]
    stop = threading.Event()

    def serve():
        served = 0
        while not stop.is_set() and served < 50:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            served += 1

            def drop():
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(mail_gid)
                    os.setuid(mail_uid)
            subprocess.Popen([IMAP, "-c", config], stdin=conn, stdout=conn, stderr=subprocess.DEVNULL,
                             env={"USER": "me", "HOME": server, "PATH": "/usr/bin:/bin"}, preexec_fn=drop)
            conn.close()
    front = threading.Thread(target=serve, daemon=True)
    front.start()

    home = os.path.join(root, "home")
    sources = os.path.join(home, ".config", "evolution", "sources")
    os.makedirs(sources)
    with open(os.path.join(sources, ACCOUNT + ".source"), "w") as out:
        out.write("[Data Source]\nDisplayName=Quillet Test\nEnabled=true\nParent=\n\n[Mail Account]\n"
                  "BackendName=imapx\nIdentityUid=quillet-test-identity\nNeedsInitialSetup=false\n\n"
                  "[Authentication]\nHost=127.0.0.1\nMethod=\nPort=%d\nRememberPassword=true\nUser=me\n\n"
                  "[Security]\nMethod=none\n\n[Offline]\nStaySynchronized=true\n\n[Refresh]\nEnabled=true\n"
                  "IntervalMinutes=1\n\n[Imapx Backend]\nCheckAll=true\nCheckSubscribed=false\n"
                  "UseSubscriptions=false\nFilterInbox=false\nUseIdle=false\nConcurrentConnections=1\n"
                  "UseRealTrashPath=true\nRealTrashPath=Bin Of Mine\nUseRealJunkPath=true\nRealJunkPath=Spamtonne\n"
                  % port)
    with open(os.path.join(sources, "quillet-test-identity.source"), "w") as out:
        out.write("[Data Source]\nDisplayName=me@example.org\nEnabled=true\nParent=%s\n\n[Mail Identity]\n"
                  "Address=me@example.org\nName=Me\n\n[Mail Submission]\nSentFolder=folder://%s/Sent\n"
                  "TransportUid=quillet-test-transport\nUseSentFolder=true\n" % (ACCOUNT, ACCOUNT))
    with open(os.path.join(sources, "quillet-test-transport.source"), "w") as out:
        out.write("[Data Source]\nDisplayName=me@example.org\nEnabled=true\nParent=%s\n\n[Mail Transport]\n"
                  "BackendName=sendmail\n" % ACCOUNT)
    # No network monitor here: Evolution is told it is online.
    settings = os.path.join(home, ".config", "glib-2.0", "settings")
    os.makedirs(settings)
    with open(os.path.join(settings, "keyfile"), "w") as out:
        out.write("[org/gnome/evolution-data-server]\nnetwork-monitor-gio-name='always-online'\n\n"
                  "[org/gnome/evolution/shell]\nstart-offline=false\n")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_RUNTIME_DIR": runtime,
           "GSETTINGS_BACKEND": "keyfile", "NO_AT_BRIDGE": "1", "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           "TZ": os.environ.get("TZ", "UTC")}
    xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    processes.append(xvfb)
    display = xvfb.stdout.readline().decode().strip()
    if not display:
        fail("Xvfb did not start")
    env["DISPLAY"] = ":" + display
    done = os.path.join(root, "synced")
    script = os.path.join(root, "session.sh")
    with open(script, "w") as out:
        out.write("#!/bin/sh\nevolution --online > %s/evolution.log 2>&1 &\npid=$!\n"
                  "for i in $(seq 1 %d); do [ -e %s ] && break; sleep 1; done\n"
                  "evolution --quit\nfor i in $(seq 1 %d); do kill -0 $pid 2>/dev/null || exit 0; sleep 1; done\n"
                  "kill $pid\n" % (root, SYNC_SECONDS + 10, done, QUIT_SECONDS))
    os.chmod(script, 0o755)
    session = subprocess.Popen(["/usr/bin/dbus-run-session", "--", script], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    processes.append(session)
    database = os.path.join(env["XDG_CACHE_HOME"], "evolution", "mail", ACCOUNT, "folders.db")

    def rows(table):
        try:
            db = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=1)
            try:
                return db.execute('SELECT count(*) FROM "%s"' % table).fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return -1
    tables = dict(expected, **{f.replace(".", "/"): m for f, m in filed.items()})

    def unsynced():
        return {t: rows(t) for t, m in tables.items() if rows(t) != len(m)}
    deadline = time.time() + SYNC_SECONDS
    while time.time() < deadline and unsynced():
        time.sleep(1)
    synced = not unsynced()
    open(done, "w").close()
    try:
        session.wait(QUIT_SECONDS + 20)
    except subprocess.TimeoutExpired:
        os.killpg(session.pid, 15)
    stop.set()
    if not synced:
        fail("Evolution did not sync the account within %d s (rows of the folders behind: %s)" %
             (SYNC_SECONDS, unsynced()))

    # quillet-report reads the account by its name, as a user would name it.
    csv = os.path.join(root, "out.csv")
    result = subprocess.run([report, "--store", "evolution:Quillet Test", "--whole", "--csv", csv, "--script",
                             os.devnull], env=dict(env, XDG_DATA_HOME=os.path.join(root, "log")),
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        fail("quillet-report failed: " + result.stderr)
    with open(csv, encoding="utf-8") as f:
        lines = [line.rstrip("\r\n") for line in f if line.strip()]
    # The independent count: delivery time the Received: date, else the Date; the Inbox's senders by address.
    years = Counter()
    senders = Counter()
    for folder, messages in expected.items():
        for m in messages:
            received = m.get("Received")
            when = email.utils.parsedate_to_datetime(received.split(";")[-1] if received else m["Date"])
            years[(when.astimezone().year, folder)] += 1
            if folder == "INBOX":  # the export's senders are those of received mail
                senders[m["From"].addresses[0].addr_spec] += 1
    got_years = Counter()
    got_senders = Counter()
    for line in lines:
        if line.startswith("Time:"):
            fields = line.split(",")
            year = int(fields[0].split("'")[1])
            got_years[(year, "Sent")] += int(fields[1].split(":")[1])
            got_years[(year, "INBOX")] += int(fields[2].split(":")[1])
        elif line.startswith("Sender:"):
            address, count = line[len("Sender:"):].rsplit(",", 2)[:2]
            got_senders[address] += int(count)
    got_years = Counter({k: v for k, v in got_years.items() if v})
    if got_years != years:
        fail("messages per year and folder: got %s, expected %s" % (dict(got_years), dict(years)))
    if got_senders != senders:
        fail("messages per sender: got %s, expected %s" % (dict(got_senders), dict(senders)))
    summary = result.stderr.strip().splitlines()[-1] if result.stderr.strip() else ""
    total = len(expected["INBOX"]) + len(expected["Sent"])
    if "%d messages read" % total not in summary or "folders.db: Sent" not in summary:
        fail("summary line: " + summary)
    # Again over the summary cache the first run wrote: the same export, every row from the cache.
    cached_csv = os.path.join(root, "cached.csv")
    cached = subprocess.run([report, "--store", "evolution:Quillet Test", "--whole", "--csv", cached_csv, "--script",
                             os.devnull], env=dict(env, XDG_DATA_HOME=os.path.join(root, "log")),
                            capture_output=True, text=True, timeout=60)
    if cached.returncode != 0:
        fail("quillet-report over the cache failed: " + cached.stderr)
    with open(csv, "rb") as f, open(cached_csv, "rb") as g:
        if f.read() != g.read():
            fail("the export over the summary cache differs from the first run's")
    with open(os.path.join(root, "log", "fenwold", "Tovane", "Quillet_Log.txt"), encoding="utf-8") as f:
        log = f.read()
    for folder, messages in expected.items():
        used = re.search(r"folders\.db: %s: (?:used|updated), (\d+) of (\d+) messages from the cache" % folder, log)
        if not used or used.group(1) != used.group(2) or int(used.group(1)) != len(messages):
            fail("the second run did not take every %s row from the summary cache: %s" %
                 (folder, "\n".join(line for line in log.splitlines() if "summary cache" in line)))
    # Found by the discovery alone, after Evolution wrote its local folders ("On This Computer") last,
    # as it does at every start: Evolution's own choice is the account that sends and holds the mail,
    # not the local folders without it, and the count is the same.
    local = os.path.join(env["XDG_DATA_HOME"], "evolution", "mail", "local", "folders.db")
    if not os.path.isfile(local):
        fail("Evolution wrote no local folders at %s" % local)
    later = time.time() + 5
    os.utime(local, (later, later))
    # The discovery reads Evolution's folders under the home's XDG folders (the log goes there too).
    found_env = dict(env)
    found = subprocess.run([report, "--find-store"], env=found_env, capture_output=True, text=True, timeout=60)
    if found.returncode != 0 or ("evolution:" + os.path.dirname(database)) not in found.stdout:
        fail("--find-store with the local folders written last: %s %s" % (found.stdout, found.stderr))
    discovered_csv = os.path.join(root, "discovered.csv")
    discovered = subprocess.run([report, "--whole", "--csv", discovered_csv, "--script", os.devnull], env=found_env,
                                capture_output=True, text=True, timeout=60)
    if discovered.returncode != 0:
        fail("quillet-report by the discovery failed: " + discovered.stderr)
    with open(csv, "rb") as f, open(discovered_csv, "rb") as g:
        if f.read() != g.read():
            fail("the export of the discovered store differs from the named account's")
    # Every folder: the Sent folder first, the Inbox, then the archives; the Trash and Junk folders the
    # account's settings name, and Drafts, are left out; each Message-ID once, a message without one
    # always; sent when from the identity's address or a Sent folder's sender.
    own = {"me@example.org"} | {m["From"].addresses[0].addr_spec.lower() for m in expected["Sent"]}
    want = {"sent": 0, "received": 0}
    want_senders = Counter()
    seen = set()
    counted = [("Sent", expected["Sent"]), ("INBOX", expected["INBOX"])] + \
        sorted((f, m) for f, m in filed.items() if others[f])
    for folder, messages in counted:
        for m in messages:
            mid = m.get("Message-ID")
            if mid and mid in seen:
                continue
            if mid:
                seen.add(mid)
            address = m["From"].addresses[0].addr_spec
            mine = folder == "Sent" or address.lower() in own
            want["sent" if mine else "received"] += 1
            if not mine:
                want_senders[address] += 1
    every_json = os.path.join(root, "every.json")
    every = subprocess.run([report, "--store", "evolution:Quillet Test", "--folders", "all", "--whole", "--json",
                            every_json, "--top", "1000", "--quiet"],
                           env=dict(env, XDG_DATA_HOME=os.path.join(root, "log")), capture_output=True, text=True,
                           timeout=60)
    if every.returncode != 0:
        fail("quillet-report --folders all failed: " + every.stderr)
    with open(every_json, encoding="utf-8") as f:
        got = json.load(f)
    if got["totals"] != want:
        fail("--folders all totals: got %s, expected %s" % (got["totals"], want))
    if {e["address"]: e["count"] for e in got["topSenders"]} != dict(want_senders):
        fail("--folders all senders: got %s, expected %s" % (got["topSenders"], dict(want_senders)))
    if "me@example.org" not in [e["address"] for e in got["identities"]]:
        fail("--folders all identities: %s" % got["identities"])
    print("ok: %d Inbox and %d Sent messages synced by Evolution, counted as Python's email package counts them; "
          "every folder: %d sent, %d received" % (len(expected["INBOX"]), len(expected["Sent"]), want["sent"],
                                                 want["received"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
