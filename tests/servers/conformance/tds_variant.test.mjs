// sql_variant values of every base type, judged by pytds (tds_variant_pytds.py, Debian's
// python3-tds) and by FreeTDS's tsql (freetds-bin), each reading the TDS server's answer: the
// variant's base type token, its properties (a scale, a precision and scale, a collation and a
// length) and its value as that type writes it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { certificates, startServer, testsDir } from './lib.mjs';

const user = 'variant_user';
const password = 'variant-Pw-7';
let server, port, certs;

before(async () => {
  certs = certificates();
  server = await startServer('tds_server', ['--cert', certs.cert, '--key', certs.key, '--user', user, '--password', password],
    /PORT (\d+)[\s\S]*CONTROL (\d+)/);
  port = +server.match[1];
});
after(() => server?.stop());

const VARIANTS = [
  ['v_bigint', 'CAST(12345678901234 AS bigint)', '12345678901234'],
  ['v_tinyint', 'CAST(255 AS tinyint)', '255'],
  ['v_smallint', 'CAST(-32768 AS smallint)', '-32768'],
  ['v_int', 'CAST(-2147483648 AS int)', '-2147483648'],
  ['v_bit', 'CAST(1 AS bit)', '1'],
  ['v_decimal', 'CAST(12345.6789 AS decimal(10,4))', '12345.6789'],
  ['v_numeric', 'CAST(-0.05 AS numeric(5,2))', '-0.05'],
  ['v_wide', 'CAST(12345678901234567890123456789.012345678 AS decimal(38,9))', '12345678901234567890123456789.012345678'],
  // tsql writes a float with 17 significant digits and a real with 9.
  ['v_float', 'CAST(0.1 AS float)', '0.10000000000000001'],
  ['v_real', 'CAST(3.3 AS real)', '3.29999995'],
  ['v_money', 'CAST(922337203685477.5807 AS money)', '922337203685477.5807'],
  ['v_smallmoney', 'CAST(-214748.3648 AS smallmoney)', '-214748.3648'],
  ['v_datetime2', "CAST('2024-02-29 23:59:59.1234567' AS datetime2)", null],
  ['v_datetime', "CAST('2024-02-29 23:59:59.997' AS datetime)", null],
  ['v_smalldatetime', "CAST('2024-02-29 13:45' AS smalldatetime)", null],
  ['v_date', "CAST('0001-01-01' AS date)", null],
  ['v_time', "CAST('13:45:10.1234567' AS time)", null],
  ['v_dto', "CAST('2024-05-01 09:30:00.25 +05:30' AS datetimeoffset(3))", null],
  ['v_nvarchar', "N'長い text'", null],
  ['v_varchar', "'plain'", 'plain'],
  ['v_char', "CAST('ab' AS char(4))", 'ab  '],
  ['v_nchar', "CAST(N'ab' AS nchar(3))", null],
  ['v_varbinary', '0x00FF', null],
  ['v_binary', 'CAST(0x01 AS binary(3))', null],
  ['v_guid', "CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)", null],
  ['v_null', 'NULL', null],
];
const select = `SELECT ${VARIANTS.map(([name, e]) => `CAST(${e} AS sql_variant) AS ${name}`).join(', ')}`;

test('pytds reads a sql_variant of every base type as the value it holds', async () => {
  const script = path.join(testsDir, 'servers/conformance/tds_variant_pytds.py');
  const env = { ...process.env, TDS_PORT: String(port), TDS_USER: user, TDS_PASSWORD: password, TDS_CA: certs.ca, TDS_VARIANT_SELECT: select };
  const outcome = await new Promise((resolve) => {
    execFile('/usr/bin/python3', [script], { env }, (error, stdout, stderr) => resolve({ error, output: stdout + stderr }));
  });
  assert.equal(outcome.error, null, outcome.output);
  assert.equal(outcome.output.trim(), 'OK');
});

// tsql converts each variant by its base type to text, as db-lib does for SQL Server's own.
test('tsql reads the numbers and texts of sql_variants', async () => {
  const conf = path.join(certs.dir, 'freetds-variant.conf');
  fs.writeFileSync(conf, `[global]\n\ttds version = 7.4\n\tencryption = require\n\tca file = ${certs.ca}\n`);
  const checked = VARIANTS.filter(([, , text]) => text !== null);
  const query = `SELECT ${checked.map(([name, e]) => `CAST(${e} AS sql_variant) AS ${name}`).join(', ')}\ngo\nquit\n`;
  const output = await new Promise((resolve, reject) => {
    const child = spawn('tsql', ['-H', 'localhost', '-p', String(port), '-U', user, '-P', password, '-D', 'tessary', '-o', 'q'],
      { env: { ...process.env, FREETDSCONF: conf } });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.stderr.on('data', (d) => { text += d; });
    child.on('error', reject);
    child.on('exit', () => resolve(text));
    child.stdin.end(query);
  });
  const lines = output.split('\n').map((l) => l.replace(/\r$/, ''));
  const header = lines.findIndex((l) => l.startsWith('v_bigint'));
  assert.ok(header >= 0, output);
  assert.deepEqual(lines[header + 1].split('\t'), checked.map(([, , text]) => text), output);
});
