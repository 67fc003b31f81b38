#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The reference client of the IMAP benchmark: Python's imaplib logs in, EXAMINEs the Inbox and the
Sent folder and issues the same UID FETCH as Quillet, parsing nothing of the answer.
    imaplib_fetch.py HOST PORT USER PASSWORD [CA_FILE]
With CA_FILE it speaks IMAP over TLS (IMAP4_SSL), trusting that CA; without, plain IMAP."""
import imaplib
import ssl
import sys

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ca_file = sys.argv[5] if len(sys.argv) > 5 else None
items = "(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)])"
if ca_file:
    imap = imaplib.IMAP4_SSL(host, port, ssl_context=ssl.create_default_context(cafile=ca_file))
else:
    imap = imaplib.IMAP4(host, port)
imap.login(user, password)
total = 0
for mailbox in ("Sent", "INBOX"):
    typ, data = imap.select(mailbox, readonly=True)
    if typ != "OK":
        sys.exit(f"cannot examine {mailbox}")
    typ, data = imap.uid("FETCH", "1:*", items)
    if typ != "OK":
        sys.exit(f"FETCH failed in {mailbox}")
    # Each message comes as a (head, literal) pair and a closing b")".
    total += sum(1 for part in data if isinstance(part, tuple))
imap.logout()
print(total)
