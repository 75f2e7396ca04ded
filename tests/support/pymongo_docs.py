#!/usr/bin/python3
"""Prints the documents of one collection as Debian's pymongo reads them (tests/support/round_trip.hpp).

Arguments: port, user, password, CA file, database, collection. The connection is TLS checked
against the CA and the name localhost, with SCRAM-SHA-256 against admin. Prints a JSON array, one
entry per document in _id order: [canonical Extended JSON text, relaxed Extended JSON text].
"""
import json
import sys

from bson import json_util
from pymongo import MongoClient

port, user, password, ca, database, collection = sys.argv[1:7]
client = MongoClient(host='localhost', port=int(port), username=user, password=password, authSource='admin',
                     authMechanism='SCRAM-SHA-256', tls=True, tlsCAFile=ca, directConnection=True,
                     serverSelectionTimeoutMS=60000)
docs = list(client[database][collection].find({}).sort('_id', 1))
out = [[json_util.dumps(d, json_options=json_util.CANONICAL_JSON_OPTIONS),
        json_util.dumps(d, json_options=json_util.RELAXED_JSON_OPTIONS)] for d in docs]
client.close()
sys.stdout.write(json.dumps(out))
