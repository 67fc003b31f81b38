#!/usr/bin/env python3
"""The reference client of the IMAP benchmark: Python's imaplib logs in, EXAMINEs the Inbox and the
Sent folder and issues the same UID FETCH as Quillet, parsing nothing of the answer."""
import imaplib
import sys

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
items = "(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)])"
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
