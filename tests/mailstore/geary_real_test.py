#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report on the database a real Geary wrote, against an independent count.

Dovecot's imap process serves a Maildir on 127.0.0.1 behind a small front end that takes any LOGIN or
AUTHENTICATE PLAIN and then hands the connection to it (Geary refuses a pre-authenticated greeting).
Geary 43 runs under Xvfb in its own D-Bus session with a gnome-keyring-daemon holding the password and
the account given as its geary.ini (every message fetched, the Trash and Junk folders under odd names
in its [Folders]); it syncs the Inbox, Sent, an Archive with a subfolder (a copy of an Inbox message,
one without Message-ID, mail from the user's own address), Drafts and those Trash and Junk folders,
and is ended with "geary --quit". quillet-report then reads the account: the default run counts the
Inbox and Sent folder, --folders all every folder but Drafts, Trash and Junk, each message once, both
as Python's email package counts the server's files.

    geary_real_test.py QUILLET_REPORT

Exit status 77 (a skip) when Geary, Xvfb, dbus-run-session, gnome-keyring-daemon, secret-tool or
Dovecot's imap is not installed.
"""
import email
import email.policy
import email.utils
import json
import os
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
SYNC_SECONDS = 300
QUIT_SECONDS = 60
ACCOUNT = "account_01"

PEOPLE = [("Ann Lee", "ann@example.org"), ("=?UTF-8?B?SsO8cmdlbiBHcm/Dnw==?=", "jg@example.de"),
          ("\"Doe, Jane\"", "jane@example.com"), ("=?UTF-8?Q?Zo=C3=AB?=", "zoe@example.fr"),
          ("", "bare@example.net")]
# The folders besides the Inbox and Sent, and whether --folders all reads them: "Bin Of Mine" and
# "Spamtonne" are the account's Trash and Junk only by its geary.ini.
OTHERS = {"Archive": True, "Archive.2020": True, "Drafts": False, "Bin Of Mine": False, "Spamtonne": False}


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
    for program in ("/usr/bin/geary", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon",
                    "/usr/bin/secret-tool", IMAP):
        if not os.access(program, os.X_OK):
            print("SKIP: %s is not installed (scripts/setup.sh installs geary, xvfb, dbus, gnome-keyring, "
                  "libsecret-tools and dovecot-imapd)" % program)
            return SKIP
    root = tempfile.mkdtemp(prefix="quillet-geary-")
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


def write_server(maildir):
    """The server's mailbox as Dovecot's Maildir: {folder: [parsed message]}."""
    filed = {"INBOX": [], "Sent": []}
    filed.update({f: [] for f in OTHERS})
    for folder, count in (("INBOX", 24), ("Sent", 9)) + tuple((f, 4) for f in OTHERS):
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
            # The file's time is the server's INTERNALDATE: with every file of one second, Geary was seen
            # to take a message without a Message-ID for another message and to keep only that one.
            os.utime(name, (when + 7, when + 7))
            filed[folder].append(email.message_from_string(text, policy=email.policy.default))
    return filed


def expected_count(filed, every):
    """Totals and senders of received mail: Sent first, the Inbox, then the other folders read, each
    Message-ID once with --folders all; sent when in Sent or from the user's address."""
    own = {"me@example.org"} | {m["From"].addresses[0].addr_spec.lower() for m in filed["Sent"]}
    folders = ["Sent", "INBOX"] + (sorted(f for f, read in OTHERS.items() if read) if every else [])
    totals = {"sent": 0, "received": 0}
    senders = Counter()
    seen = set()
    for folder in folders:
        for m in filed[folder]:
            mid = m.get("Message-ID")
            if every and mid:
                if mid in seen:
                    continue
                seen.add(mid)
            address = m["From"].addresses[0].addr_spec
            mine = folder == "Sent" or (every and address.lower() in own)
            totals["sent" if mine else "received"] += 1
            if not mine:
                senders[address] += 1
    return totals, senders


def start_server(root, server, processes):
    mail_uid = 65534 if os.geteuid() == 0 else os.geteuid()
    mail_gid = 65534 if os.geteuid() == 0 else os.getegid()
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "%d:%d" % (mail_uid, mail_gid), server], check=True)
    config = os.path.join(root, "dovecot.conf")
    with open(config, "w") as out:
        out.write("base_dir = %s/run\nstate_dir = %s/state\nlog_path = %s/dovecot.log\nprotocols =\nssl = no\n"
                  "first_valid_uid = 1\nmail_location = maildir:~/Maildir\n"
                  "userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s\n}\n"
                  "passdb {\n  driver = static\n  args = nopassword=y\n}\n" % (root, root, root, mail_uid, mail_gid,
                                                                              server))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(1.0)
    stop = threading.Event()

    def drop():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(mail_gid)
            os.setuid(mail_uid)

    def relay(conn):
        # Any LOGIN or AUTHENTICATE PLAIN is taken; then Dovecot's imap process, started pre-authenticated
        # (its own greeting dropped), serves the rest of the connection.
        f = conn.makefile("rwb", buffering=0)
        f.write(b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")
        while True:
            line = f.readline()
            parts = line.split()
            if not line:
                conn.close()
                return
            if len(parts) < 2:
                continue
            tag, command = parts[0], parts[1].upper()
            if command == b"CAPABILITY":
                f.write(b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + b" OK done\r\n")
            elif command == b"LOGOUT":
                f.write(b"* BYE\r\n" + tag + b" OK done\r\n")
                conn.close()
                return
            elif command in (b"LOGIN", b"AUTHENTICATE"):
                if command == b"AUTHENTICATE" and len(parts) < 4:
                    f.write(b"+ \r\n")
                    f.readline()
                imap = subprocess.Popen([IMAP, "-c", config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL,
                                        env={"USER": "me", "HOME": server, "PATH": "/usr/bin:/bin"}, preexec_fn=drop)
                processes.append(imap)
                imap.stdout.readline()
                f.write(tag + b" OK logged in\r\n")

                def down():
                    while True:
                        data = os.read(imap.stdout.fileno(), 65536)
                        if not data:
                            break
                        conn.sendall(data)
                    conn.close()
                threading.Thread(target=down, daemon=True).start()
                while True:
                    try:
                        data = conn.recv(65536)
                    except OSError:
                        break
                    if not data:
                        break
                    imap.stdin.write(data)
                    imap.stdin.flush()
                imap.stdin.close()
                return
            else:
                f.write(tag + b" OK done\r\n" if command in (b"NOOP", b"ID") else tag + b" BAD not here\r\n")

    def serve():
        served = 0
        while not stop.is_set() and served < 50:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            served += 1
            conn.settimeout(None)
            threading.Thread(target=relay, args=(conn,), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1], stop


def run(report, root, processes):
    server = os.path.join(root, "server")
    filed = write_server(os.path.join(server, "Maildir"))
    port, stop = start_server(root, server, processes)

    home = os.path.join(root, "home")
    config = os.path.join(home, ".config", "geary", ACCOUNT)
    os.makedirs(config)
    with open(os.path.join(config, "geary.ini"), "w") as out:
        out.write("[Metadata]\nversion=1\nstatus=enabled\n\n[Account]\nordinal=1\nlabel=\nprefetch_days=-1\n"
                  "save_drafts=true\nsave_sent=true\nsender_mailboxes=Me <me@example.org>;\nservice_provider=other\n\n"
                  "[Folders]\ndrafts_folder=Drafts;\nsent_folder=Sent;\njunk_folder=Spamtonne;\n"
                  "trash_folder=Bin Of Mine;\n\n[Incoming]\ncredentials=custom\nhost=127.0.0.1\nlogin=me\n"
                  "port=%d\nremember_password=true\ntransport_security=none\n\n[Outgoing]\ncredentials=use-incoming\n"
                  "host=127.0.0.1\nport=2525\nremember_password=true\ntransport_security=none\n" % port)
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
        # The keyring's data folder is the test's; Geary's password entry (schema org.gnome.Geary: proto,
        # host, login) under both spellings of the protocol Geary versions use.
        out.write("#!/bin/sh\nmkdir -p %s/keyring\n"
                  "eval \"$(printf unlock | XDG_DATA_HOME=%s/keyring gnome-keyring-daemon --unlock "
                  "--components=secrets)\"\n"
                  "for proto in imap IMAP; do printf secret | secret-tool store --label=Geary xdg:schema "
                  "org.gnome.Geary proto $proto host 127.0.0.1 login me; done\n"
                  "geary > %s/geary.log 2>&1 &\npid=$!\n"
                  "for i in $(seq 1 %d); do [ -e %s ] && break; sleep 1; done\n"
                  "geary --quit\nfor i in $(seq 1 %d); do kill -0 $pid 2>/dev/null || exit 0; sleep 1; done\n"
                  "kill $pid\n" % (root, root, root, SYNC_SECONDS + 10, done, QUIT_SECONDS))
    os.chmod(script, 0o755)
    session = subprocess.Popen(["/usr/bin/dbus-run-session", "--", script], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    processes.append(session)
    database = os.path.join(env["XDG_DATA_HOME"], "geary", ACCOUNT, "geary.db")

    def synced():
        """The folders whose locations Geary has not all written yet, with how many it has."""
        want = {f.replace(".", "/"): len(m) for f, m in filed.items()}
        try:
            db = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=1)
            try:
                rows = db.execute("SELECT f.name, p.name, count(l.id), count(m.header) FROM FolderTable AS f "
                                  "LEFT JOIN FolderTable AS p ON p.id = f.parent_id LEFT JOIN MessageLocationTable "
                                  "AS l ON l.folder_id = f.id LEFT JOIN MessageTable AS m ON m.id = l.message_id "
                                  "GROUP BY f.id").fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return want
        have = {(parent + "/" if parent else "") + name: (count, headers) for name, parent, count, headers in rows}
        return {f: have.get(f) for f, n in want.items() if have.get(f) != (n, n)}
    deadline = time.time() + SYNC_SECONDS
    while time.time() < deadline and synced():
        time.sleep(1)
    behind = synced()
    open(done, "w").close()
    try:
        session.wait(QUIT_SECONDS + 20)
    except subprocess.TimeoutExpired:
        os.killpg(session.pid, 15)
    stop.set()
    if behind:
        fail("Geary did not sync the account within %d s (folders behind: %s)" % (SYNC_SECONDS, behind))

    failures = []
    for every in (False, True):
        out = os.path.join(root, "every.json" if every else "default.json")
        result = subprocess.run([report, "--store", "geary:" + os.path.dirname(database), "--whole", "--json", out,
                                 "--top", "1000", "--quiet"] + (["--folders", "all"] if every else []),
                                env=dict(env, XDG_DATA_HOME=os.path.join(root, "log")), capture_output=True,
                                text=True, timeout=60)
        what = "--folders all" if every else "the default run"
        if result.returncode != 0:
            fail("quillet-report (%s) failed: %s" % (what, result.stderr))
        with open(out, encoding="utf-8") as f:
            got = json.load(f)
        totals, senders = expected_count(filed, every)
        if got["totals"] != totals:
            failures.append("%s totals: got %s, expected %s" % (what, got["totals"], totals))
        if {e["address"]: e["count"] for e in got["topSenders"]} != dict(senders):
            failures.append("%s senders: got %s, expected %s" % (what, got["topSenders"], dict(senders)))
        if every and "me@example.org" not in [e["address"] for e in got["identities"]]:
            failures.append("--folders all identities: %s" % got["identities"])
    if failures:
        fail("\n".join(failures))
    print("ok: Geary synced %d messages into %d folders; the default run and --folders all count as Python's "
          "email package counts them" % (sum(len(m) for m in filed.values()), len(filed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
