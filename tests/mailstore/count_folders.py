#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An independent count of an Inbox and a Sent folder, compared with quillet-report's JSON report.

    count_folders.py REPORT.json INBOX_DIR SENT_DIR [--every FOLDER... [--own ADDRESS...]]

Each folder is a maildir folder (it has cur/) or an MH folder. Python's mailbox and email packages read
every message of both; a message's time is its topmost Received: line's date, else its Date: (the
delivery time), in local time. The totals, the
count of each year, every sender of the Inbox and every address the Sent folder was sent from (in ASCII
lower case) must be the report's. Prints the counts, and each difference; exit status 1 when there is one.

With --every, the report is of every folder: the Sent folder, the Inbox and then each FOLDER are read,
each message once by its Message-ID (one without an id always), and a message is sent when it lies in
the Sent folder or its From address (without regard to ASCII case) is one of the Sent folder's or an
ADDRESS given with --own (the user's addresses as their client names them), else received.

The count is the one the tests' every-folder scripts make: ../support/folder_count.py.
"""
import email.policy
import email.utils
import json
import os
import sys
from collections import Counter

sys.dont_write_bytecode = True  # no __pycache__ beside the shared module in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_count import Tally, messages, sender_of  # noqa: E402


def delivery_time(message):
    received = message.get_all("Received") or []
    if received and ";" in str(received[0]):
        return email.utils.parsedate_to_datetime(str(received[0]).rsplit(";", 1)[1].strip())
    return email.utils.parsedate_to_datetime(str(message["Date"]))


def count(inbox_dir, sent_dir, others=None, own=()):
    every = others is not None
    tally = Tally(every)
    folders = [(inbox_dir, False), (sent_dir, True)]
    if every:
        folders = [(sent_dir, True), (inbox_dir, False)] + [(folder, False) for folder in others]
        tally.own_addresses(sender_of(message) for message in messages(sent_dir, email.policy.default))
        tally.own_addresses(own)
    for folder, sent in folders:
        tally.add_messages(messages(folder, email.policy.default), sent,
                           lambda message: delivery_time(message).timestamp())
    figures = tally.figures
    years = Counter({(str(year), kind): n for year, counts in figures["years"].items()
                     for kind, n in zip(("sent", "received"), counts) if n})
    return ({"sent": figures["sent"], "received": figures["received"]}, years, figures["senders"],
            figures["identities"])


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
