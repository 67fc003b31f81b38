#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quillet-report --json against an independent count.

Generates a Maildir (seeded, so a failure can be replayed) whose mails mix recipients across To and Cc,
duplicated and re-cased addresses, groups, undisclosed recipients, the user's own addresses among the
recipients, encoded display names and dates in many zones on both sides of daylight-saving changes.
Counts it with Python's email package, runs quillet-report over the whole period, validates the JSON
against docs/report.schema.json and compares every count. Then a second Maildir beside it: both read in
one run (--store twice, and two lines of the store setting) must give the sum of the two counts, with
both stores named; a run in which one of them cannot be read counts neither.

    independent_count.py QUILLET_REPORT SCHEMA [SEED]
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

OWN = ["me@home.example", "Me.Work@Office.example"]
PEOPLE = [
    ("Anna Berg", "anna@berg.example"),
    ("", "bob@mail.example"),
    ("Carl Dahl", "carl@dahl.example"),
    ("Dora Eng", "dora@Mail.Example"),
    ("Jörg Fähr", "joerg@faehr.example"),
    ("Ольга", "olga@yandex.example"),
    ("高橋 健", "ken@jp.example"),
    ("List", "list@lists.mail.example"),
]


def mailbox(name, address, rng):
    shown = address.upper() if rng.random() < 0.1 else address
    if not name:
        return shown
    return email.utils.formataddr((name, shown), charset="utf-8")


def recipient_field(rng, sent):
    pool = PEOPLE + ([("Me", OWN[0])] if sent else [])
    picks = [rng.choice(pool) for _ in range(rng.randint(1, 4))]
    shape = rng.random()
    parts = [mailbox(n, a, rng) for n, a in picks]
    if shape < 0.1:
        return "undisclosed-recipients:;", []
    if shape < 0.2:
        return "Team: " + ", ".join(parts) + ";", picks
    return ", ".join(parts), picks


def make_store(root, rng, count):
    for sub in ("cur", "new", "tmp", ".Sent/cur", ".Sent/new", ".Sent/tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    zones = [0, 60, 120, -300, -420, 330, 540, -180]
    for index in range(count):
        sent = rng.random() < 0.4
        # Around the European daylight-saving changes of 2024 and 2025 and elsewhere in those years.
        base = rng.choice([1711846800, 1729990800, 1743296400, 1761440400, 1704067200, 1735689600])
        instant = base + rng.randint(-3 * 86400, 3 * 86400)
        zone = rng.choice(zones)
        offset = datetime.timezone(datetime.timedelta(minutes=zone))
        date = email.utils.format_datetime(datetime.datetime.fromtimestamp(instant, offset))
        headers = []
        if sent:
            own = rng.choice(OWN)
            headers.append("From: " + mailbox("Me", own, rng))
        else:
            n, a = rng.choice(PEOPLE)
            headers.append("From: " + mailbox(n, a, rng))
        to, _ = recipient_field(rng, sent)
        headers.append("To: " + to)
        if rng.random() < 0.5:
            cc, _ = recipient_field(rng, sent)
            headers.append("Cc: " + cc)
        headers.append("Date: " + date)
        headers.append("Subject: mail %d" % index)
        text = "\r\n".join(headers) + "\r\n\r\nBody %d\r\n" % index
        folder = ".Sent/cur" if sent else "cur"
        name = "%d.M%dP1.test:2,S" % (1700000000 + index, index)
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(text.encode("utf-8"))


def domain_of(address):
    at = address.rfind("@")
    if at < 0 or at + 1 >= len(address):
        return ""
    return address[at + 1:].lower().rstrip(".")


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def independent_count(*roots):
    expected = {
        "sent": 0, "received": 0, "recipients": Counter(), "recipientDomains": Counter(),
        "senderDomains": Counter(), "identities": Counter(), "years": defaultdict(lambda: [0, 0]),
        "weekHours": {"sent": [[0] * 24 for _ in range(7)], "received": [[0] * 24 for _ in range(7)]},
        "days": Counter(), "times": [],
    }
    for root, folder, sent in ((r, f, s) for r in roots for f, s in ((".Sent/cur", True), ("cur", False))):
        for name in os.listdir(os.path.join(root, folder)):
            with open(os.path.join(root, folder, name), "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.compat32)
            sender = email.utils.getaddresses([str(message.get("From", ""))])[0][1]
            stamp = email.utils.parsedate_to_datetime(message["Date"]).timestamp()
            local = time.localtime(stamp)
            direction = "sent" if sent else "received"
            expected[direction] += 1
            if sent:
                expected["identities"][ascii_lower(sender)] += 1
                fields = message.get_all("To", []) + message.get_all("Cc", [])
                seen = []
                for _, address in email.utils.getaddresses([str(v) for v in fields]):
                    key = ascii_lower(address)
                    if key and key not in seen:
                        seen.append(key)
                for key in seen:
                    expected["recipients"][key] += 1
                for domain in {domain_of(key) for key in seen} - {""}:
                    expected["recipientDomains"][domain] += 1
            else:
                expected["senderDomains"][domain_of(sender)] += 1
            expected["weekHours"][direction][(local.tm_wday + 1) % 7][local.tm_hour] += 1
            expected["years"][local.tm_year][0 if sent else 1] += 1
            expected["days"]["%04d-%02d-%02d" % (local.tm_year, local.tm_mon, local.tm_mday)] += 1
            expected["times"].append(time.strftime("%Y-%m-%dT%H:%M:%S", local))
    return expected


def main():
    report, schema_path = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261222
    rng = random.Random(seed)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s:\n  quillet: %r\n  expected: %r" % (what, got, want))

    def run_report(work, args, env=None, validate=True):
        out = os.path.join(work, "report.json")
        if os.path.exists(out):
            os.remove(out)
        run = subprocess.run([report] + args + ["--whole", "--json", out, "--top", "100000", "--quiet"],
                             capture_output=True, text=True, timeout=120, env=env)
        got = None
        if os.path.exists(out) and os.path.getsize(out) > 0:
            with open(out, encoding="utf-8") as f:
                got = json.load(f)
            if validate:
                with open(schema_path, encoding="utf-8") as f:
                    jsonschema.validate(got, json.load(f))
        return run, got

    def compare(what, got, expected):
        check(what + " totals", got["totals"], {"sent": expected["sent"], "received": expected["received"]})
        for key in ("recipients", "identities"):
            check(what + " " + key, {e["address"]: e["count"] for e in got[key]}, dict(expected[key]))
        for key in ("recipientDomains", "senderDomains"):
            check(what + " " + key, {e["domain"]: e["count"] for e in got[key]}, dict(expected[key]))
        check(what + " weekHours", got["weekHours"], expected["weekHours"])
        check(what + " years", {y["year"]: [y["sent"], y["received"]] for y in got["years"]},
              dict(expected["years"]))
        best = max(expected["days"].values())
        day = min(d for d, c in expected["days"].items() if c == best)
        check(what + " busiestDay", got["busiestDay"], {"date": day, "count": best})
        check(what + " firstMail", got["firstMail"], min(expected["times"]))
        check(what + " lastMail", got["lastMail"], max(expected["times"]))
        # Ranked lists: highest first.
        for key in ("recipients", "senderDomains", "topSenders"):
            counts = [e["count"] for e in got[key]]
            check(what + " " + key + " order", counts, sorted(counts, reverse=True))

    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "Maildir")
        make_store(root, rng, 600)
        run, got = run_report(work, ["--store", "maildir:" + root])
        if run.returncode != 0 or got is None:
            print("quillet-report failed (%d): %s" % (run.returncode, run.stderr))
            return 1
        compare("one store:", got, independent_count(root))
        # One store keeps the first version's field, so that its readers still work.
        check("one store: version and store", (got["version"], got["store"], "stores" in got),
              (1, "maildir:" + root, False))

        # A whole-period run that counts nothing: its one period is the zero instant's year, as the
        # chart script has it, and it has a start like every other period.
        empty = os.path.join(work, "Empty")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(empty, sub))
        run, nothing = run_report(work, ["--store", "maildir:" + empty], validate=False)
        if run.returncode != 0 or nothing is None:
            print("quillet-report failed on the empty store (%d): %s" % (run.returncode, run.stderr))
            return 1
        with open(schema_path, encoding="utf-8") as f:
            schema = json.load(f)
        try:
            jsonschema.validate(nothing, schema)
        except jsonschema.ValidationError as error:
            failures.append("the report of the empty run is not valid: %s" % error.message)
        check("the empty run's periods", nothing["periods"],
              [{"label": "1601", "start": "1601-01-01T00:00:00", "sent": 0, "received": 0}])
        check("the empty run's period", nothing["period"],
              {"type": "year", "whole": True, "start": None, "end": None})

        other = os.path.join(work, "Other")
        make_store(other, random.Random(seed + 1), 250)
        both = independent_count(root, other)
        run, got = run_report(work, ["--store", "maildir:" + root, "--store", "maildir:" + other])
        if run.returncode != 0 or got is None:
            print("quillet-report over two stores failed (%d): %s" % (run.returncode, run.stderr))
            return 1
        compare("two stores:", got, both)
        check("two stores: version and stores", (got["version"], got.get("stores"), "store" in got),
              (2, ["maildir:" + root, "maildir:" + other], False))

        # The same two stores as two lines of the store setting file.
        config = os.path.join(work, "config")
        os.makedirs(os.path.join(config, "quillet"), mode=0o700)
        os.chmod(config, 0o700)
        setting = os.path.join(config, "quillet", "store")
        with open(setting, "w", encoding="utf-8") as f:
            f.write("# home and work\nmaildir:%s\n\nmaildir:%s\n" % (other, root))
        os.chmod(setting, 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        run, got = run_report(work, [], env)
        if run.returncode != 0 or got is None:
            print("quillet-report over the setting's two stores failed (%d): %s" % (run.returncode, run.stderr))
            return 1
        compare("the setting's two stores:", got, both)
        check("the setting's two stores: stores", got.get("stores"), ["maildir:" + other, "maildir:" + root])

        # A store that cannot be read stops the run: the other one is not counted as if it were the sum.
        missing = os.path.join(work, "Missing")
        run, got = run_report(work, ["--store", "maildir:" + root, "--store", "maildir:" + missing], validate=False)
        check("a missing store: exit status", run.returncode, 3)
        check("a missing store: named", "maildir:" + missing in run.stderr and "none of the stores" in run.stderr,
              True)
        check("a missing store: named once", run.stderr.count("maildir:" + missing), 1)
        check("a missing store: nothing counted", got and got["totals"], {"sent": 0, "received": 0})

    if failures:
        print("seed %d\n" % seed + "\n".join(failures))
        return 1
    print("independent count: every figure equal (seed %d)" % seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
