#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report on a profile whose POP3 account a real Thunderbird deferred to Local Folders.

Dovecot's pop3 process serves a Maildir on 127.0.0.1 behind a small front end that takes any USER and
PASS and hands the connection to pop3 already logged in. Thunderbird 153 runs headless with a POP3
account set up as its account settings leave it for the "Global Inbox" (deferred_to_account naming the
Local Folders account, the identity's Sent folder there); asked through Marionette, it fetches the
mail, which lands in Local Folders/Inbox while the account's own folder stays empty, and quits.
quillet-report then finds the profile as the default store; its counts must equal a count of the same
messages with Python's email package. Thunderbird started again then files the mail as a user does
(copies into a new folder and its subfolder, archives, deletes into its Trash, moves into folders it is
told are the Junk and the Drafts folder, makes a virtual folder): quillet-report --folders all must
count every folder as Python counts the same mbox files, the folders left out by the flags
Thunderbird answers for them.

    thunderbird_global_inbox_real_test.py QUILLET_REPORT [SEED]

Exit status 77 (a skip) when Thunderbird or Dovecot's pop3 is not installed.
"""
import email
import email.policy
import os
import pwd
import re
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thunderbird_real_test as tb  # noqa: E402 - the Thunderbird test's message maker, Marionette and count

SKIP = 77
POP3 = "/usr/lib/dovecot/pop3"
INBOX_COUNT = 18
SENT_COUNT = 7
# Every wait is bounded: a fetch of 18 messages over the loopback takes a second or two.
FETCH_SECONDS = 60


class Pop3FrontEnd:
    """Accepts POP3 connections on 127.0.0.1: answers CAPA, USER and PASS itself, then hands the
    connection to Dovecot's pop3 process, which starts logged in."""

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
        deadline = time.monotonic() + FETCH_SECONDS + tb.QUIT_SECONDS + 60
        while not self.stop.is_set() and time.monotonic() < deadline and len(self.processes) < 50:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(None)  # not the listening socket's
        conn.sendall(b"+OK front end ready\r\n")
        reader = conn.makefile("rb")
        while True:
            line = reader.readline()
            if not line:
                conn.close()
                return
            word = line.split(b" ", 1)[0].strip().upper()
            if word == b"CAPA":
                conn.sendall(b"+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n")
            elif word == b"USER":
                conn.sendall(b"+OK\r\n")
            elif word == b"PASS":
                break
            elif word == b"QUIT":
                conn.sendall(b"+OK\r\n")
                conn.close()
                return
            else:
                conn.sendall(b"-ERR not before the login\r\n")
        command = ["env", "-i", "USER=tester", "HOME=" + self.home, "MAIL=maildir:~/Maildir", POP3, "-c", self.config]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                       "--clear-groups"] + command
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, bufsize=0)
        self.processes.append(process)

        def client_to_pop3():
            try:
                while True:
                    data = reader.read1(65536)
                    if not data:
                        break
                    process.stdin.write(data)
            except OSError:
                pass
            try:
                process.stdin.close()
            except OSError:
                pass

        # The login is answered here: pop3 started logged in says no greeting of its own.
        conn.sendall(b"+OK Logged in.\r\n")
        threading.Thread(target=client_to_pop3, daemon=True).start()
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


# Runs in Thunderbird's chrome: gives the login manager the POP3 password, fetches the account's mail
# into the Inbox it is deferred to and waits until that holds the count expected (or the time is up);
# answers the count of every folder of both servers.
FETCH_SCRIPT = """
const [expected, seconds, done] = arguments;
try {
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const server = MailServices.accounts.defaultAccount.incomingServer;
const login = Cc["@mozilla.org/login-manager/loginInfo;1"].createInstance(Ci.nsILoginInfo);
// Thunderbird looks a POP3 password up by the local store type: mailbox://HOST.
login.init("mailbox://127.0.0.1", null, "mailbox://127.0.0.1", "tester", "secret", "", "");
const counts = () => {
  const all = {};
  for (const s of MailServices.accounts.allServers) {
    for (const f of s.rootFolder.descendants) {
      all[s.type + ":" + f.name] = f.getTotalMessages(false);
    }
  }
  return all;
};
const added = Services.logins.addLoginAsync ? Services.logins.addLoginAsync(login)
                                            : Promise.resolve(Services.logins.addLogin(login));
added.then(() => {
  const inbox = server.rootMsgFolder.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
  const deadline = Date.now() + seconds * 1000;
  let asked = 0;
  const poll = () => {
    if (inbox.getTotalMessages(false) === expected || Date.now() > deadline) {
      done(counts());
      return;
    }
    if (Date.now() >= asked + 10000) {
      asked = Date.now();
      MailServices.pop3.GetNewMail(null, null, inbox, server);
    }
    setTimeout(poll, 250);
  };
  poll();
}, error => done({ error: String(error) }));
} catch (error) {
  done({ error: String(error) + " " + error.stack });
}
"""


# Runs in Thunderbird's chrome after the fetch: files mail as a user does, so that Thunderbird itself
# writes more folders: copies into a new folder and its subfolder, archives (Archives/<year>), deletes
# into its Trash, moves into a folder it is told is the Junk folder and one it is told is the Drafts
# folder, and makes a virtual folder (a saved search). Answers, for every folder of Local Folders, its
# flags, message count and file.
FILE_SCRIPT = """
const [done] = arguments;
(async () => {
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const { MessageArchiver } = ChromeUtils.importESModule("resource:///modules/MessageArchiver.sys.mjs");
const { VirtualFolderHelper } = ChromeUtils.importESModule("resource:///modules/VirtualFolderWrapper.sys.mjs");
const root = MailServices.accounts.localFoldersServer.rootFolder;
const inbox = root.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
const listener = resolve => ({ onStartCopy() {}, onProgress() {}, setMessageKey() {}, getMessageId() {},
                               onStopCopy(status) { resolve(status); } });
const copy = (to, headers, move) => new Promise(resolve =>
  MailServices.copy.copyMessages(inbox, headers, to, move, listener(resolve), null, false));
const made = (parent, name, flag) => {
  parent.createSubfolder(name, null);
  const folder = parent.getChildNamed(name);
  if (flag) {
    folder.setFlag(flag);
  }
  return folder;
};
const messages = [...inbox.messages];
const projects = made(root, "Projects");
const notes = made(projects, "Notes");
await copy(projects, messages.slice(0, 4), false);
await copy(notes, messages.slice(3, 6), false);
await new Promise(resolve => { const a = new MessageArchiver(); a.oncomplete = resolve; a.archiveMessages(messages.slice(6, 9)); });
await new Promise(resolve => inbox.deleteMessages(messages.slice(9, 11), null, false, false, listener(resolve), false));
await copy(made(root, "Unwanted", Ci.nsMsgFolderFlags.Junk), messages.slice(11, 13), true);
await copy(made(root, "Work in progress", Ci.nsMsgFolderFlags.Drafts), messages.slice(13, 14), true);
VirtualFolderHelper.createNewVirtualFolder("Unread mail", root, inbox.URI, "ALL", false);
const folders = {};
for (const f of root.descendants) {
  folders[f.filePath.path] = { flags: f.flags, count: f.getTotalMessages(false) };
}
done(folders);
})().catch(error => done({ error: String(error) + " " + error.stack }));
"""

# Thunderbird's folder flags: the folders a count of every folder leaves out, and a virtual folder.
LEFT_OUT_FLAGS = 0x20 | 0x100 | 0x400 | 0x800 | 0x400000 | 0x40000000


def write_profile(profile, pop_port, marionette_port):
    """The prefs of a POP3 account and Local Folders as Thunderbird's account settings leave them when
    the account's mail goes to the Global Inbox."""
    os.makedirs(profile)
    prefs = {
        "mail.accountmanager.accounts": "account1,account2",
        "mail.accountmanager.defaultaccount": "account1",
        "mail.accountmanager.localfoldersserver": "server2",
        "mail.account.account1.identities": "id1",
        "mail.account.account1.server": "server1",
        "mail.account.account2.server": "server2",
        "mail.identity.id1.useremail": tb.ME[1],
        "mail.identity.id1.fullName": tb.ME[0],
        "mail.identity.id1.fcc_folder": "mailbox://nobody@Local%20Folders/Sent",
        "mail.identity.id1.fcc_folder_picker_mode": "1",
        "mail.identity.id1.valid": True,
        "mail.server.server1.type": "pop3",
        "mail.server.server1.hostname": "127.0.0.1",
        "mail.server.server1.port": pop_port,
        "mail.server.server1.userName": "tester",
        "mail.server.server1.socketType": 0,
        "mail.server.server1.authMethod": 3,
        "mail.server.server1.directory-rel": "[ProfD]Mail/127.0.0.1",
        "mail.server.server1.deferred_to_account": "account2",
        "mail.server.server1.login_at_startup": False,
        "mail.server.server1.check_new_mail": False,
        "mail.server.server1.leave_on_server": True,
        "mail.server.server2.type": "none",
        "mail.server.server2.hostname": "Local Folders",
        "mail.server.server2.userName": "nobody",
        "mail.server.server2.name": "Local Folders",
        "mail.server.server2.directory-rel": "[ProfD]Mail/Local Folders",
        "marionette.port": marionette_port,
        "mail.shell.checkDefaultClient": False,
        "mail.provider.suppress_dialog_on_startup": True,
        "mailnews.start_page.enabled": False,
        "app.update.enabled": False,
        "app.update.auto": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.enabled": False,
        "network.proxy.type": 0,
        "signon.rememberSignons": True,
    }
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in prefs.items():
            f.write("user_pref(%s, %s);\n" % (tb.json.dumps(name), tb.json.dumps(value)))


def run_thunderbird(work, profile, marionette_port, failures, script=FETCH_SCRIPT, args=(INBOX_COUNT, FETCH_SECONDS)):
    home = os.path.join(work, "tb-home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": os.environ.get("TZ", "UTC"),
           "MOZ_CRASHREPORTER_DISABLE": "1"}
    log = open(os.path.join(work, "thunderbird.log"), "wb")
    process = subprocess.Popen(["thunderbird", "--headless", "--marionette", "-remote-allow-system-access",
                                "--no-remote", "--profile", profile], env=env, stdout=log, stderr=log,
                               start_new_session=True)
    counts = None
    try:
        client = tb.Marionette(marionette_port, time.monotonic() + 60)
        client.call("WebDriver:NewSession", {"capabilities": {}})
        client.call("Marionette:SetContext", {"value": "chrome"})
        client.call("WebDriver:SetTimeouts", {"script": (FETCH_SECONDS + 5) * 1000})
        counts = client.call("WebDriver:ExecuteAsyncScript", {"script": script, "args": list(args)})["value"]
        client.call("Marionette:Quit", {})
        process.wait(tb.QUIT_SECONDS)
    except Exception as error:  # noqa: BLE001 - any failure of the client is a test failure
        failures.append("driving Thunderbird: %r" % error)
    finally:
        if process.poll() is None:
            failures.append("Thunderbird did not quit within %d s" % tb.QUIT_SECONDS)
            os.killpg(process.pid, 9)
            process.wait()
        log.close()
    return counts


def read_mbox(path):
    """The messages of a Thunderbird mbox file, those it marked expunged (X-Mozilla-Status 0x0008) left out."""
    with open(path, "rb") as f:
        data = f.read()
    messages = []
    for chunk in re.split(rb"(?:^|\r?\n)From [^\n]*\n", data):
        if not chunk.strip():
            continue
        message = email.message_from_bytes(chunk, policy=email.policy.default)
        status = message.get("X-Mozilla-Status")
        if status is not None and int(str(status), 16) & 0x0008:
            continue
        messages.append(message)
    return messages


def every_folder(report, env, local, filed, failures):
    """--folders all against Python's count of the folders Thunderbird's own flags leave in."""
    def shown(path):
        return "/".join(p[:-4] if p.endswith(".sbd") else p for p in os.path.relpath(path, local).split(os.sep))

    left_out = [path for path, f in filed.items() if f["flags"] & LEFT_OUT_FLAGS]
    folders = sorted(path for path in filed if os.path.isfile(path) and not any(
        path == bad or path.startswith(bad + ".sbd" + os.sep) for bad in left_out))
    sent, inbox = os.path.join(local, "Sent"), os.path.join(local, "Inbox")
    others = [p for p in folders if p not in (sent, inbox)]
    for must in ("Projects", "Projects/Notes", "Archives/", "Trash", "Unwanted", "Work in progress",
                 "Unread mail"):
        if not any(shown(p).startswith(must) for p in filed):
            failures.append("Thunderbird made no folder %s: %r" % (must, sorted(filed)))
    ordered = [(True, read_mbox(sent)), (False, read_mbox(inbox))] + [(False, read_mbox(p)) for p in others]
    tb.compare_every_folder("--folders all", tb.run_report(report, None, env, ["--folders", "all"]),
                            tb.count_every_folder(ordered), failures)
    listed = subprocess.run([report, "--folders", "all", "--find-store"], capture_output=True, text=True, timeout=60,
                            env=env).stdout
    named = sorted(line[8:] for line in listed.splitlines() if line.startswith("Folder: "))
    if named != sorted(shown(p) for p in others):
        failures.append("--find-store --folders all names %r, Thunderbird's flags leave %r" %
                        (named, sorted(shown(p) for p in others)))


def main():
    report = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20270104
    if shutil.which("thunderbird") is None or not os.access(POP3, os.X_OK):
        print("SKIP: needs thunderbird and dovecot-pop3d (scripts/setup.sh installs both)")
        return SKIP
    rng = random.Random(seed)
    failures = []
    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    with tempfile.TemporaryDirectory(prefix="quillet-tb-pop3-") as work:
        os.chmod(work, 0o755)
        server_home = os.path.join(work, "server")
        messages = tb.write_maildir(server_home, rng, INBOX_COUNT, 0)
        config = os.path.join(work, "dovecot.conf")
        with open(config, "w") as f:
            f.write("log_path = %s\nbase_dir = %s\nstate_dir = %s\nmail_location = maildir:~/Maildir\n"
                    "first_valid_uid = 1\npop3_uidl_format = %%08Xu%%08Xv\n" % (
                        os.path.join(work, "dovecot.log"), os.path.join(work, "run"), os.path.join(work, "state")))
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(server_home):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, user.pw_uid, user.pw_gid)
            open(os.path.join(work, "dovecot.log"), "a").close()
            os.chown(os.path.join(work, "dovecot.log"), user.pw_uid, user.pw_gid)

        front = Pop3FrontEnd(server_home, config, user)
        profile = os.path.join(work, "profile")
        marionette_port = tb.free_port()
        write_profile(profile, front.port, marionette_port)
        try:
            counts = run_thunderbird(work, profile, marionette_port, failures)
        finally:
            front.close()
        print("Thunderbird's folder counts:", counts)
        local = os.path.join(profile, "Mail", "Local Folders")
        own = os.path.join(profile, "Mail", "127.0.0.1")
        if not failures and (counts or {}).get("none:Inbox") != INBOX_COUNT:
            failures.append("Thunderbird did not fetch into Local Folders/Inbox: %r (%d POP3 sessions)" %
                            (counts, len(front.processes)))
        if failures:
            with open(os.path.join(work, "thunderbird.log"), errors="replace") as f:
                failures.append("Thunderbird's output (last lines):\n" + "".join(f.readlines()[-20:]))
            print("\n".join(failures))
            return 1
        if os.path.isfile(os.path.join(own, "Inbox")) and os.path.getsize(os.path.join(own, "Inbox")) > 0:
            failures.append("the account's own Inbox is not empty")

        # Sent mail as Thunderbird's copy to the identity's Sent folder leaves it: an mbox file in
        # Local Folders (sending itself needs an SMTP server, which is not what is tested here).
        sent = [tb.make_message(rng, True, n)[0] for n in range(SENT_COUNT)]
        with open(os.path.join(local, "Sent"), "wb") as f:
            for data in sent:
                f.write(b"From - Mon Jan  4 10:00:00 2027\r\nX-Mozilla-Status: 0001\r\nX-Mozilla-Status2: 00000000\r\n" +
                        data.replace(b"\n>From ", b"\n>>From ") + b"\r\n")
        messages["Sent"] = sent

        user_home = os.path.join(work, "home")
        os.makedirs(os.path.join(user_home, ".thunderbird"))
        with open(os.path.join(user_home, ".thunderbird", "profiles.ini"), "w") as f:
            f.write("[Profile0]\nName=default\nIsRelative=0\nPath=%s\nDefault=1\n" % profile)
        env = {k: v for k, v in os.environ.items() if k not in ("MAILDIR", "MAIL", "XDG_DATA_HOME")}
        env["HOME"] = user_home
        env["XDG_DATA_HOME"] = os.path.join(work, "data")
        found = subprocess.run([report, "--find-store"], capture_output=True, text=True, timeout=60, env=env)
        want = "Sent folder: %s/Sent\nInbox: %s/Inbox" % (local, local)
        if found.returncode != 0 or want not in found.stdout:
            failures.append("--find-store: %r %r, expected %r" % (found.stdout, found.stderr, want))
        expected = tb.independent_count(messages)
        try:
            tb.compare("the Global Inbox", tb.run_report(report, None, env), expected, failures)
        except RuntimeError as error:
            failures.append(str(error))

        # Thunderbird started again files the mail (and writes its folders, their summaries and its
        # folder cache); --folders all then counts every folder as Python counts the same files.
        if not failures:
            filed = run_thunderbird(work, profile, marionette_port, failures, FILE_SCRIPT, ())
            print("Thunderbird's folders after filing:", filed)
            if not failures and (not isinstance(filed, dict) or "error" in filed):
                failures.append("filing the mail failed: %r" % (filed,))
            if not failures:
                every_folder(report, env, local, filed, failures)
    if failures:
        print("seed %d\n" % seed + "\n".join(failures))
        return 1
    print("independent count: every figure equal for Thunderbird's Global Inbox (seed %d)" % seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
