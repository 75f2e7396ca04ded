#!/usr/bin/python3
"""sql_variant values of every base type SQL Server keeps in one, read by pytds (Debian's
python3-tds), each as the value of its base type: integers, decimal and numeric, float and real,
money and smallmoney, the date and time types, character and binary types, uniqueidentifier, and a
NULL variant. The server sends each with its base type's token and properties (MS-TDS 2.2.5.5.4);
a wrong header makes pytds fail or read another value.

tds_variant.test.mjs runs it against the server it started, named by TDS_PORT, TDS_USER,
TDS_PASSWORD and TDS_CA, and reads the one line it prints: OK, or what differed.
"""
import datetime
import decimal
import os
import uuid

import pytds

ENV = os.environ
SELECT = ENV['TDS_VARIANT_SELECT']

WANT = {
    'v_bigint': 12345678901234,
    'v_tinyint': 255,
    'v_smallint': -32768,
    'v_int': -2147483648,
    'v_bit': True,
    'v_decimal': decimal.Decimal('12345.6789'),
    'v_numeric': decimal.Decimal('-0.05'),
    'v_wide': decimal.Decimal('12345678901234567890123456789.012345678'),
    'v_float': 0.1,
    'v_real': 3.299999952316284,
    'v_money': decimal.Decimal('922337203685477.5807'),
    'v_smallmoney': decimal.Decimal('-214748.3648'),
    'v_datetime2': datetime.datetime(2024, 2, 29, 23, 59, 59, 123456),
    'v_datetime': datetime.datetime(2024, 2, 29, 23, 59, 59, 997000),
    'v_smalldatetime': datetime.datetime(2024, 2, 29, 13, 45),
    'v_date': datetime.date(1, 1, 1),
    'v_time': datetime.time(13, 45, 10, 123456),
    'v_dto': datetime.datetime(2024, 5, 1, 9, 30, 0, 250000, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
    'v_nvarchar': '長い text',
    'v_varchar': 'plain',
    'v_char': 'ab  ',
    'v_nchar': 'ab ',
    'v_varbinary': b'\x00\xff',
    'v_binary': b'\x01\x00\x00',
    'v_guid': uuid.UUID('6f9619ff-8b86-d011-b42d-00c04fc964ff'),
    'v_null': None,
}

with pytds.connect(dsn='localhost', port=int(ENV['TDS_PORT']), database='tessary', user=ENV['TDS_USER'],
                   password=ENV['TDS_PASSWORD'], cafile=ENV['TDS_CA'], validate_host=True, autocommit=True,
                   login_timeout=60) as connection:
    with connection.cursor() as cursor:
        cursor.execute(SELECT)
        names = [d[0] for d in cursor.description]
        row = cursor.fetchone()
        types = {d[0]: d[1] for d in cursor.description}

got = dict(zip(names, row))
wrong = [f'{name}: {got.get(name)!r} != {value!r}' for name, value in WANT.items() if got.get(name) != value]
# Every column is a sql_variant (pytds's code 98), whatever its base type.
wrong += [f'{name}: type {code}' for name, code in types.items() if code != 98]
print('OK' if not wrong and set(names) == set(WANT) else '; '.join(wrong) or f'columns {names}')
