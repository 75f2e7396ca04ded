// The TDS test server sends a column of a declared T-SQL type as the TDS data type a SQL Server
// sends for it, checked with tedious, the TDS client from npm: the type token of every column of
// the table in declared_types.json, and of the scripted NULLTYPE column.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { Connection, Request } from 'tedious';

const here = new URL('.', import.meta.url).pathname;
const fixture = JSON.parse(fs.readFileSync(here + 'declared_types.json', 'utf8'));
const user = 'typed_user';
const password = 'typed-Pw-1';

function startServer() {
  const child = spawn(process.execPath, [here + 'server.mjs', '--user', user, '--password', password], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const port = /PORT (\d+)/.exec(text), control = /CONTROL (\d+)/.exec(text);
      if (port && control) resolve({ child, port: +port[1], control: +control[1] });
    });
    child.on('exit', (code) => reject(new Error('the server ended with ' + code)));
  });
}

function control(port, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/__control', method: 'POST' }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

function connect(port) {
  const connection = new Connection({
    server: '127.0.0.1',
    authentication: { type: 'default', options: { userName: user, password } },
    options: { port, database: 'tessary', encrypt: false, trustServerCertificate: true, connectTimeout: 60000 },
  });
  return new Promise((resolve, reject) => {
    connection.on('connect', (err) => (err ? reject(err) : resolve(connection)));
    connection.connect();
  });
}

// The columns' metadata and the rows of one statement.
function query(connection, sql) {
  return new Promise((resolve, reject) => {
    let columns = [];
    const rows = [];
    const request = new Request(sql, (err) => (err ? reject(err) : resolve({ columns, rows })));
    request.on('columnMetadata', (meta) => { columns = meta; });
    request.on('row', (row) => rows.push(row.map((c) => c.value)));
    connection.execSql(request);
  });
}

test('each declared type goes out as its TDS data type', async () => {
  const server = await startServer();
  let connection;
  try {
    const defs = fixture.columns.map((c) => `${c.name} ${c.declared}`).join(', ');
    const values = fixture.columns.map((c) => c.value).join(', ');
    await control(server.control, {
      action: 'exec',
      sql: `CREATE TABLE dbo.${fixture.table}(${defs}); INSERT INTO dbo.${fixture.table} VALUES (${values});`,
    });
    await control(server.control, {
      action: 'rule',
      rule: { match: 'SELECT scripted', answer: { resultSets: [{ columns: fixture.scripted, rows: [[null]] }] } },
    });
    connection = await connect(server.port);
    const read = await query(connection, `SELECT * FROM dbo.${fixture.table}`);
    assert.deepEqual(read.columns.map((c) => [c.colName, c.type.id]), fixture.columns.map((c) => [c.name, c.token]));
    assert.equal(read.rows.length, 1);
    const scripted = await query(connection, 'SELECT scripted');
    assert.deepEqual(scripted.columns.map((c) => [c.colName, c.type.id]), fixture.scripted.map((c) => [c.name, c.token]));
  } finally {
    if (connection) connection.close();
    server.child.kill();
  }
});
