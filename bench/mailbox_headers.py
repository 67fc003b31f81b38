#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The script a user might write instead of Quillet: Python's mailbox module with
email.parser.HeaderParser, reading Date, From and To of every message of a Maildir++ store
(.Sent and the inbox) or of mbox files, and counting messages per sender."""
import collections
import email.header
import email.parser
import email.policy
import email.utils
import email.errors
import mailbox
import sys


def messages(kind, paths):
    if kind == "maildir":
        root = mailbox.Maildir(paths[0], factory=None, create=False)
        folders = []
        if "Sent" in root.list_folders():
            folders.append(root.get_folder("Sent"))
        folders.append(root)
        for box in folders:
            for key in box.iterkeys():
                with box.get_file(key) as f:
                    yield f
    else:
        for path in paths:
            box = mailbox.mbox(path, factory=None, create=False)
            for key in box.iterkeys():
                with box.get_file(key) as f:
                    yield f


def decoded(value):
    """The display form of an address field, its encoded words decoded."""
    if value is None:
        return ""
    try:
        return str(email.header.make_header(email.header.decode_header(str(value))))
    except (ValueError, LookupError, email.errors.HeaderParseError):
        return str(value)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("maildir", "mbox"):
        sys.exit("usage: mailbox_headers.py maildir DIR | mbox FILE...")
    parser = email.parser.BytesHeaderParser(policy=email.policy.compat32)
    senders = collections.Counter()
    count = 0
    for f in messages(sys.argv[1], sys.argv[2:]):
        msg = parser.parse(f)
        _ = (email.utils.parsedate_tz(str(msg["Date"] or "")), decoded(msg["To"]))
        senders[decoded(msg["From"])] += 1
        count += 1
    print(f"messages={count} senders={len(senders)}")


if __name__ == "__main__":
    main()
