#!/usr/bin/python3
"""Prints the rows of one statement as Debian's pytds reads them, as JSON (tests/support/round_trip.hpp).

Arguments: port, database, user, password, CA file, statement. The connection is TLS checked
against the CA and the name localhost. Each row is an array: text as text, bytes as {"hex": ...},
None as null, every other value as its Python text (str()).
"""
import json
import sys

import pytds

port, database, user, password, ca, sql = sys.argv[1:7]


def cell(v):
    if v is None or isinstance(v, str):
        return v
    if isinstance(v, (bytes, bytearray)):
        return {'hex': bytes(v).hex()}
    if isinstance(v, float):
        return repr(v)
    return str(v)


with pytds.connect(dsn='localhost', port=int(port), database=database, user=user, password=password, cafile=ca,
                   validate_host=True, autocommit=True, login_timeout=60) as conn:
    with conn.cursor() as cur:
        cur.execute(sql)
        rows = [[cell(v) for v in row] for row in cur.fetchall()]
sys.stdout.write(json.dumps(rows))
