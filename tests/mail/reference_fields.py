#!/usr/bin/env python3
"""Prints the grid fields of each message file named on the command line as Python's
email package (policy.default) reads them, one JSON object per line:
{"from": first sender's address, "recipients": To then Cc mailboxes, each in display
form, joined by ", ", "subject": ..., "attachments": the file names of the parts}."""
import json
import sys
from email import policy
from email.parser import BytesParser


def shown(text):
    """Text as it would show: undecodable bytes (kept by Python as surrogates) as U+FFFD."""
    return (text or "").encode("utf-8", "replace").decode("utf-8")


def mailboxes(message, name):
    found = []
    for header in message.get_all(name) or []:
        found += [shown(str(address)) for address in header.addresses if address.addr_spec]
    return found


def fields(raw):
    message = BytesParser(policy=policy.default).parsebytes(raw)
    sender = ""
    if message["from"] is not None:
        for address in message["from"].addresses:
            if address.addr_spec:
                sender = shown(address.addr_spec)
                break
    return {
        "from": sender,
        "recipients": ", ".join(mailboxes(message, "to") + mailboxes(message, "cc")),
        "subject": shown(str(message["subject"] or "")),
        "attachments": [shown(part.get_filename()) for part in message.walk() if part.get_filename()],
    }


for path in sys.argv[1:]:
    with open(path, "rb") as file:
        raw = file.read()
    try:
        print(json.dumps(fields(raw)))
    except Exception as error:  # a message Python cannot read at all
        print(json.dumps({"error": repr(error)}))
