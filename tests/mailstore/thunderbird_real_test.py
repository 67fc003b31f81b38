#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report on a profile that a real Thunderbird synced, against an independent count.

Dovecot's imap process serves a Maildir on 127.0.0.1 behind a small pre-authenticated front end (a
PREAUTH greeting, so Thunderbird logs in without a password prompt). Thunderbird 153 runs headless with
an IMAP account that keeps no offline copies, syncs every folder (asked through Marionette) and quits
through Marionette, so it writes .msf summaries and no messages. quillet-report then reads the profile;
its counts must equal a count of the same messages with Python's email package, and so must those of
a second run, which takes every row from the summary cache. The Sent summary Thunderbird wrote is then
cut and corrupted: the run fails naming the file and the byte, in its reason and in the log (the cache
of the whole file never stands in for it), and writes no report. Thunderbird started again then files mail on the server as a
user does (copies into a folder it makes, archives into Archives/<year>, deletes into the Trash it
makes, makes a virtual folder) and syncs every folder: quillet-report --folders all must count every
folder as Python counts the server's messages in the folders Thunderbird's flags leave in.

    thunderbird_real_test.py QUILLET_REPORT [SEED]

Exit status 77 (a skip) when Thunderbird or Dovecot's imap is not installed.
"""
import datetime
import email
import email.policy
import email.utils
import json
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

SKIP = 77
IMAP = "/usr/lib/dovecot/imap"
# Every wait is bounded: the whole test takes well under its ctest timeout.
SYNC_SECONDS = 90
QUIT_SECONDS = 60

ME = ("Me", "me@home.example")
PEOPLE = [
    ("Anna Berg", "anna@berg.example"),
    ("", "bob@mail.example"),
    ("Jörg Fähr", "joerg@faehr.example"),
    ("Ольга Петрова", "olga@yandex.example"),
    ("Smith, John", "john@smith.example"),
    ("高橋 健", "ken@jp.example"),
]


def mailbox(name, address):
    return email.utils.formataddr((name, address), charset="utf-8") if name else address


def make_message(rng, sent, number):
    """One message's bytes and its delivery time (the Received: time where there is one, else Date)."""
    date = datetime.datetime(2021, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        seconds=rng.randrange(3 * 365 * 86400))
    zone = datetime.timezone(datetime.timedelta(hours=rng.choice([-5, 0, 1, 2, 9])))
    sender = ME if sent else rng.choice(PEOPLE)
    to = [rng.choice(PEOPLE) for _ in range(rng.randint(1, 3))]
    cc = [rng.choice(PEOPLE) for _ in range(rng.randint(0, 2))]
    lines = []
    delivered = date
    if not sent and number % 3 != 0:
        # A relay's Received: line, hours after the Date and sometimes in the next year.
        delivered = date + datetime.timedelta(hours=rng.randint(1, 30))
        lines.append("Received: from mx.example.org by mail.home.example; " +
                     email.utils.format_datetime(delivered.astimezone(zone)))
    lines.append("From: " + mailbox(*sender))
    lines.append("To: " + ", ".join(mailbox(*p) for p in ([ME] if not sent and number % 2 else []) + to))
    if cc:
        lines.append("Cc: " + ", ".join(mailbox(*p) for p in cc))
    lines.append("Subject: message %d" % number)
    lines.append("Date: " + email.utils.format_datetime(date.astimezone(zone)))
    lines.append("Message-ID: <%s%d@home.example>" % ("out" if sent else "in", number))
    return ("\r\n".join(lines) + "\r\n\r\nHello.\r\n").encode("utf-8"), delivered


def write_maildir(home, rng, inbox_count, sent_count):
    messages = {"INBOX": [], "Sent": []}
    for folder, count in (("INBOX", inbox_count), ("Sent", sent_count)):
        base = os.path.join(home, "Maildir") if folder == "INBOX" else os.path.join(home, "Maildir", ".Sent")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        for n in range(count):
            data, delivered = make_message(rng, folder == "Sent", n)
            path = os.path.join(base, "cur", "%d.M%dP1.server:2,S" % (1700000000 + n, n))
            with open(path, "wb") as f:
                f.write(data)
            # The server's arrival time (IMAP INTERNALDATE) is the file's time; set apart from both dates.
            stamp = delivered.timestamp() + 600
            os.utime(path, (stamp, stamp))
            messages[folder].append(data)
    return messages


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def independent_count(messages):
    """What the store holds, counted from the messages themselves."""
    totals = {"sent": 0, "received": 0}
    years = Counter()
    identities, recipients, senders = Counter(), Counter(), Counter()
    week_hours = {"sent": [[0] * 24 for _ in range(7)], "received": [[0] * 24 for _ in range(7)]}
    times = []
    for folder, items in messages.items():
        sent = folder == "Sent"
        for data in items:
            message = email.message_from_bytes(data, policy=email.policy.default)
            received = message.get_all("Received") or []
            stamp = email.utils.parsedate_to_datetime(
                received[0].rsplit(";", 1)[1] if received else message["Date"])
            local = time.localtime(stamp.timestamp())
            totals["sent" if sent else "received"] += 1
            years[(local.tm_year, sent)] += 1
            week_hours["sent" if sent else "received"][(local.tm_wday + 1) % 7][local.tm_hour] += 1
            times.append(time.strftime("%Y-%m-%dT%H:%M:%S", local))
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
    year_list = {y: [years[(y, True)], years[(y, False)]] for y in sorted({y for y, _ in years})}
    return {"totals": totals, "years": year_list, "identities": dict(identities),
            "recipients": dict(recipients), "topSenders": dict(senders), "weekHours": week_hours,
            "firstMail": min(times), "lastMail": max(times)}


def count_every_folder(folders):
    """A count of every folder: `folders` is [(is the Sent folder, [email.message.EmailMessage])] in the
    walk's order (the Sent folder, the Inbox, the others). Each Message-ID counts once (a message
    without one always); a message is sent in the Sent folder, or when its From is the identity's
    address or a From address of the Sent folder."""
    own = {ascii_lower(ME[1])}
    for sent, items in folders:
        if sent:
            own.update(ascii_lower(m["From"].addresses[0].addr_spec) for m in items)
    totals = {"sent": 0, "received": 0}
    identities, senders, years = Counter(), Counter(), Counter()
    seen = set()
    for sent, items in folders:
        for message in items:
            mid = message["Message-ID"]
            if mid:
                if mid in seen:
                    continue
                seen.add(mid)
            sender = message["From"].addresses[0].addr_spec
            mine = sent or ascii_lower(sender) in own
            totals["sent" if mine else "received"] += 1
            if mine:
                identities[ascii_lower(sender)] += 1
            else:
                senders[sender] += 1
            received = message.get_all("Received") or []
            stamp = email.utils.parsedate_to_datetime(received[0].rsplit(";", 1)[1] if received else message["Date"])
            years[(time.localtime(stamp.timestamp()).tm_year, mine)] += 1
    return {"totals": totals, "identities": dict(identities), "topSenders": dict(senders),
            "years": {y: [years[(y, True)], years[(y, False)]] for y in sorted({y for y, _ in years})}}


def compare_every_folder(what, got, expected, failures):
    checks = {"totals": got["totals"],
              "identities": {e["address"]: e["count"] for e in got["identities"]},
              "topSenders": {e["address"]: e["count"] for e in got["topSenders"]},
              "years": {y["year"]: [y["sent"], y["received"]] for y in got["years"]}}
    for key, value in checks.items():
        if value != expected[key]:
            failures.append("%s, %s:\n  quillet:  %r\n  expected: %r" % (what, key, value, expected[key]))


class PreauthFrontEnd:
    """Accepts IMAP connections on 127.0.0.1 and hands each to Dovecot's imap process, already logged in."""

    def __init__(self, home, config, user):
        self.home, self.config, self.user = home, config, user
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.server.settimeout(0.5)
        self.port = self.server.getsockname()[1]
        self.stop = threading.Event()
        self.processes = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        deadline = time.monotonic() + SYNC_SECONDS + QUIT_SECONDS + 60
        while not self.stop.is_set() and time.monotonic() < deadline and len(self.processes) < 50:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        command = ["env", "-i", "USER=tester", "HOME=" + self.home, "MAIL=maildir:~/Maildir", IMAP, "-c",
                   self.config]
        if os.geteuid() == 0:
            # Dovecot refuses to serve mail as root.
            command = ["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                       "--clear-groups"] + command
        # Pipes, not the socket: imap refuses a socket as its standard input.
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, bufsize=0)
        self.processes.append(process)

        def client_to_imap():
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    process.stdin.write(data)
            except OSError:
                pass
            try:
                process.stdin.close()
            except OSError:
                pass

        threading.Thread(target=client_to_imap, daemon=True).start()
        try:
            while True:
                data = process.stdout.read(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        conn.close()
        process.wait()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.server.close()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()


class Marionette:
    """Marionette's protocol: length-prefixed JSON, [0, id, command, params] answered by [1, id, error, result]."""

    def __init__(self, port, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.sock.settimeout(SYNC_SECONDS + 10)
        self.buffer = b""
        self.next_id = 0
        self.read()  # the greeting

    def read(self):
        while b":" not in self.buffer:
            self.receive()
        length, rest = self.buffer.split(b":", 1)
        length = int(length)
        self.buffer = rest
        while len(self.buffer) < length:
            self.receive()
        packet, self.buffer = self.buffer[:length], self.buffer[length:]
        return json.loads(packet)

    def receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("Marionette closed the connection")
        self.buffer += data

    def call(self, command, params):
        self.next_id += 1
        data = json.dumps([0, self.next_id, command, params]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            answer = self.read()
            if answer[0] == 1 and answer[1] == self.next_id:
                if answer[2]:
                    raise RuntimeError("%s: %s" % (command, answer[2].get("message", answer[2])))
                return answer[3]


# Runs in Thunderbird's chrome: asks every folder of the account for its messages and waits until the
# folders hold the counts expected (or the time is up), then answers the counts.
SYNC_SCRIPT = """
const [expected, seconds, done] = arguments;
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const root = MailServices.accounts.defaultAccount.incomingServer.rootFolder;
const counts = () => Object.fromEntries(root.descendants.map(f => [f.name, f.getTotalMessages(false)]));
const deadline = Date.now() + seconds * 1000;
let asked = 0;
const poll = () => {
  const now = counts();
  if (Object.entries(expected).every(([name, n]) => now[name] === n) || Date.now() > deadline) {
    done(now);
    return;
  }
  if (Date.now() >= asked + 5000) {
    asked = Date.now();
    for (const folder of root.descendants) {
      folder.updateFolder(null);
    }
  }
  setTimeout(poll, 250);
};
poll();
"""


# Runs in Thunderbird's chrome on the synced account: files mail on the server as a user does, so
# that Thunderbird itself makes more folders: copies of Inbox and Sent mail into a new folder, archives
# (Archives/<year>), deletes into its Trash (made when the server has none), and makes a virtual folder
# (a saved search). Each step waits a bounded time for Thunderbird to say it is done.
FILE_SCRIPT = """
const [done] = arguments;
(async () => {
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const { MessageArchiver } = ChromeUtils.importESModule("resource:///modules/MessageArchiver.sys.mjs");
const { VirtualFolderHelper } = ChromeUtils.importESModule("resource:///modules/VirtualFolderWrapper.sys.mjs");
const root = MailServices.accounts.defaultAccount.incomingServer.rootFolder;
const inbox = root.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
const sent = root.getFolderWithFlags(Ci.nsMsgFolderFlags.SentMail);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const bounded = promise => Promise.race([promise, sleep(20000)]);
const listener = resolve => ({ onStartCopy() {}, onProgress() {}, setMessageKey() {}, getMessageId() {},
                               onStopCopy(status) { resolve(status); } });
const copy = (from, to, headers) => bounded(new Promise(resolve =>
  MailServices.copy.copyMessages(from, headers, to, false, listener(resolve), null, false)));
const messages = [...inbox.messages];
const sentMessages = [...sent.messages];
const made = async name => {
  root.createSubfolder(name, null);
  for (let i = 0; i < 150 && !root.containsChildNamed(name); i++) {
    await sleep(200);
  }
  return root.getChildNamed(name);
};
const projects = await made("Projects");
// The identity's archive folder, made before the archiver makes its year folders in it.
await made("Archives");
await copy(inbox, projects, messages.slice(0, 5));
await copy(sent, projects, sentMessages.slice(0, 3));
await bounded(new Promise(resolve => {
  const archiver = new MessageArchiver();
  archiver.oncomplete = resolve;
  archiver.archiveMessages(messages.slice(5, 10));
}));
await bounded(new Promise(resolve =>
  inbox.deleteMessages(messages.slice(10, 13), null, false, false, listener(resolve), false)));
VirtualFolderHelper.createNewVirtualFolder("Unread mail", root, inbox.URI, "ALL", false);
done("filed");
})().catch(error => done("error: " + String(error) + " " + error.stack));
"""

# Runs in Thunderbird's chrome: updates every folder until each holds the count the server has (or the
# time is up); answers each folder (by its path on the server) with its flags, count and file.
SETTLE_SCRIPT = """
const [expected, seconds, done] = arguments;
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const root = MailServices.accounts.defaultAccount.incomingServer.rootFolder;
const key = f => decodeURIComponent(f.URI.replace(/^imap:[/][/][^/]*[/]/, ""));
const deadline = Date.now() + seconds * 1000;
let asked = 0;
const poll = () => {
  const now = Object.fromEntries(root.descendants.map(f => [key(f), f.getTotalMessages(false)]));
  if (Object.entries(expected).every(([name, n]) => now[name] === n) || Date.now() > deadline) {
    done(Object.fromEntries(root.descendants.map(f => [key(f),
      { flags: f.flags, count: f.getTotalMessages(false), path: f.filePath.path }])));
    return;
  }
  if (Date.now() >= asked + 5000) {
    asked = Date.now();
    for (const folder of root.descendants) {
      folder.updateFolder(null);
    }
  }
  setTimeout(poll, 250);
};
poll();
"""

# Thunderbird's folder flags: the folders a count of every folder leaves out, and a virtual folder.
LEFT_OUT_FLAGS = 0x20 | 0x100 | 0x400 | 0x800 | 0x400000 | 0x40000000


def server_folders(home):
    """The messages of each folder of the server's Maildir (Dovecot's Maildir++), by its IMAP name."""
    root = os.path.join(home, "Maildir")
    folders = {"INBOX": root}
    for name in os.listdir(root):
        if name.startswith(".") and os.path.isdir(os.path.join(root, name, "cur")):
            folders[name[1:].replace(".", "/")] = os.path.join(root, name)
    messages = {}
    for name, path in folders.items():
        items = []
        for sub in ("cur", "new"):
            for file in sorted(os.listdir(os.path.join(path, sub))):
                if "T" not in file.rsplit(":2,", 1)[-1] or ":2," not in file:
                    with open(os.path.join(path, sub, file), "rb") as f:
                        items.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        messages[name] = items
    return messages


def file_and_settle(work, profile, server_home, config, user, failures):
    """A second Thunderbird session that files mail on the server and syncs every folder it then has;
    the folders as Thunderbird answers them, and the server's messages."""
    front = PreauthFrontEnd(server_home, config, user)
    marionette_port = free_port()
    write_profile(profile, front.port, marionette_port)
    home = os.path.join(work, "tb-home")
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": os.environ.get("TZ", "UTC"),
           "MOZ_CRASHREPORTER_DISABLE": "1"}
    log = open(os.path.join(work, "thunderbird-filing.log"), "wb")
    process = subprocess.Popen(["thunderbird", "--headless", "--marionette", "-remote-allow-system-access",
                                "--no-remote", "--profile", profile], env=env, stdout=log, stderr=log,
                               start_new_session=True)
    folders, messages = None, None
    try:
        client = Marionette(marionette_port, time.monotonic() + 60)
        client.call("WebDriver:NewSession", {"capabilities": {}})
        client.call("Marionette:SetContext", {"value": "chrome"})
        client.call("WebDriver:SetTimeouts", {"script": (SYNC_SECONDS + 5) * 1000})
        filed = client.call("WebDriver:ExecuteAsyncScript", {"script": FILE_SCRIPT, "args": []})["value"]
        if filed != "filed":
            failures.append("filing the mail failed: %r" % filed)
        # The server may still be moving what Thunderbird has done with: its folders are read again
        # until Thunderbird's counts are the server's.
        deadline = time.monotonic() + SYNC_SECONDS
        while True:
            messages = server_folders(server_home)
            expected = {name: len(items) for name, items in messages.items()}
            folders = client.call("WebDriver:ExecuteAsyncScript",
                                  {"script": SETTLE_SCRIPT, "args": [expected, 10]})["value"]
            if all(folders.get(n, {}).get("count") == c for n, c in expected.items()) or time.monotonic() > deadline:
                break
        client.call("Marionette:Quit", {})
        process.wait(QUIT_SECONDS)
    except Exception as error:  # noqa: BLE001 - any failure of the client is a test failure
        failures.append("driving Thunderbird to file mail: %r" % error)
    finally:
        if process.poll() is None:
            failures.append("Thunderbird did not quit within %d s" % QUIT_SECONDS)
            os.killpg(process.pid, 9)
            process.wait()
        log.close()
        front.close()
    return folders, messages


def every_folder(report, env, work, profile, server_home, config, user, failures):
    """--folders all on the folders Thunderbird made against Python's count of the server's messages in
    the folders Thunderbird's own flags leave in."""
    folders, messages = file_and_settle(work, profile, server_home, config, user, failures)
    print("Thunderbird's folders after filing:", folders)
    if failures:
        return
    for must in ("Projects", "Archives/", "Trash", "Unread mail"):
        if not any(name.startswith(must) for name in folders):
            failures.append("Thunderbird made no folder %s: %r" % (must, sorted(folders)))
    for name, items in messages.items():
        if folders.get(name, {}).get("count") != len(items):
            failures.append("Thunderbird's %s holds %r messages, the server's %d" %
                            (name, folders.get(name, {}).get("count"), len(items)))
    left_out = [name for name, f in folders.items() if f["flags"] & LEFT_OUT_FLAGS]
    kept = sorted(name for name in folders if name in messages and not any(
        name == bad or name.startswith(bad + "/") for bad in left_out))
    others = [name for name in kept if name not in ("INBOX", "Sent")]
    ordered = [(True, messages["Sent"]), (False, messages["INBOX"])] + [(False, messages[n]) for n in others]
    compare_every_folder("--folders all", run_report(report, None, env, ["--folders", "all"]),
                         count_every_folder(ordered), failures)
    listed = subprocess.run([report, "--folders", "all", "--find-store"], capture_output=True, text=True, timeout=60,
                            env=env).stdout
    named = sorted(line[8:] for line in listed.splitlines() if line.startswith("Folder: "))
    if named != others:
        failures.append("--find-store --folders all names %r, Thunderbird's flags leave %r" % (named, others))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_profile(profile, imap_port, marionette_port):
    os.makedirs(profile, exist_ok=True)
    prefs = {
        "mail.accountmanager.accounts": "account1",
        "mail.accountmanager.defaultaccount": "account1",
        "mail.account.account1.identities": "id1",
        "mail.account.account1.server": "server1",
        "mail.identity.id1.useremail": ME[1],
        "mail.identity.id1.fullName": ME[0],
        "mail.identity.id1.fcc_folder": "imap://tester@127.0.0.1/Sent",
        "mail.identity.id1.archive_enabled": True,
        "mail.identity.id1.archive_folder": "imap://tester@127.0.0.1/Archives",
        "mail.identity.id1.valid": True,
        "mail.server.server1.type": "imap",
        "mail.server.server1.hostname": "127.0.0.1",
        "mail.server.server1.port": imap_port,
        "mail.server.server1.userName": "tester",
        "mail.server.server1.socketType": 0,
        "mail.server.server1.authMethod": 3,
        "mail.server.server1.directory-rel": "[ProfD]ImapMail/127.0.0.1",
        "mail.server.server1.login_at_startup": True,
        # No offline copies: Thunderbird keeps summaries only, as for most IMAP users' Sent folder.
        "mail.server.server1.offline_download": False,
        "mail.server.server1.autosync_offline_stores": False,
        "mail.server.default.offline_download": False,
        "mail.server.default.autosync_offline_stores": False,
        # Folders made on the server are not subscribed.
        "mail.server.server1.using_subscription": False,
        "mail.check_all_imap_folders_for_new": True,
        "marionette.port": marionette_port,
        "mail.shell.checkDefaultClient": False,
        "mail.provider.suppress_dialog_on_startup": True,
        "mailnews.start_page.enabled": False,
        "app.update.enabled": False,
        "app.update.auto": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.enabled": False,
        "network.proxy.type": 0,
    }
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in prefs.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))


def run_thunderbird(work, profile, marionette_port, expected, failures):
    """Starts Thunderbird, lets it sync and quits it through Marionette; the folder counts it saw."""
    home = os.path.join(work, "tb-home")
    os.makedirs(home)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": os.environ.get("TZ", "UTC"),
           "MOZ_CRASHREPORTER_DISABLE": "1"}
    log = open(os.path.join(work, "thunderbird.log"), "wb")
    process = subprocess.Popen(["thunderbird", "--headless", "--marionette", "-remote-allow-system-access",
                                "--no-remote", "--profile", profile], env=env, stdout=log, stderr=log,
                               start_new_session=True)
    counts = None
    try:
        client = Marionette(marionette_port, time.monotonic() + 60)
        client.call("WebDriver:NewSession", {"capabilities": {}})
        client.call("Marionette:SetContext", {"value": "chrome"})
        counts = client.call("WebDriver:ExecuteAsyncScript",
                             {"script": SYNC_SCRIPT, "args": [expected, SYNC_SECONDS],
                              "scriptTimeout": (SYNC_SECONDS + 5) * 1000})["value"]
        # A quit, not a signal: Thunderbird then writes its summaries and folder cache whole.
        client.call("Marionette:Quit", {})
        process.wait(QUIT_SECONDS)
    except Exception as error:  # noqa: BLE001 - any failure of the client is a test failure
        failures.append("driving Thunderbird: %r" % error)
    finally:
        if process.poll() is None:
            failures.append("Thunderbird did not quit within %d s" % QUIT_SECONDS)
            os.killpg(process.pid, 9)
            process.wait()
        log.close()
    return counts


def run_report(report, profile, env, extra=()):
    """The JSON report of the whole period: of the profile named, else of the store found by default."""
    os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
    out = os.path.join(env["XDG_DATA_HOME"], "report.json")
    store = ["--store", "thunderbird:" + profile] if profile else []
    run = subprocess.run([report] + store + list(extra) + ["--whole", "--json", out, "--top", "100000", "--quiet"],
                         capture_output=True, text=True, timeout=120, env=env)
    if run.returncode != 0:
        raise RuntimeError("quillet-report failed (%d): %s" % (run.returncode, run.stderr))
    with open(out, encoding="utf-8") as f:
        return json.load(f)


def compare(what, got, expected, failures):
    checks = {
        "totals": got["totals"],
        "years": {str(y["year"]): [y["sent"], y["received"]] for y in got["years"]},
        "identities": {e["address"]: e["count"] for e in got["identities"]},
        "recipients": {e["address"]: e["count"] for e in got["recipients"]},
        "topSenders": {e["address"]: e["count"] for e in got["topSenders"]},
        # To the second: the delivery time is the received date Thunderbird keeps, not the server's
        # arrival time (set ten minutes apart) nor, where a Received: line says otherwise, the Date.
        "weekHours": got["weekHours"],
        "firstMail": got["firstMail"],
        "lastMail": got["lastMail"],
    }
    want = dict(expected)
    want["years"] = {str(y): v for y, v in expected["years"].items()}
    for key, value in checks.items():
        if value != want[key]:
            failures.append("%s, %s:\n  quillet:  %r\n  expected: %r" % (what, key, value, want[key]))


def main():
    report = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261222
    if shutil.which("thunderbird") is None or not os.access(IMAP, os.X_OK):
        print("SKIP: needs thunderbird and dovecot-imapd (scripts/setup.sh installs both)")
        return SKIP
    rng = random.Random(seed)
    failures = []
    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    with tempfile.TemporaryDirectory(prefix="quillet-thunderbird-") as work:
        os.chmod(work, 0o755)
        server_home = os.path.join(work, "server")
        messages = write_maildir(server_home, rng, 40, 30)
        config = os.path.join(work, "dovecot.conf")
        with open(config, "w") as f:
            f.write("log_path = %s\nbase_dir = %s\nstate_dir = %s\nmail_location = maildir:~/Maildir\n"
                    "first_valid_uid = 1\n" % (os.path.join(work, "dovecot.log"), os.path.join(work, "run"),
                                              os.path.join(work, "state")))
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(server_home):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, user.pw_uid, user.pw_gid)
            open(os.path.join(work, "dovecot.log"), "a").close()
            os.chown(os.path.join(work, "dovecot.log"), user.pw_uid, user.pw_gid)

        front = PreauthFrontEnd(server_home, config, user)
        profile = os.path.join(work, "profile")
        marionette_port = free_port()
        write_profile(profile, front.port, marionette_port)
        try:
            counts = run_thunderbird(work, profile, marionette_port, {"INBOX": 40, "Sent": 30}, failures)
        finally:
            front.close()
        if failures:
            with open(os.path.join(work, "thunderbird.log"), errors="replace") as f:
                failures.append("Thunderbird's output (last lines):\n" + "".join(f.readlines()[-20:]))
            print("\n".join(failures))
            return 1
        print("Thunderbird's folder counts:", counts)

        folder = os.path.join(profile, "ImapMail", "127.0.0.1")
        for name in ("INBOX", "Sent"):
            local = os.path.join(folder, name)
            if not os.path.isfile(local + ".msf"):
                failures.append("Thunderbird wrote no %s.msf" % name)
            if os.path.exists(local) and os.path.getsize(local) > 0:
                failures.append("Thunderbird kept offline copies in %s" % local)
        if failures:
            print("\n".join(failures))
            return 1

        # The profile is found as a user's default one: a home whose ~/.thunderbird names it.
        user_home = os.path.join(work, "home")
        os.makedirs(os.path.join(user_home, ".thunderbird"))
        with open(os.path.join(user_home, ".thunderbird", "profiles.ini"), "w") as f:
            f.write("[Profile0]\nName=default\nIsRelative=0\nPath=%s\nDefault=1\n" % profile)
        env = {k: v for k, v in os.environ.items() if k not in ("MAILDIR", "MAIL", "XDG_DATA_HOME")}
        env["HOME"] = user_home
        env["XDG_DATA_HOME"] = os.path.join(work, "data")
        expected = independent_count(messages)
        found = subprocess.run([report, "--find-store"], capture_output=True, text=True, timeout=60, env=env)
        want = "thunderbird folders %s/INBOX.msf (summary) and %s/Sent.msf (summary) (thunderbird)" % (folder, folder)
        # The store, then the Sent folder and the Inbox it found.
        want += "\nSent folder: %s/Sent\nInbox: %s/INBOX" % (folder, folder)
        if found.returncode != 0 or found.stdout.strip() != want:
            failures.append("--find-store: %r %r, expected %r" % (found.stdout, found.stderr, want))
        compare("as Thunderbird wrote it", run_report(report, None, env), expected, failures)

        # A run over the summaries as Thunderbird left them writes the summary cache, and the next
        # run takes every row from it and counts the same. Their times are set back an hour first: a
        # file changed as recently as the run itself proves nothing, and is read again.
        log_path = os.path.join(env["XDG_DATA_HOME"], "fenwold", "Tovane", "Quillet_Log.txt")
        past = time.time() - 3600
        for name in ("INBOX", "Sent"):
            os.utime(os.path.join(folder, name + ".msf"), (past, past))
        run_report(report, None, env)
        if os.path.exists(log_path):
            os.remove(log_path)
        compare("from the summary cache", run_report(report, None, env), expected, failures)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        for name, count in (("INBOX", 40), ("Sent", 30)):
            if "/%s.msf: used, %d of %d messages from the cache" % (name, count, count) not in log:
                failures.append("%s.msf was not answered from the summary cache:\n%s" % (name, log))

        # Hostile copies of what Thunderbird wrote: each time one summary is broken, and the run fails
        # (a folder that cannot be read is no folder without mail), naming the broken file and where it
        # broke, and writes no report; the log says the same.
        sent_msf = os.path.join(folder, "Sent.msf")
        with open(sent_msf, "rb") as f:
            original = f.read()
        first_group = original.find(b"@$${")
        cut_at = original.find(b"(", original.find(b"<", 40) + 1) + 3  # inside the first dictionary's entry
        value_at = original.find(b"@home.example", first_group)
        broken = {
            "cut mid-entry": original[:cut_at],
            "a bad escape": original[:value_at] + b"@home\\qexample" + original[value_at + 13:],
            "a bad hex escape": original[:value_at] + b"@home$G1example" + original[value_at + 13:],
        }
        for what, data in broken.items():
            with open(sent_msf, "wb") as f:
                f.write(data)
            if os.path.exists(log_path):
                os.remove(log_path)
            out = os.path.join(env["XDG_DATA_HOME"], "broken.json")
            run = subprocess.run([report, "--store", "thunderbird:" + profile, "--whole", "--json", out, "--quiet"],
                                 capture_output=True, text=True, timeout=120, env=env)
            if run.returncode != 1 or "the run failed: the Sent folder" not in run.stderr or \
                    sent_msf + ": byte " not in run.stderr:
                failures.append("%s: the run did not fail naming the broken summary (%d): %s"
                                % (what, run.returncode, run.stderr))
            if os.path.exists(out):
                failures.append("%s: a failed run wrote its report" % what)
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log = f.read()
            if "GetContentsTable failed: " + sent_msf + ": byte " not in log:
                failures.append("%s: the log does not name the broken summary:\n%s" % (what, log))
        with open(sent_msf, "wb") as f:
            f.write(original)

        # Thunderbird started again files mail on the server and syncs the folders it made; with
        # --folders all every folder counts as Python counts the server's messages.
        if not failures:
            every_folder(report, env, work, profile, server_home, config, user, failures)

    if failures:
        print("seed %d\n" % seed + "\n".join(failures))
        return 1
    print("independent count: every figure equal for Thunderbird's summaries (seed %d)" % seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
