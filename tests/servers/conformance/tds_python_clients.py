#!/usr/bin/python3
"""The TDS test server judged by Debian's Python clients of SQL Server.

pytds (python3-tds) in its default mode, which wraps the work in Transaction Manager requests
(begin, commit, rollback), and in autocommit; pymssql (python3-pymssql, on FreeTDS's db-lib) with
a database named, which db-lib opens with USE. Each connects over TLS checked against the run's
CA and the name localhost, reads a table with one column of every type the server sends and one
with the hard values (38-digit decimals, money and smallmoney at their limits, ...), page by
page, meets an error with its number, and cancels a statement the way the client can.

tests/servers/conformance/tds.test.mjs runs it (Debian's /usr/bin/python3) beside tedious, against
the server it started, named by TDS_PORT, TDS_CONTROL_PORT, TDS_USER, TDS_PASSWORD and TDS_CA.
"""
import datetime
import decimal
import json
import os
import pathlib
import re
import subprocess
import tempfile
import unittest
import urllib.request
import uuid

ENV = os.environ
PORT = int(ENV['TDS_PORT'])
CONTROL = int(ENV['TDS_CONTROL_PORT'])
USER, PASSWORD, CA = ENV['TDS_USER'], ENV['TDS_PASSWORD'], ENV['TDS_CA']
FIXTURE = json.loads((pathlib.Path(__file__).resolve().parents[2] / 'tds_server' / 'declared_types.json').read_text('utf-8'))
HARD = FIXTURE['hard']

# db-lib reads its settings from a freetds.conf: TLS required, the server's certificate checked
# against the run's CA (and, by db-lib's default, the host name).
_conf = pathlib.Path(tempfile.mkdtemp(prefix='tds-python-')) / 'freetds.conf'
_conf.write_text(f'[global]\n\ttds version = 7.4\n\tencryption = require\n\tca file = {CA}\n')
os.environ['FREETDSCONF'] = str(_conf)

import pymssql  # noqa: E402  (after FREETDSCONF)
import pytds  # noqa: E402


def control(scope, body):
    request = urllib.request.Request(f'http://127.0.0.1:{CONTROL}/__control', method='POST',
                                     data=json.dumps({**body, 'scope': scope}).encode())
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)


def logged(scope):
    with urllib.request.urlopen(f'http://127.0.0.1:{CONTROL}/__requests?scope={scope}') as answer:
        return json.load(answer)


def open_pytds(database, autocommit, **options):
    return pytds.connect(dsn='localhost', port=PORT, database=database, user=USER, password=PASSWORD, cafile=CA,
                         validate_host=True, autocommit=autocommit, login_timeout=60, **options)


def open_pymssql(database, **options):
    return pymssql.connect(server='localhost', port=str(PORT), user=USER, password=PASSWORD, database=database,
                           login_timeout=60, **options)


def utc_offset(hours, minutes):
    return datetime.timezone(datetime.timedelta(hours=hours, minutes=minutes))


# The typed table's one row as the clients read it, and the type code each gives its column:
# pytds names the TDS type (one code for a type's fixed and nullable forms), pymssql the DB-API
# kind (1 text, 2 binary, 3 number, 4 date and time, 5 decimal).
TYPED = {  # column: (value, pytds code, pymssql code)
    'c_bit': (True, 50, 3), 'c_bitn': (False, 50, 3), 'c_int1': (200, 48, 3), 'c_int2': (-32768, 52, 3),
    'c_int4': (2147483647, 56, 3), 'c_int8': (9007199254740991, 127, 3), 'c_intn': (7, 56, 3),
    'c_flt4': (1.5, 59, 3), 'c_flt8': (0.1, 62, 3), 'c_fltn': (2.25, 62, 3),
    'c_money': (decimal.Decimal('12.3456'), 60, 5), 'c_money4': (decimal.Decimal('1.5'), 122, 5),
    'c_decimal': (decimal.Decimal('12.34'), 106, 5), 'c_numeric': (decimal.Decimal('1.500'), 106, 5),
    'c_datetime4': (datetime.datetime(2024, 2, 29, 13, 45), 58, 4),
    'c_datetime': (datetime.datetime(2024, 2, 29, 23, 59, 59, 997000), 61, 4),
    'c_datetimen': (datetime.datetime(2024, 1, 1), 61, 4), 'c_date': (datetime.date(2024, 2, 29), 40, 2),
    'c_time': (datetime.time(13, 45, 10, 123000), 41, 2),
    'c_datetime2': (datetime.datetime(2024, 2, 29, 23, 59, 59, 999999), 42, None),
    'c_dto': (datetime.datetime(2024, 5, 1, 9, 30, 0, 250000, tzinfo=utc_offset(5, 30)), 43, None),
    'c_guid': (uuid.UUID('6f9619ff-8b86-d011-b42d-00c04fc964ff'), 36, 2),
    'c_varbinary': (b'\x00\xff', 165, 2), 'c_binary': (b'\x01\x02\x03\x04', 165, 2),
    'c_varchar': ('café', 167, 1), 'c_char': ('abcde', 167, 1), 'c_nvarchar': ('日本', 231, 1), 'c_nchar': ('ñandú', 231, 1),
    'c_xml': ('<a>1</a>', 241, 1), 'c_udt': (b'X', 0, 2), 'c_text': ('long text', 35, 1), 'c_image': (b'\xab\xcd', 34, 2),
    'c_ntext': ('長い', 99, 1), 'c_variant': ('variant', 98, 2),
}
# pymssql 2.2 reads datetime2 through db-lib's datetime (its 1/300 s rounding turns 23:59:59.999999
# into hour 24, pymssql issue #792) and hands datetimeoffset over as db-lib's raw structure
# (pymssql pull request #665): it reads those two as text, and sql_variant as its bytes.
PYMSSQL_AS_TEXT = ['c_datetime2', 'c_dto']
PYMSSQL_VALUE = {'c_variant': b'variant'}

HARD_CODES = {  # column: (pytds code, pymssql code)
    'id': (56, 3), 'd38': (106, 5), 'd3810': (106, 5), 'm': (60, 5), 'sm': (122, 5), 'sdt': (58, 4), 'b4': (165, 2),
    'img': (34, 2), 'tx': (35, 1), 'ntx': (99, 1),
}


def hard_value(column, cell):
    """A hard row's cell (its text as a result shows it) as a Python client reads it."""
    if cell is None:
        return None
    kind = column['declared'].split('(')[0].split()[0]
    if kind in ('decimal', 'money', 'smallmoney'):
        return decimal.Decimal(cell)
    if kind == 'smalldatetime':
        return datetime.datetime.fromisoformat(cell)
    if kind in ('binary', 'image'):
        return bytes.fromhex(cell)
    return int(cell) if kind == 'int' else cell


class Judge:
    """The checks each client runs; `connect(**options)` opens a connection to this client's scope."""
    scope = None
    placeholder = '%s'

    @classmethod
    def setUpClass(cls):
        control(cls.scope, {'action': 'reset'})
        defs = ', '.join(f"{c['name']} {c['declared']}" for c in FIXTURE['columns'])
        values = ', '.join(c['value'] for c in FIXTURE['columns'])
        hard = ', '.join(f"{c['name']} {c['declared']}" for c in HARD['columns'])
        control(cls.scope, {'action': 'exec', 'sql': f"DROP TABLE IF EXISTS dbo.{FIXTURE['table']}; DROP TABLE IF EXISTS dbo.{HARD['table']}; "
                            f"DROP TABLE IF EXISTS dbo.tm; DROP TABLE IF EXISTS dbo.\"we]ird]\"; CREATE TABLE dbo.{FIXTURE['table']}({defs}); "
                            f"INSERT INTO dbo.{FIXTURE['table']} VALUES ({values}); CREATE TABLE dbo.{HARD['table']}({hard});"})
        # The hard values go in as T-SQL literals through the client itself.
        with cls.connect() as connection:
            cursor = connection.cursor()
            for row in HARD['rows']:
                cursor.execute(f"INSERT INTO dbo.{HARD['table']} VALUES ({', '.join(row['values'])})")
            connection.commit()

    def test_typed_paged_read_of_every_type_and_the_hard_values(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute(f"SELECT {self.typed_list()} FROM dbo.{FIXTURE['table']} ORDER BY c_int4 OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY")
            self.check_typed(cursor)
            pages = []
            for offset in range(0, len(HARD['rows']) + 1, 2):
                cursor.execute(f"SELECT * FROM dbo.{HARD['table']} ORDER BY id OFFSET {self.placeholder} ROWS "
                               f"FETCH NEXT {self.placeholder} ROWS ONLY", (offset, 2))
                self.assertEqual([(d[0], self.code_of(d)) for d in cursor.description],
                                 [(c['name'], self.hard_code(HARD_CODES[c['name']])) for c in HARD['columns']])
                pages.append(cursor.fetchall())
            self.assertEqual([len(p) for p in pages], [2, 2, 0])
            # Decimals compare exactly: every digit, with no double on the way.
            self.assertEqual([tuple(r) for p in pages for r in p],
                             [tuple(hard_value(c, cell) for c, cell in zip(HARD['columns'], row['cells'])) for row in HARD['rows']])

    def test_a_name_with_brackets_is_dbos_and_its_update_counts_the_row_it_changed(self):
        # [we]]ird]]] is the table we]ird]; made without a schema, it is dbo's.
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE [we]]ird]]] (id int, v int)')
            cursor.execute('INSERT INTO [dbo].[we]]ird]]] VALUES (1, 1), (2, 2)')
            self.assertEqual(cursor.rowcount, 2)
            cursor.execute(f'UPDATE [dbo].[we]]ird]]] SET v = {self.placeholder} WHERE id = {self.placeholder}', (9, 1))
            self.assertEqual(cursor.rowcount, 1)
            connection.commit()
            cursor.execute('SELECT id, v FROM [we]]ird]]] ORDER BY id')
            self.assertEqual(cursor.fetchall(), [(1, 9), (2, 2)])
            cursor.execute("SELECT s.name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE o.name = N'we]ird]'")
            self.assertEqual(cursor.fetchall(), [('dbo',)])

    def test_an_error_carries_its_number_and_the_connection_goes_on(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            with self.assertRaises(self.client.ProgrammingError) as raised:
                cursor.execute('SELECT * FROM dbo.missing')
            self.assertEqual(self.error_number(raised.exception), 208)
            self.assertIn("Invalid object name 'missing'.", str(raised.exception))
            cursor.execute('SELECT 2 AS two')
            self.assertEqual(cursor.fetchall(), [(2,)])


class Pytds(Judge):
    client = pytds
    autocommit = False

    @classmethod
    def connect(cls, **options):
        return open_pytds(cls.scope, cls.autocommit, **options)

    def code_of(self, description):
        return description[1]

    def hard_code(self, codes):
        return codes[0]

    def error_number(self, error):
        return error.msg_no

    def typed_list(self):
        return '*'

    def check_typed(self, cursor):
        names = [c['name'] for c in FIXTURE['columns']]
        self.assertEqual([(d[0], d[1]) for d in cursor.description], [(n, TYPED[n][1]) for n in names])
        self.assertEqual(dict(zip(names, cursor.fetchone())), {n: TYPED[n][0] for n in names})

    def test_a_held_statement_is_cancelled_at_the_time_limit_and_the_connection_goes_on(self):
        # pytds cancels by itself: when its time limit passes it sends an attention and waits for
        # the server's acknowledgement before the next request.
        control(self.scope, {'action': 'rule', 'rule': {'match': 'SELECT held', 'answer': {'hold': True}}})
        with self.connect(timeout=1) as connection:
            cursor = connection.cursor()
            with self.assertRaises(TimeoutError):
                cursor.execute('SELECT held')
            # What follows may take its time on a busy machine: no limit on the socket from here.
            connection._conn.sock.settimeout(None)
            cursor.execute('SELECT 3 AS three')
            self.assertEqual(cursor.fetchall(), [(3,)])
        self.assertIn('attention', [e['kind'] for e in logged(self.scope)])


class PytdsDefaultMode(Pytds, unittest.TestCase):
    scope = 'py_pytds_default'

    def test_transactions_go_through_transaction_manager_requests(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE dbo.tm(v int)')
            connection.commit()
            cursor.execute('INSERT INTO dbo.tm VALUES (1)')
            connection.rollback()
            cursor.execute('INSERT INTO dbo.tm VALUES (2)')
            connection.commit()
            with open_pytds(self.scope, True) as other:
                reader = other.cursor()
                reader.execute('SELECT v FROM dbo.tm')
                self.assertEqual(reader.fetchall(), [(2,)])
        requests = [e.get('request') for e in logged(self.scope) if e['kind'] == 'transaction']
        self.assertIn('begin', requests)
        self.assertIn('commit', requests)
        self.assertIn('rollback', requests)


class PytdsAutocommit(Pytds, unittest.TestCase):
    scope = 'py_pytds_autocommit'
    autocommit = True


class Pymssql(Judge, unittest.TestCase):
    scope = 'py_pymssql'
    client = pymssql

    @classmethod
    def connect(cls, **options):
        return open_pymssql(cls.scope, **options)

    def code_of(self, description):
        return description[1]

    def hard_code(self, codes):
        return codes[1]

    def error_number(self, error):
        return error.args[0]

    def typed_list(self):
        return ', '.join(f'CAST({c["name"]} AS nvarchar(40)) AS {c["name"]}' if c['name'] in PYMSSQL_AS_TEXT else c['name']
                         for c in FIXTURE['columns'])

    def check_typed(self, cursor):
        names = [c['name'] for c in FIXTURE['columns']]
        read = [n for n in names if n not in PYMSSQL_AS_TEXT]
        self.assertEqual([(d[0], d[1]) for d in cursor.description if d[0] in read], [(n, TYPED[n][2]) for n in read])
        row = dict(zip(names, cursor.fetchone()))
        self.assertEqual({n: row[n] for n in read}, {n: PYMSSQL_VALUE.get(n, TYPED[n][0]) for n in read})
        # SQL Server writes the offset after a space.
        self.assertEqual({n: datetime.datetime.fromisoformat(re.sub(r' ([+-]\d\d:\d\d)$', r'\1', row[n])) for n in PYMSSQL_AS_TEXT},
                         {n: TYPED[n][0] for n in PYMSSQL_AS_TEXT})

    def test_the_named_database_is_opened_with_use(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute(f"SELECT COUNT(*) FROM dbo.{FIXTURE['table']}")
            self.assertEqual(cursor.fetchall(), [(1,)])
        self.assertIn(f'use [{self.scope}]', [e.get('text') for e in logged(self.scope) if e['kind'] == 'batch'])

    def test_pending_rows_are_cancelled_and_the_connection_goes_on(self):
        # pymssql's cancel (db-lib's dbcancel) sends an attention for the rows not yet read and
        # reads up to the server's acknowledgement.
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute(f"SELECT id FROM dbo.{HARD['table']} ORDER BY id")
            self.assertEqual(cursor.fetchone(), (1,))
            connection._conn.cancel()
            cursor.execute('SELECT 4 AS four')
            self.assertEqual(cursor.fetchall(), [(4,)])
        self.assertIn('attention', [e['kind'] for e in logged(self.scope)])


def tsql(database, batches):
    """FreeTDS's tsql over TLS (the freetds.conf above), the batches run in turn; its output."""
    script = ''.join(f'{b}\ngo\n' for b in batches)
    done = subprocess.run(['tsql', '-H', 'localhost', '-p', str(PORT), '-U', USER, '-P', PASSWORD, '-D', database, '-o', 'q'],
                          input=script, capture_output=True, text=True, timeout=120)
    return done.stdout + done.stderr


class ValuesAsSqlServerStoresThem(unittest.TestCase):
    """Each value as SQL Server's type stores it, on every route into the server: real in 4 bytes,
    a value outside its type's range refused with SQL Server's error and nothing stored, a fraction
    rounded to its column's scale, any size of value, a batch up to SQL Server's own limit, and
    SET FMTONLY ON; judged by pytds and tsql."""
    scope = 'py_tds_values'

    @classmethod
    def setUpClass(cls):
        control(cls.scope, {'action': 'reset'})
        control(f'{cls.scope}_other', {'action': 'reset'})
        control(cls.scope, {'action': 'exec', 'sql': ' '.join(f'DROP TABLE IF EXISTS dbo.{t};' for t in (
            'seeded_real', 'made_real', 'ranges', 'fractions', 'kept', 'shaped'))})

    def connect(self, **options):
        return open_pytds(self.scope, True, **options)

    def test_real_is_four_bytes_however_its_column_was_made(self):
        # Seeded through the control (SQLite's SQL, no schema), made in T-SQL, and cast.
        control(self.scope, {'action': 'exec', 'sql': 'CREATE TABLE seeded_real(r real, f float(24)); INSERT INTO seeded_real VALUES (0.1, 0.1);'})
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE made_real(r real)')
            cursor.execute('INSERT INTO made_real VALUES (0.1)')
            for query in ('SELECT r, f FROM seeded_real', 'SELECT r FROM dbo.made_real', 'SELECT CAST(0.1 AS real) AS r'):
                cursor.execute(query)
                self.assertEqual({(d[1], d[3]) for d in cursor.description}, {(59, 4)}, query)
                self.assertEqual(set(cursor.fetchone()), {0.10000000149011612}, query)
        self.assertIn('0.100000001', tsql(self.scope, ['SELECT r FROM seeded_real']))

    def test_values_outside_their_types_range_are_refused_as_sql_server_refuses_them(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE ranges(t tinyint, i int, m money, sm smallmoney, sdt smalldatetime, dt datetime, d decimal(5,2), '
                           'v varchar(3), nv nvarchar(2))')
            limits = "255, 2147483647, 922337203685477.5807, 214748.3647, '2079-06-06 23:59', '1753-01-01', 999.99, 'abc', N'日本'"
            cursor.execute(f'INSERT INTO ranges VALUES ({limits})')
            cursor.execute("INSERT INTO ranges(t, m, sm, sdt, dt, d) VALUES (0, -922337203685477.5808, -214748.3648, '1900-01-01', "
                           "'9999-12-31 23:59:59.997', -999.99)")
            refused = [
                ('INSERT INTO ranges(t) VALUES (256)', 220, 'Arithmetic overflow error for data type tinyint, value = 256.'),
                ('INSERT INTO ranges(t) VALUES (1), (-1)', 220, 'Arithmetic overflow error for data type tinyint, value = -1.'),
                ('INSERT INTO ranges(i) VALUES (2147483648)', 8115, 'Arithmetic overflow error converting expression to data type int.'),
                ('INSERT INTO ranges(m) VALUES (922337203685477.5808)', 8115, 'Arithmetic overflow error converting numeric to data type money.'),
                ('INSERT INTO ranges(sm) VALUES (-214748.3649)', 8115, 'Arithmetic overflow error converting numeric to data type smallmoney.'),
                ("INSERT INTO ranges(sdt) VALUES ('2079-06-06 23:59:30')", 242,
                 'The conversion of a varchar data type to a smalldatetime data type resulted in an out-of-range value.'),
                ("INSERT INTO ranges(dt) VALUES ('1752-12-31')", 242,
                 'The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.'),
                ('INSERT INTO ranges(d) VALUES (999.995)', 8115, 'Arithmetic overflow error converting numeric to data type numeric.'),
                ("INSERT INTO ranges(v) VALUES ('abcd')", 2628,
                 f"String or binary data would be truncated in table '{self.scope}.dbo.ranges', column 'v'. Truncated value: 'abc'."),
                ("INSERT INTO ranges(nv) VALUES (N'日本語')", 2628,
                 f"String or binary data would be truncated in table '{self.scope}.dbo.ranges', column 'nv'. Truncated value: '日本'."),
                ('UPDATE ranges SET t = t + 1', 220, 'Arithmetic overflow error for data type tinyint, value = 256.'),
                ('INSERT INTO ranges(t) VALUES (%s)', 220, 'Arithmetic overflow error for data type tinyint, value = 300.'),
            ]
            for sql, number, message in refused:
                with self.assertRaises(pytds.Error, msg=sql) as raised:
                    cursor.execute(sql, (300,) if '%s' in sql else None)
                self.assertEqual((raised.exception.msg_no, str(raised.exception)), (number, message), sql)
            # Nothing of a refused statement is stored: not the row before the refused one, not an update.
            cursor.execute('SELECT t, i, m, sm, sdt, dt, d, v, nv FROM ranges ORDER BY t DESC')
            self.assertEqual(cursor.fetchall(), [
                (255, 2147483647, decimal.Decimal('922337203685477.5807'), decimal.Decimal('214748.3647'), datetime.datetime(2079, 6, 6, 23, 59),
                 datetime.datetime(1753, 1, 1), decimal.Decimal('999.99'), 'abc', '日本'),
                (0, None, decimal.Decimal('-922337203685477.5808'), decimal.Decimal('-214748.3648'), datetime.datetime(1900, 1, 1),
                 datetime.datetime(9999, 12, 31, 23, 59, 59, 997000), decimal.Decimal('-999.99'), None, None)])
        out = tsql(self.scope, ['INSERT INTO ranges(t) VALUES (256)', 'SELECT COUNT(*) AS n FROM ranges'])
        self.assertIn('Msg 220 (severity 16, state 1)', out)
        self.assertIn('"Arithmetic overflow error for data type tinyint, value = 256."', out)
        self.assertIn('"The statement has been terminated."', out)

    def test_fractions_are_rounded_to_their_columns_scale(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE fractions(id int, d2 datetime2(3), t time(0), dto datetimeoffset(2), dt datetime, sdt smalldatetime, '
                           'n decimal(5,2), i int)')
            cursor.execute("INSERT INTO fractions VALUES (1, '2024-01-01 10:00:00.1235', '10:00:00.5', '2024-01-01 10:00:00.125 +01:00', "
                           "'2024-01-01 10:00:00.001', '2024-01-01 10:00:29.999', 1.235, 1.9), "
                           "(2, '2024-12-31 23:59:59.9996', '10:00:00.4', '2024-12-31 23:59:59.999 -05:00', '2024-01-01 10:00:00.005', "
                           "'2024-01-01 10:00:29.998', -1.235, -1.9)")
            cursor.execute('INSERT INTO fractions(id, d2) VALUES (%s, %s)', (3, '2024-01-01 10:00:00.9995'))
            cursor.execute('SELECT d2, t, dto, dt, sdt, n, i FROM fractions ORDER BY id')
            self.maxDiff = None
            self.assertEqual(cursor.fetchall(), [
                (datetime.datetime(2024, 1, 1, 10, 0, 0, 124000), datetime.time(10, 0, 1),
                 datetime.datetime(2024, 1, 1, 10, 0, 0, 130000, tzinfo=utc_offset(1, 0)), datetime.datetime(2024, 1, 1, 10, 0),
                 datetime.datetime(2024, 1, 1, 10, 1), decimal.Decimal('1.24'), 1),
                (datetime.datetime(2025, 1, 1), datetime.time(10, 0), datetime.datetime(2025, 1, 1, 0, 0, tzinfo=utc_offset(-5, 0)),
                 datetime.datetime(2024, 1, 1, 10, 0, 0, 7000), datetime.datetime(2024, 1, 1, 10, 0), decimal.Decimal('-1.24'), -1),
                (datetime.datetime(2024, 1, 1, 10, 0, 1), None, None, None, None, None, None)])
        self.assertIn('2024-01-01 10:00:00.124', tsql(self.scope, ['SELECT CAST(d2 AS nvarchar(30)) AS d2 FROM fractions WHERE id = 1']))

    def test_a_text_with_nul_and_a_value_of_megabytes_are_kept_whole(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE kept(id int, s nvarchar(max), b varbinary(max))')
            cursor.execute('INSERT INTO kept(id, s) VALUES (1, %s)', ('a\x00b',))
            cursor.execute("INSERT INTO kept(id, s) VALUES (2, N'c\x00d\x00')")
            big = bytes(range(256)) * (3 * 4096)  # 3 MiB
            cursor.execute(f'INSERT INTO kept(id, b) VALUES (3, 0x{big.hex()})')
            cursor.execute(f'SELECT 0x{big.hex()} AS b')
            self.assertEqual(cursor.fetchone()[0], big)
            cursor.execute('SELECT s, b FROM kept ORDER BY id')
            self.assertEqual(cursor.fetchall(), [('a\x00b', None), ('c\x00d\x00', None), (None, big)])
            cursor.execute("SELECT CAST('12345678901234567890123456789012345678' AS decimal(38,0)) AS d")
            self.assertEqual(cursor.fetchone(), (decimal.Decimal('12345678901234567890123456789012345678'),))
        # The server serves every scope afterwards.
        with open_pytds(f'{self.scope}_other', True) as other:
            cursor = other.cursor()
            cursor.execute('SELECT 5 AS five')
            self.assertEqual(cursor.fetchall(), [(5,)])

    def test_a_batch_up_to_sql_servers_limit_is_served_and_a_larger_one_refused(self):
        # 65,536 packets of the session's size: with 512-byte packets, 504 bytes of each carry the
        # batch, whose first 22 are its headers and the rest its text in UTF-16.
        head = 'SELECT 1 AS one -- '
        at_limit = head + 'x' * ((65536 * 504 - 22) // 2 - len(head))
        with self.connect(blocksize=512) as connection:
            cursor = connection.cursor()
            cursor.execute(at_limit)
            self.assertEqual(cursor.fetchall(), [(1,)])
        with self.connect(blocksize=512) as connection:
            with self.assertRaises(pytds.Error) as raised:
                connection.cursor().execute(at_limit + 'x')
            self.assertIn('The maximum number of network packets in one request was exceeded.', str(raised.exception))
        self.assertIn('oversized', [e['kind'] for e in logged(self.scope)])
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('SELECT 6 AS six')
            self.assertEqual(cursor.fetchall(), [(6,)])

    def test_fmtonly_answers_the_columns_and_runs_nothing(self):
        with self.connect() as connection:
            cursor = connection.cursor()
            cursor.execute('CREATE TABLE shaped(id int NOT NULL, label nvarchar(10))')
            cursor.execute("INSERT INTO shaped VALUES (1, N'one')")
            cursor.execute('SET FMTONLY ON')
            cursor.execute('SELECT id, label FROM shaped')
            self.assertEqual([(d[0], d[1]) for d in cursor.description], [('id', 56), ('label', 231)])
            self.assertEqual(cursor.fetchall(), [])
            cursor.execute("INSERT INTO shaped VALUES (2, N'two')")
            cursor.execute('SET FMTONLY OFF')
            cursor.execute('SELECT id FROM shaped')
            self.assertEqual(cursor.fetchall(), [(1,)])
        out = tsql(self.scope, ['SET FMTONLY ON', 'SELECT label FROM shaped'])
        self.assertIn('label', out)
        self.assertNotIn('one', out)


if __name__ == '__main__':
    unittest.main(verbosity=2)
