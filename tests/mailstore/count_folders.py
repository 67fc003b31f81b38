#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An independent count of an Inbox and a Sent folder, compared with quillet-report's JSON report.

    count_folders.py REPORT.json INBOX_DIR SENT_DIR [--every FOLDER... [--own ADDRESS...]]

Each folder is a maildir folder (it has cur/) or an MH folder. Python's mailbox and email packages read
every message of both; a message's time is its topmost Received: line's date, else its Date: (the
delivery time), in local time. The totals, the
count of each year, every sender of the Inbox and every address the Sent folder was sent from must be
the report's. Prints the counts, and each difference; exit status 1 when there is one.

With --every, the report is of every folder: the Sent folder, the Inbox and then each FOLDER are read,
each message once by its Message-ID (one without an id always), and a message is sent when it lies in
the Sent folder or its From address (without regard to ASCII case) is one of the Sent folder's or an
ADDRESS given with --own (the user's addresses as their client names them), else received.
"""
import email
import email.policy
import email.utils
import json
import mailbox
import os
import sys
import time
from collections import Counter


def delivery_time(message):
    received = message.get_all("Received") or []
    if received and ";" in str(received[0]):
        return email.utils.parsedate_to_datetime(str(received[0]).rsplit(";", 1)[1].strip())
    return email.utils.parsedate_to_datetime(str(message["Date"]))


def messages(folder):
    if os.path.isdir(os.path.join(folder, "cur")):
        box = mailbox.Maildir(folder, factory=None, create=False)
        for key in box.keys():
            yield email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
        return
    # An MH folder: its numbered files. Not mailbox.MH, which takes a subfolder named by a number
    # ("archive/2023") for a message and wants a .mh_sequences that Sylpheed does not write.
    names = [n for n in os.listdir(folder) if n.isdigit() and os.path.isfile(os.path.join(folder, n))]
    for name in sorted(names, key=int):
        with open(os.path.join(folder, name), "rb") as f:
            yield email.message_from_binary_file(f, policy=email.policy.default)


def sender(message):
    return message["From"].addresses[0].addr_spec


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def count(inbox_dir, sent_dir, others=None, own=()):
    totals = {"sent": 0, "received": 0}
    years = Counter()
    senders, identities = Counter(), Counter()
    every = others is not None
    folders = [(inbox_dir, False), (sent_dir, True)]
    mine = set()
    if every:
        folders = [(sent_dir, True), (inbox_dir, False)] + [(folder, False) for folder in others]
        mine = {ascii_lower(sender(message)) for message in messages(sent_dir)} | {ascii_lower(a) for a in own}
    seen = set()
    for folder, sent in folders:
        for message in messages(folder):
            if every and message["Message-ID"]:
                if message["Message-ID"] in seen:
                    continue
                seen.add(message["Message-ID"])
            address = sender(message)
            is_sent = sent or (every and ascii_lower(address) in mine)
            year = time.localtime(delivery_time(message).timestamp()).tm_year
            kind = "sent" if is_sent else "received"
            totals[kind] += 1
            years[(str(year), kind)] += 1
            if is_sent:
                identities[ascii_lower(address) if every else address] += 1
            else:
                senders[address] += 1
    return totals, years, senders, identities


def main():
    report_path, inbox_dir, sent_dir = sys.argv[1:4]
    rest = sys.argv[4:]
    others, own = None, []
    if rest and rest[0] == "--every":
        others = rest[1:]
        if "--own" in others:
            own = others[others.index("--own") + 1:]
            others = others[:others.index("--own")]
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    totals, years, senders, identities = count(inbox_dir, sent_dir, others, own)
    print("counted: %d sent, %d received" % (totals["sent"], totals["received"]))
    problems = []
    if report["totals"] != totals:
        problems.append("totals %s, counted %s" % (report["totals"], totals))
    reported_years = Counter()
    for period in report["periods"]:
        for kind in ("sent", "received"):
            if period[kind]:
                reported_years[(period["label"], kind)] += period[kind]
    if reported_years != years:
        problems.append("years %s, counted %s" % (sorted(reported_years.items()), sorted(years.items())))
    reported_senders = Counter({s["address"]: s["count"] for s in report["topSenders"]})
    if reported_senders != senders:
        problems.append("senders %s, counted %s" % (dict(reported_senders), dict(senders)))
    reported_identities = Counter({s["address"]: s["count"] for s in report["identities"]})
    if reported_identities != identities:
        problems.append("identities %s, counted %s" % (dict(reported_identities), dict(identities)))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
