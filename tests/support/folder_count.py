# SPDX-License-Identifier: GPL-3.0-or-later
"""What the Python tests that check quillet-report's figures against a count of their own share.

The count reads the folders itself with Python's email and mailbox packages, never through Quillet's
code: a Tally takes each message once by its Message-ID (one without an id always) when every folder
is read, calls a message sent when it lies in a Sent folder or, reading every folder, when its From
address (without regard to ASCII case) is one of the user's, and keeps the totals, the senders, the
user's addresses and the years. A Comparison runs the built quillet-report, reads its JSON report and
gathers every figure that differs from the count. Beside them: the people the fixtures write mail
from, a writer of one message's text and a reader of a maildir, MH or mbox folder.

The scripts find this file beside them as ../support (sys.path), whichever folder ctest runs them in.
"""
import email
import email.policy
import email.utils
import json
import mailbox
import os
import subprocess
import time
from collections import Counter, defaultdict

PEOPLE = [("Anna Berg", "anna@berg.example"), ("", "bob@mail.example"), ("Carl", "carl@dahl.example"),
          ("Jörg Fähr", "joerg@faehr.example")]


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def message_text(sender, to, when, subject, mid=None, body="", newline="\n"):
    """A message of From, To, Date, Subject and (given an id) Message-ID, then the body, if any."""
    lines = ["From: " + email.utils.formataddr(sender, charset="utf-8"),
             "To: " + email.utils.formataddr(to, charset="utf-8"),
             "Date: " + email.utils.formatdate(when), "Subject: " + subject]
    if mid:
        lines.append("Message-ID: <%s>" % mid)
    return newline.join(lines) + newline + newline + (body + newline if body else "")


def sender_of(message):
    header = message.get("From", "")
    if hasattr(header, "addresses"):  # read with email.policy.default
        return header.addresses[0].addr_spec
    return email.utils.getaddresses([str(header)])[0][1]


def date_of(message):
    return email.utils.parsedate_to_datetime(str(message["Date"])).timestamp()


def messages(path, policy=email.policy.compat32):
    """The messages of a maildir folder (it has cur/), an mbox file or an MH folder (its numbered files)."""
    if os.path.isfile(path):
        yield from mailbox.mbox(path, create=False)
        return
    if os.path.isdir(os.path.join(path, "cur")):
        names = [os.path.join(path, sub, n) for sub in ("cur", "new")
                 for n in sorted(os.listdir(os.path.join(path, sub)))]
    else:
        # Not mailbox.MH, which takes a subfolder named by a number ("archive/2023") for a message and
        # wants a .mh_sequences that Sylpheed does not write; ",1" of a removed message is no message.
        numbers = [n for n in os.listdir(path) if n.isdigit() and os.path.isfile(os.path.join(path, n))]
        names = [os.path.join(path, n) for n in sorted(numbers, key=int)]
    for name in names:
        with open(name, "rb") as f:
            yield email.message_from_binary_file(f, policy=policy)


class Tally:
    """The figures of one count. Folders are added in the order the program reads them (the Sent
    folder first where copies of a message lie in it and elsewhere): the first copy is the one counted."""

    def __init__(self, every):
        self.every = every
        self.own = set()
        self.seen = set()
        self.figures = {"sent": 0, "received": 0, "senders": Counter(), "identities": Counter(),
                        "years": defaultdict(lambda: [0, 0])}

    def own_addresses(self, addresses):
        """Addresses of the user's: those the Sent folder was sent from, those the client's settings name."""
        self.own |= {ascii_lower(a) for a in addresses}

    def add(self, sender, mid, when, in_sent):
        if self.every and mid:
            if mid in self.seen:
                return
            self.seen.add(mid)
        mine = in_sent or (self.every and ascii_lower(sender) in self.own)
        self.figures["sent" if mine else "received"] += 1
        if mine:
            self.figures["identities"][ascii_lower(sender)] += 1
        else:
            self.figures["senders"][sender] += 1
        self.figures["years"][time.localtime(when).tm_year][0 if mine else 1] += 1

    def add_messages(self, folder, in_sent, when=date_of):
        for message in folder:
            self.add(sender_of(message), message.get("Message-ID"), when(message), in_sent)


def private_env(home, **settings):
    """An environment of HOME and its folders alone, none of the caller's mail settings; `settings` add
    to it or replace its entries."""
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    # The years are counted here in the caller's time zone: the program must count in the same one.
    if "TZ" in os.environ:
        env["TZ"] = os.environ["TZ"]
    env.update(settings)
    return env


class Comparison:
    """Runs quillet-report and keeps every figure of its report that is not the count's."""

    def __init__(self, report, seed, schema=None):
        self.report = report
        self.seed = seed
        self.schema = schema
        self.failures = []

    def check(self, what, got, want):
        if got != want:
            self.failures.append("%s:\n  quillet:  %r\n  expected: %r" % (what, got, want))

    def run(self, where, args, env=None):
        """The JSON report of a whole run with ARGS (written into the folder WHERE), or None when it failed."""
        out = os.path.join(where, "report.json")
        done = subprocess.run([self.report] + args + ["--whole", "--json", out, "--top", "100000", "--quiet"],
                              capture_output=True, text=True, timeout=120, env=env)
        if done.returncode != 0:
            self.failures.append("quillet-report %s failed (%d): %s" % (args, done.returncode, done.stderr))
            return None
        with open(out, encoding="utf-8") as f:
            got = json.load(f)
        if self.schema is not None:
            import jsonschema  # only the scripts that check the schema need it
            jsonschema.validate(got, self.schema)
        return got

    def compare(self, what, got, want):
        """A report (None when its run failed, already noted) against a Tally's figures."""
        if got is None:
            return
        self.check(what + ", totals", got["totals"], {"sent": want["sent"], "received": want["received"]})
        self.check(what + ", senders", {e["address"]: e["count"] for e in got["topSenders"]}, dict(want["senders"]))
        self.check(what + ", identities", {e["address"]: e["count"] for e in got["identities"]},
                   dict(want["identities"]))
        self.check(what + ", years", {y["year"]: [y["sent"], y["received"]] for y in got["years"]},
                   dict(want["years"]))

    def folders_named(self, args, env=None):
        """The folders --find-store names as read besides the Inbox and Sent folder, sorted."""
        listed = subprocess.run([self.report] + args + ["--find-store"], capture_output=True, text=True,
                                timeout=60, env=env).stdout
        return sorted(line[8:] for line in listed.splitlines() if line.startswith("Folder: "))

    def finish(self, success):
        """The exit status; prints the seed and every difference, or SUCCESS when there is none."""
        if self.failures:
            print("seed %d\n" % self.seed + "\n".join(self.failures))
            return 1
        print("%s (seed %d)" % (success, self.seed))
        return 0
