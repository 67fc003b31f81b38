#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The conversations of quillet-report --json against an independent count.

Writes one store of threads (replies by In-Reply-To and by References only, both ways, with known
delays; a reply to a message outside the store; a reply dated before its original; list, bulk and
Auto-Submitted mail, "Auto-Submitted: no"; mail without a Message-ID) plus seeded random threads,
as a Maildir and as two mbox files. Counts the conversations with Python's email package, runs
quillet-report over the whole period and over a range of days on both stores, validates the JSON
against docs/report.schema.json and compares every figure; the two stores must give the same report.

    conversations_count.py QUILLET_REPORT SCHEMA [SEED]
"""
import datetime
import email
import email.policy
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

ME = ("Me", "me@home.example")
PEOPLE = [("Anna Berg", "anna@berg.example"), ("Bob", "bob@mail.example"), ("Carl Dahl", "Carl@Dahl.example"),
          ("Dora Eng", "dora@eng.example"), ("Eve", "eve@lists.example")]
BASE = 1751364000  # 2025-07-01 10:00 UTC
HOUR = 3600
DAY = 86400


class Mail:
    def __init__(self, sent, sender, when, mid=None, in_reply_to=None, references=None, extra=()):
        self.sent, self.sender, self.when = sent, sender, when
        self.mid, self.in_reply_to, self.references, self.extra = mid, in_reply_to, references, list(extra)

    def text(self, index):
        to = PEOPLE[index % len(PEOPLE)] if self.sent else ME
        headers = ["From: " + email.utils.formataddr(self.sender), "To: " + email.utils.formataddr(to),
                   "Date: " + email.utils.formatdate(self.when, localtime=False), "Subject: mail %d" % index]
        if self.mid:
            headers.append("Message-ID: <%s>" % self.mid)
        if self.in_reply_to:
            headers.append("In-Reply-To: " + self.in_reply_to)
        if self.references:
            # Folded, as long References fields are.
            headers.append("References: " + "\r\n ".join(self.references.split(" ")))
        headers += self.extra
        return "\r\n".join(headers) + "\r\n\r\nBody %d\r\n" % index


def fixed_mails():
    anna, bob, carl, dora, eve = PEOPLE
    return [
        Mail(False, anna, BASE, "r1@berg.example"),
        Mail(True, ME, BASE + 600, "s1@home.example", "<r1@berg.example>"),  # yours, 10 minutes
        Mail(False, bob, BASE + DAY, "r2@mail.example"),
        Mail(True, ME, BASE + 3 * DAY, "s2@home.example", None, "<zz@else.example> <r2@mail.example>"),  # 2 days
        Mail(True, ME, BASE + 4 * DAY, "s3@home.example"),
        Mail(False, carl, BASE + 4 * DAY + 1800, "r3@dahl.example", "<s3@home.example> (Me's mail)"),  # theirs
        Mail(False, anna, BASE + 4 * DAY + 5 * HOUR, "r4@berg.example", None, "<s3@home.example>"),
        Mail(True, ME, BASE + 5 * DAY, "s4@home.example", "<not-in-store@else.example>"),
        Mail(False, bob, BASE + 10 * DAY, "r5@mail.example"),
        Mail(True, ME, BASE + 9 * DAY, "s5@home.example", "<r5@mail.example>"),  # dated before its original
        Mail(False, eve, BASE + 6 * DAY, "l1@lists.example", extra=["List-Id: Dev List <DEV.Lists.Example>"]),
        Mail(False, eve, BASE + 6 * DAY + 60, "l2@lists.example", extra=["List-Id: <dev.lists.example>"]),
        Mail(False, eve, BASE + 6 * DAY + 120, "l3@lists.example", extra=["List-Id: other <ops.lists.example>"]),
        Mail(False, eve, BASE + 6 * DAY + 180, "u1@lists.example",
             extra=["List-Unsubscribe: <mailto:leave@lists.example>"]),
        Mail(False, dora, BASE + 7 * DAY, "b1@eng.example", extra=["Precedence: Bulk"]),
        Mail(False, dora, BASE + 7 * DAY + 60, "b2@eng.example", extra=["Precedence: first-class"]),
        Mail(False, dora, BASE + 7 * DAY + 120, "a1@eng.example", extra=["Auto-Submitted: auto-replied; x=1"]),
        Mail(False, dora, BASE + 7 * DAY + 180, "a2@eng.example", extra=["Auto-Submitted: no"]),
        Mail(False, carl, BASE + 8 * DAY),  # no Message-ID
        Mail(True, ME, BASE + 8 * DAY + 60),  # no Message-ID
        # Answered by a bulk message's reply? Bulk mail is never unanswered, answered or not.
        Mail(True, ME, BASE + 6 * DAY + 900, "s6@home.example", "<l1@lists.example>"),
        # An original before the range, its reply inside it.
        Mail(False, anna, BASE - 20 * DAY, "old@berg.example"),
        Mail(True, ME, BASE + 2 * DAY, "s7@home.example", "<old@berg.example>"),
    ]


def random_mails(rng, count):
    mails = []
    for index in range(count):
        sent = rng.random() < 0.45
        sender = ME if sent else rng.choice(PEOPLE[:4])
        when = BASE - 30 * DAY + rng.randint(0, 60 * DAY)
        mid = "x%d@%s" % (index, "home.example" if sent else "peer.example") if rng.random() < 0.95 else None
        mail = Mail(sent, sender, when, mid)
        earlier = [m for m in mails if m.mid and m.sent != sent]
        if earlier and rng.random() < 0.5:
            original = rng.choice(earlier)
            mail.when = original.when + rng.choice([0, 30, 3000, 4000, 80000, 90000, 500000, 700000, -100])
            if rng.random() < 0.5:
                mail.in_reply_to = "<%s>" % original.mid
            else:
                mail.references = "<root%d@x.example> <%s>" % (index, original.mid)
        mails.append(mail)
    return mails


def write_stores(work, mails):
    maildir = os.path.join(work, "Maildir")
    for sub in ("cur", "new", "tmp", ".Sent/cur", ".Sent/new", ".Sent/tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    mbox = {True: open(os.path.join(work, "Sent.mbox"), "wb"), False: open(os.path.join(work, "Inbox.mbox"), "wb")}
    for index, mail in enumerate(mails):
        text = mail.text(index)
        folder = ".Sent/cur" if mail.sent else "cur"
        path = os.path.join(maildir, folder, "%d.M%dP1.test:2,S" % (1700000000 + index, index))
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        # Old enough for the summary cache to keep.
        os.utime(path, (mail.when, mail.when))
        stamp = time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(mail.when))
        mbox[mail.sent].write(("From sender@example %s\n" % stamp).encode())
        mbox[mail.sent].write(text.replace("\r\n", "\n").encode("utf-8") + b"\n")
    for f in mbox.values():
        f.close()
    return maildir


def id_of(value, last=False):
    if value is None:
        return None
    value = str(value)
    start = value.rfind("<") if last else value.find("<")
    if start < 0:
        return None
    end = value.find(">", start + 1)
    return value[start + 1:end] or None if end >= 0 else None


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def is_bulk(message):
    if message.get("List-Id") is not None or message.get("List-Unsubscribe") is not None:
        return True
    precedence = str(message.get("Precedence", "")).strip().split(";")[0].split()
    if precedence and precedence[0].lower() in ("bulk", "list", "junk"):
        return True
    auto = message.get("Auto-Submitted")
    if auto is not None:
        words = str(auto).strip().split(";")[0].split()
        return (words[0].lower() if words else "") != "no"
    return False


def read_maildir(maildir):
    mails = []
    for folder, sent in ((".Sent/cur", True), ("cur", False)):
        for name in sorted(os.listdir(os.path.join(maildir, folder))):
            with open(os.path.join(maildir, folder, name), "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.compat32)
            name, address = email.utils.parseaddr(str(message["From"]))
            parent = id_of(message.get("In-Reply-To")) or id_of(message.get("References"), last=True)
            mails.append({
                "sent": sent, "id": id_of(message.get("Message-ID")), "parent": parent,
                "time": int(email.utils.parsedate_to_datetime(message["Date"]).timestamp()),
                "sender": ascii_lower(address), "name": name,
                "bulk": not sent and is_bulk(message),
                "list": ascii_lower(id_of(message.get("List-Id")) or "") if not sent else "",
            })
    return mails


def expected_conversations(mails, first, last):
    def in_period(mail):
        if first is None:
            return True
        day = time.strftime("%Y-%m-%d", time.localtime(mail["time"]))
        return first <= day <= last

    def replies(yours):
        originals = {}
        for mail in mails:
            if mail["id"] and mail["sent"] != yours:
                originals.setdefault(mail["id"], mail)
        delays, contacts = [], defaultdict(list)
        for mail in mails:
            if mail["sent"] != yours or not in_period(mail) or not mail["parent"]:
                continue
            original = originals.get(mail["parent"])
            if original is None or mail["time"] < original["time"]:
                continue
            delay = mail["time"] - original["time"]
            delays.append(delay)
            contacts[(original if yours else mail)["sender"]].append(delay)
        median = lambda values: sorted(values)[(len(values) - 1) // 2]
        share = lambda limit: sum(1 for d in delays if d <= limit) / len(delays) if delays else None
        return {
            "count": len(delays), "medianSeconds": median(delays) if delays else None,
            "withinHour": share(HOUR), "withinDay": share(DAY), "withinWeek": share(7 * DAY),
            "contacts": {k: (len(v), median(v)) for k, v in contacts.items()},
        }

    answered = {m["parent"] for m in mails if m["sent"] and m["parent"]}
    unanswered = [m for m in mails if not m["sent"] and in_period(m) and not m["bulk"]
                  and not (m["id"] and m["id"] in answered)]
    bulk = [m for m in mails if not m["sent"] and in_period(m) and m["bulk"]]
    return {
        "yourReplies": replies(True), "theirReplies": replies(False),
        "unanswered": {"count": len(unanswered), "senders": dict(Counter(m["sender"] for m in unanswered))},
        "bulk": {"count": len(bulk), "lists": dict(Counter(m["list"] for m in bulk if m["list"]))},
    }


def as_compared(got):
    """The report's conversations with ranked lists as dictionaries; their order is checked apart."""
    out = {}
    for key in ("yourReplies", "theirReplies"):
        replies = dict(got[key])
        replies["contacts"] = {c["address"]: (c["count"], c["medianSeconds"]) for c in got[key]["contacts"]}
        out[key] = replies
    out["unanswered"] = {"count": got["unanswered"]["count"],
                         "senders": {s["address"]: s["count"] for s in got["unanswered"]["senders"]}}
    out["bulk"] = {"count": got["bulk"]["count"], "lists": {l["id"]: l["count"] for l in got["bulk"]["lists"]}}
    return out


def ranked_in_order(got):
    lists = [got[k]["contacts"] for k in ("yourReplies", "theirReplies")]
    lists += [got["unanswered"]["senders"], got["bulk"]["lists"]]
    return all([e["count"] for e in l] == sorted((e["count"] for e in l), reverse=True) for l in lists)


def main():
    report, schema_path = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20270104
    rng = random.Random(seed)
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        mails = fixed_mails() + random_mails(rng, 400)
        maildir = write_stores(work, mails)
        read = read_maildir(maildir)
        stores = {"maildir": "maildir:" + maildir,
                  "mbox": "mbox:%s,%s" % (os.path.join(work, "Inbox.mbox"), os.path.join(work, "Sent.mbox"))}
        first = datetime.date.fromtimestamp(BASE).isoformat()
        last = datetime.date.fromtimestamp(BASE + 8 * DAY).isoformat()
        for period, args, want in (("whole", ["--whole"], expected_conversations(read, None, None)),
                                   ("range", ["--from", first, "--to", last + "T23:59:59"],
                                    expected_conversations(read, first, last))):
            reports = {}
            for kind, store in stores.items():
                out = os.path.join(work, "%s-%s.json" % (kind, period))
                run = subprocess.run([report, "--store", store, "--json", out, "--top", "100000", "--quiet",
                                      "--no-cache"] + args, capture_output=True, text=True, timeout=120)
                if run.returncode != 0:
                    failures.append("%s %s: quillet-report failed (%d): %s" % (kind, period, run.returncode,
                                                                                run.stderr))
                    continue
                with open(out, encoding="utf-8") as f:
                    got = json.load(f)
                jsonschema.validate(got, schema)
                reports[kind] = got["conversations"]
                if as_compared(got["conversations"]) != want:
                    failures.append("%s %s:\n  quillet:  %r\n  expected: %r" % (
                        kind, period, as_compared(got["conversations"]), want))
                if not ranked_in_order(got["conversations"]):
                    failures.append("%s %s: a ranked list is out of order" % (kind, period))
            if len(reports) == 2 and reports["maildir"] != reports["mbox"]:
                failures.append("%s: the Maildir and the mbox store give different reports" % period)
            # Through the summary cache: the run that writes it and the run that reads it.
            for attempt in ("writes", "reads"):
                out = os.path.join(work, "cached-%s-%s.json" % (period, attempt))
                run = subprocess.run([report, "--store", stores["maildir"], "--json", out, "--top", "100000",
                                      "--quiet"] + args, capture_output=True, text=True, timeout=120)
                with open(out, encoding="utf-8") as f:
                    got = json.load(f)["conversations"] if run.returncode == 0 else None
                if got is None or as_compared(got) != want:
                    failures.append("%s, the run that %s the cache: %r" % (period, attempt, got))
    if failures:
        print("seed %d\n" % seed + "\n".join(failures))
        return 1
    print("conversations: every figure equal on both stores (seed %d)" % seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
