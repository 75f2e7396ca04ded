#!/usr/bin/python3
"""The search server judged by elasticsearch-py, Debian's Python client of Elasticsearch (7.17, which
checks the product on its first call): the node and its product check (passed as Elasticsearch,
refused as OpenSearch), typed documents read in pages with the cluster's own bytes (a long no double
holds), month buckets in a time zone across its daylight-saving change with the empty month between,
fixed intervals after a range in an offset zone, terms in the order asked for, nested _source
filtering, errors by status and type, and a held search abandoned by the client's request timeout
(the client has no other way to abandon one). Self-contained: it makes its own CA and certificate
and starts its own copies of tests/search_server, as Elasticsearch and as OpenSearch."""

import calendar
import datetime
import json
import unittest
import warnings

from elasticsearch import Elasticsearch
from elasticsearch.exceptions import (AuthenticationException, ConnectionTimeout, NotFoundError, RequestError,
                                      UnsupportedProductError)

from judge_support import TESTS, Certificates, call, main, start, stop

USER, PASSWORD = "reader", "py-judge-secret"
BOOKS = [
    {"_id": "1", "_source": {"title": "one", "n": 1, "tags": ["a", "b"], "nested": {"ok": True, "note": "x"}}},
    {"_id": "2", "_source": {"title": "two", "n": 2, "tags": [], "nested": {"ok": False}}},
    {"_id": "3", "_source": {"title": "three", "n": 3, "tags": ["c"]}},
]
# Instants near month ends: in Europe/Paris the second is in February and the third in April (its
# clocks go forward on 31 March); March holds none of them.
EVENTS = [
    {"_id": "e1", "_source": {"at": "2024-01-15T10:00:00Z", "kind": "x"}},
    {"_id": "e2", "_source": {"at": "2024-01-31T23:30:00Z", "kind": "y"}},
    {"_id": "e3", "_source": {"at": "2024-03-31T22:30:00Z", "kind": "x"}},
    {"_id": "e4", "_source": {"at": "2024-05-10T12:00:00Z", "kind": "z"}},
    {"_id": "e5", "_source": {"at": "2024-05-20T00:00:00Z", "kind": "x"}},
]
# The cluster's own bytes of a document: a long past 2**53 and a double written with more digits
# than it holds, which Python reads exactly as written.
RAW = '{"big":9223372036854775807,"ratio":0.1000000000000000055511151231257827}'


def millis(text):
    """Epoch milliseconds of an ISO-8601 UTC instant."""
    return calendar.timegm(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").timetuple()) * 1000


class Server:
    """A CA, a certificate for localhost and the search server started with them, as `product`."""

    def __init__(self, product):
        self.certs = Certificates("elasticsearch-py")
        keyword = {"type": "keyword"}
        fixture = {
            "product": product, "basic": f"{USER}:{PASSWORD}",
            "indices": {
                "books": {"mappings": {"properties": {"title": keyword, "n": {"type": "long"}, "tags": keyword,
                                                      "nested": {"properties": {"ok": {"type": "boolean"}, "note": keyword}}}},
                          "docs": BOOKS},
                "events": {"mappings": {"properties": {"at": {"type": "date"}, "kind": keyword}}, "docs": EVENTS},
                "measures": {"mappings": {"properties": {"big": {"type": "long"}, "ratio": {"type": "double"}}},
                             "docs": [{"_id": "m1", "_source": json.loads(RAW), "rawSource": RAW}]},
                "zeros": {"mappings": {"properties": {"ratio": {"type": "double"}, "n": {"type": "long"}}},
                          "docs": [{"_id": "z1", "_source": {"ratio": 0.0, "n": 0, "big": 1e22}}]},
            },
        }
        with open(self.certs.path("fixture.json"), "w", encoding="utf-8") as f:
            json.dump(fixture, f)
        self.child, line = start([TESTS / "search_server" / "server.mjs", self.certs.path("fixture.json"), self.certs.cert,
                                  self.certs.key])
        self.base = f"https://localhost:{int(line[1])}"
        self.clients = []

    def control(self, body):
        call(self.base + "/__control", body, self.certs.ca)

    # No retries: a retry would hide what the server answered first. Every client is closed when
    # the server stops.
    def client(self, password=PASSWORD):
        client = Elasticsearch([self.base], http_auth=(USER, password), ca_certs=self.certs.ca, verify_certs=True, max_retries=0,
                               retry_on_timeout=False, timeout=60)
        self.clients.append(client)
        return client

    def stop(self):
        for client in self.clients:
            client.transport.close()
        stop(self.child)
        self.certs.cleanup()


def buckets(aggregation):
    return [[b.get("key_as_string"), b["key"], b["doc_count"]] if "key_as_string" in b else [b["key"], b["doc_count"]]
            for b in aggregation["buckets"]]


class SearchJudgedByElasticsearchPy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("elasticsearch")
        cls.es = cls.server.client()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def aggs(self, **body):
        return self.es.search(index="events", size=0, **body)["aggregations"]

    def test_the_product_check_passes_as_elasticsearch_and_fails_as_opensearch(self):
        info = self.es.info()
        self.assertEqual((info["tagline"], info["version"]["build_flavor"]), ("You Know, for Search", "default"))
        opensearch = Server("opensearch")
        try:
            with self.assertRaises(UnsupportedProductError):
                opensearch.client().search(index="books", query={"match_all": {}})
        finally:
            opensearch.stop()

    def test_typed_documents_in_pages_keep_the_clusters_bytes(self):
        mapping = self.es.indices.get_mapping(index="books")
        self.assertEqual(mapping["books"]["mappings"]["properties"]["n"], {"type": "long"})
        pages = [self.es.search(index="books", query={"match_all": {}}, sort=[{"n": "asc"}], from_=start, size=2)
                 for start in (0, 2)]
        self.assertEqual(pages[0]["hits"]["total"], {"value": 3, "relation": "eq"})
        self.assertEqual([h["_source"] for p in pages for h in p["hits"]["hits"]], [b["_source"] for b in BOOKS])
        self.assertEqual(self.es.count(index="books", body={"query": {"range": {"n": {"gte": 2}}}})["count"], 2)
        hit = self.es.search(index="measures", query={"match_all": {}})["hits"]["hits"][0]
        self.assertEqual(hit["_source"], {"big": 2**63 - 1, "ratio": 0.1})

    def test_a_float_that_is_whole_stays_a_float(self):
        # _source is the indexed bytes (0.0 as written, not 0), whole or filtered.
        for source in (True, ["ratio", "n", "big"]):
            hit = self.es.search(index="zeros", query={"match_all": {}}, _source=source)["hits"]["hits"][0]
            self.assertEqual([(k, type(v).__name__, v) for k, v in sorted(hit["_source"].items())],
                             [("big", "float", 1e22), ("n", "int", 0), ("ratio", "float", 0.0)])

    def test_month_buckets_in_a_time_zone_and_fixed_intervals(self):
        months = self.aggs(aggs={"m": {"date_histogram": {"field": "at", "calendar_interval": "month", "time_zone": "Europe/Paris"}}})
        self.assertEqual(buckets(months["m"]), [
            ["2024-01-01T00:00:00.000+01:00", millis("2023-12-31T23:00:00Z"), 1],
            ["2024-02-01T00:00:00.000+01:00", millis("2024-01-31T23:00:00Z"), 1],
            ["2024-03-01T00:00:00.000+01:00", millis("2024-02-29T23:00:00Z"), 0],
            ["2024-04-01T00:00:00.000+02:00", millis("2024-03-31T22:00:00Z"), 1],
            ["2024-05-01T00:00:00.000+02:00", millis("2024-04-30T22:00:00Z"), 2],
        ])
        # Date-only bounds are days of the clause's zone: the second event is 1 February there.
        halves = self.aggs(query={"range": {"at": {"gte": "2024-01-15", "lt": "2024-02-01", "time_zone": "+05:30"}}},
                           aggs={"h": {"date_histogram": {"field": "at", "fixed_interval": "12h", "time_zone": "+05:30"}}})
        self.assertEqual(buckets(halves["h"]), [["2024-01-15T12:00:00.000+05:30", millis("2024-01-15T06:30:00Z"), 1]])
        days = self.aggs(aggs={"d": {"date_histogram": {"field": "at", "fixed_interval": "1d", "min_doc_count": 1,
                                                        "format": "yyyy-MM-dd", "time_zone": "-01:00"}}})
        self.assertEqual([b[0] for b in buckets(days["d"])], ["2024-01-15", "2024-01-31", "2024-03-31", "2024-05-10", "2024-05-19"])

    def test_terms_in_the_order_asked_for_and_nested_source(self):
        cases = [  # (options, buckets, other documents)
            ({}, [["x", 3], ["y", 1], ["z", 1]], 0),
            ({"order": {"_count": "asc"}}, [["y", 1], ["z", 1], ["x", 3]], 0),
            ({"order": {"_key": "desc"}}, [["z", 1], ["y", 1], ["x", 3]], 0),
            ({"order": {"_key": "asc"}, "size": 2}, [["x", 3], ["y", 1]], 1),
        ]
        for options, expected, other in cases:
            with self.subTest(options=options):
                k = self.aggs(aggs={"k": {"terms": {"field": "kind", **options}}})["k"]
                self.assertEqual((buckets(k), k["sum_other_doc_count"]), (expected, other))
        sources = [h["_source"] for h in self.es.search(index="books", sort=[{"n": "asc"}], _source=["nested.ok", "title"])["hits"]["hits"]]
        self.assertEqual(sources, [{"title": "one", "nested": {"ok": True}}, {"title": "two", "nested": {"ok": False}}, {"title": "three"}])

    def test_errors_by_status_and_type(self):
        cases = [  # (request, error class, status, type)
            (lambda es: es.search(index="absent"), NotFoundError, 404, "index_not_found_exception"),
            (lambda es: self.server.client("wrong").search(index="books"), AuthenticationException, 401, "security_exception"),
            (lambda es: es.search(index="events", aggs={"m": {"date_histogram": {"field": "at", "calendar_interval": "2M"}}}),
             RequestError, 400, "illegal_argument_exception"),
        ]
        for request, error, status, kind in cases:
            with self.subTest(error=error.__name__):
                with warnings.catch_warnings():
                    # A client whose first call is refused cannot check the product, and says so.
                    warnings.simplefilter("ignore")
                    with self.assertRaises(error) as caught:
                        request(self.es)
                self.assertEqual((caught.exception.status_code, caught.exception.error), (status, kind))

    def test_a_held_search_is_abandoned_by_the_request_timeout(self):
        self.server.control({"holdMs": 30000})
        try:
            with self.assertRaises(ConnectionTimeout):
                self.es.search(index="books", query={"match_all": {}}, request_timeout=0.5)
        finally:
            self.server.control({})
        self.assertEqual(self.es.count(index="books")["count"], 3)


if __name__ == "__main__":
    main()
