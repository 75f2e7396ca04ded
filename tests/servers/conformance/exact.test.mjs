// The exact-value layer every SQLite-backed server runs its SQL through: exact columns and wide
// literals keep every digit through SQLite, and decimal text comes out at a column's scale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initSqlJs } from '../packages.mjs';
import { exactSql, exactDatabase, typedResult, decimalText, tableColumns, exactType } from '../exact.mjs';

const SQL = await initSqlJs();
const max38 = '9'.repeat(38);
const bignumeric = '578960446186580977117854925043439539266.34992332820282019728792003956564819967';

test('exact columns keep the digits of literals, bound texts and updates; other columns stay SQLite\'s', () => {
  const db = exactDatabase(new SQL.Database());
  db.exec(`CREATE TABLE t(id INTEGER PRIMARY KEY, d DECIMAL(38, 0) NOT NULL, e numeric(38,10), b BIGNUMERIC(76, 38), m MONEY,
      n NUMBER, r REAL, CHECK (id > 0));
    ALTER TABLE t ADD COLUMN z DEC(20,2);
    INSERT INTO t VALUES (1, 12345678901234567890123456789012345678, 1234567890123456789012345678.0123456789, ${bignumeric},
      922337203685477.5807, 1.5, 12345678901234567890, NULL),
      (2, -${max38}, -0.0000000001, -${bignumeric}, -922337203685477.5808, -3, 0.5, 123456789012345678.91);`);
  db.run('INSERT INTO t(id, d, e) VALUES (?, ?, ?)', [3, max38, '1234567890.0123456789']);
  db.exec(`UPDATE t SET z = 98765432109876543.21 WHERE id = 1`);
  const r = typedResult(db, 'SELECT d, e, b, m, n, r, z, 12345678901234567890 AS wide FROM t ORDER BY id');
  assert.deepEqual(r.declared, ['DECIMAL(38, 0)', 'numeric(38,10)', 'BIGNUMERIC(76, 38)', 'MONEY', 'NUMBER', 'REAL', 'DEC(20,2)', '']);
  assert.deepEqual(r.values, [
    ['12345678901234567890123456789012345678', '1234567890123456789012345678.0123456789', bignumeric, '922337203685477.5807', '1.5',
      12345678901234567000, '98765432109876543.21', '12345678901234567890'],
    // A literal SQLite holds exactly is stored as SQLite writes it; servers write it at the column's scale.
    [`-${max38}`, '-1.0e-10', `-${bignumeric}`, '-922337203685477.5808', '-3', 0.5, '123456789012345678.91', '12345678901234567890'],
    [max38, '1234567890.0123456789', null, null, null, null, null, '12345678901234567890'],
  ]);
  assert.deepEqual(tableColumns(db, 't').map((c) => [c.name, c.type, c.notnull]), [['id', 'INTEGER', false], ['d', 'DECIMAL(38, 0)', true],
    ['e', 'numeric(38,10)', false], ['b', 'BIGNUMERIC(76, 38)', false], ['m', 'MONEY', false], ['n', 'NUMBER', false], ['r', 'REAL', false],
    ['z', 'DEC(20,2)', false]]);
  // CASTs and typed literals of exact types, and arithmetic over them, keep every digit and name their type.
  const cast = typedResult(db, `SELECT CAST('12345678901234567890123456789' AS NUMERIC) AS n, CAST(d AS DECIMAL(38, 0)) d,
    NUMERIC '0.1' + NUMERIC '0.2' - 0.05 AS s, CAST('1.239' AS NUMBER(10, 2)) * 3 AS x, CAST(r AS NUMERIC), CAST(id AS INTEGER) FROM t WHERE id = 1`);
  assert.deepEqual(cast.declared, ['NUMERIC', 'DECIMAL(38, 0)', 'NUMERIC', 'NUMBER(10, 2)', 'NUMERIC', 'INT']);
  assert.deepEqual(cast.values, [['12345678901234567890123456789', '12345678901234567890123456789012345678', '0.25', '3.72', '12345678901234567000', 1]]);
  // An exact column holds text: the same digits compare equal.
  assert.deepEqual(db.exec(`SELECT id FROM t WHERE d = 12345678901234567890123456789012345678`)[0].values, [[1]]);
});

test('the SQL text: what changes and what does not', () => {
  const cases = [  // [SQL, SQLite's SQL]
    ['SELECT 1, 2.5, 123456789012345, 9223372036854775807, 0x7fffffffffffffffff', null],
    ['SELECT 9223372036854775808, -9223372036854775809', "SELECT '9223372036854775808', '-9223372036854775809'"],
    ['SELECT -9223372036854775808, 1 -9223372036854775808', "SELECT -9223372036854775808, 1 -'9223372036854775808'"],
    ['SELECT 1234567890.0123456789, 1.23456789012345678e5', "SELECT '1234567890.0123456789', '1.23456789012345678e5'"],
    ['VALUES (-12345678901234567890, + 12345678901234567890)', "VALUES ('-12345678901234567890', '12345678901234567890')"],
    ['SELECT 5 - 12345678901234567890, a-12345678901234567890', "SELECT 5 - '12345678901234567890', a-'12345678901234567890'"],
    ["SELECT '12345678901234567890', \"c12345678901234567890\", x12345678901234567890 -- 12345678901234567890", null],
    ['SELECT ?12345678901234567890, :p12345678901234567890 /* 12345678901234567890 */', null],
    ['CREATE TABLE IF NOT EXISTS "t"(a decimal, "b" NUMERIC(5) DEFAULT 0, c INT, d DOUBLE PRECISION, e TEXT CHECK (e <> \'x,y\'))',
      'CREATE TABLE IF NOT EXISTS "t"(a EXACT_TEXT decimal, "b" EXACT_TEXT NUMERIC(5) DEFAULT 0, c INT, d DOUBLE PRECISION, e TEXT CHECK (e <> \'x,y\'))'],
    ['CREATE TEMP TABLE t(a money); CREATE TABLE u AS SELECT 1 AS number', 'CREATE TEMP TABLE t(a EXACT_TEXT money); CREATE TABLE u AS SELECT 1 AS number'],
    ['CREATE VIEW v AS SELECT CAST(a AS DECIMAL(38,0)) FROM t', null],
    // A query's exact CASTs keep their operand's digits; one inside an expression or a condition is SQLite's.
    ['SELECT CAST(a AS DECIMAL(38,0)) AS d, CAST(b AS INT), CAST(a AS NUMERIC) + 1 FROM t WHERE CAST(c AS NUMERIC) > 1',
      "SELECT CAST(CASE WHEN typeof(a) = 'real' THEN exact_real_text(a) ELSE a END AS EXACT_TEXT DECIMAL(38,0)) AS d, CAST(b AS INT), "
      + 'CAST(a AS NUMERIC) + 1 FROM t WHERE CAST(c AS NUMERIC) > 1'],
    ["SELECT a FROM t WHERE n = NUMERIC '1.5'", 'SELECT a FROM t WHERE n = 1.5'],
  ];
  for (const [sql, expected] of cases) {
    const once = exactSql(sql);
    assert.equal(once, expected ?? sql, sql);
    assert.equal(exactSql(once), once, `${sql}: a second pass changes nothing`);
  }
});

test('decimal text at a scale, rounded half away from zero, and trimmed', () => {
  const cases = [  // [value, scale, trim, text]
    ['1.5', 2, false, '1.50'], ['1.555', 2, false, '1.56'], ['-1.555', 2, false, '-1.56'], ['1.554', 2, false, '1.55'],
    ['0.999', 0, false, '1'], ['9.99', 1, false, '10.0'], ['.5', 0, false, '1'], ['-0.000', 2, false, '0.00'],
    ['1.0e-07', 10, false, '0.0000001000'], ['1.0e+300', 0, false, `1${'0'.repeat(300)}`], ['+007.10', undefined, false, '7.10'],
    ['1.50', undefined, true, '1.5'], ['3.000', 9, true, '3'], ['-0.0000000001', 9, true, '0'],
    [max38, 0, false, max38], [max38, 10, false, `${max38}.0000000000`], [bignumeric, 38, false, bignumeric],
    [1.5, 2, false, '1.50'], [12n, 1, false, '12.0'], [-9007199254740993n, 0, false, '-9007199254740993'],
    ['abc', 2, false, 'abc'], ['', 2, false, ''], [null, 2, false, null],
  ];
  for (const [value, scale, trim, text] of cases) assert.equal(decimalText(value, scale, { trim }), text, `${value} at ${scale}`);
  assert.deepEqual(exactType('DECIMAL(38, 10)'), { base: 'decimal', precision: 38, scale: 10 });
  assert.deepEqual(exactType('EXACT_TEXT numeric'), { base: 'numeric', precision: undefined, scale: undefined });
  assert.equal(exactType('INTEGER'), undefined);
});

// The servers' SQLite itself: a statement of megabytes (a long binary literal) neither fails nor
// harms the next, and a text holding NUL reads whole, bound or read back.
test('the embedded SQLite takes statements of any size and keeps text with NUL whole', () => {
  const db = new SQL.Database();
  const other = new SQL.Database();
  const hex = 'ab'.repeat(3 * 1024 * 1024);
  for (let i = 0; i < 3; i += 1) {
    assert.equal(db.exec(`SELECT length(X'${hex}')`)[0].values[0][0], 3 * 1024 * 1024);
    const st = db.prepare(`SELECT X'${hex}'`);
    st.step();
    assert.equal(st.get()[0].length, 3 * 1024 * 1024);
    st.free();
  }
  assert.deepEqual(other.exec('SELECT 1 + 1')[0].values, [[2]]);
  db.run('CREATE TABLE t(a TEXT)');
  db.run('INSERT INTO t VALUES (?), (?), (?)', ['a\u0000b', '\u0000', 'é\u0000é']);
  db.run("INSERT INTO t VALUES (CAST(X'00410042' AS TEXT))");
  assert.deepEqual(db.exec('SELECT a, hex(a) FROM t ORDER BY rowid')[0].values,
    [['a\u0000b', '610062'], ['\u0000', '00'], ['é\u0000é', 'C3A900C3A9'], ['\u0000A\u0000B', '00410042']]);
  const st = db.prepare('SELECT a FROM t WHERE rowid = 1');
  st.step();
  assert.deepEqual(st.getAsObject(), { a: 'a\u0000b' });
  st.free();
});
