#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An independent count of an Inbox and a Sent folder, compared with quillet-report's JSON report.

    count_folders.py REPORT.json INBOX_DIR SENT_DIR

Each folder is a maildir folder (it has cur/) or an MH folder. Python's mailbox and email packages read
every message of both; a message's time is its topmost Received: line's date, else its Date: (the
delivery time), in local time. The totals, the
count of each year, every sender of the Inbox and every address the Sent folder was sent from must be
the report's. Prints the counts, and each difference; exit status 1 when there is one.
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


def count(inbox_dir, sent_dir):
    totals = {"sent": 0, "received": 0}
    years = Counter()
    senders, identities = Counter(), Counter()
    for folder, sent in ((inbox_dir, False), (sent_dir, True)):
        if os.path.isdir(os.path.join(folder, "cur")):
            box = mailbox.Maildir(folder, factory=None, create=False)
        else:
            box = mailbox.MH(folder, factory=None, create=False)
        for key in box.keys():
            data = box.get_bytes(key)
            message = email.message_from_bytes(data, policy=email.policy.default)
            year = time.localtime(delivery_time(message).timestamp()).tm_year
            kind = "sent" if sent else "received"
            totals[kind] += 1
            years[(str(year), kind)] += 1
            address = message["From"].addresses[0].addr_spec
            (identities if sent else senders)[address] += 1
    return totals, years, senders, identities


def main():
    report_path, inbox_dir, sent_dir = sys.argv[1:4]
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    totals, years, senders, identities = count(inbox_dir, sent_dir)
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
