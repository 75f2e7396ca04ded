// The frontend's type check: the whole project must pass, and refused.ts must fail on exactly
// the lines marked `refused` (a wrong command name, key or answer type).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '../..');
const vueTsc = join(frontend, 'node_modules/vue-tsc/bin/vue-tsc.js');

function check(project) {
  const r = spawnSync(process.execPath, [vueTsc, '--noEmit', '--pretty', 'false', '-p', project], { cwd: frontend, encoding: 'utf8' });
  if (r.error) throw r.error;
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

let failed = 0;
function outcome(name, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${ok || !detail ? '' : `\n${detail}`}`);
  if (!ok) failed++;
}

// One run over the whole frontend (as tsconfig.json has it) with the fixture beside it: the only
// errors allowed are the fixture's, one on each marked line.
const fixture = 'tests/typecheck/refused.ts';
const marked = readFileSync(join(frontend, fixture), 'utf8').split('\n')
  .flatMap((line, i) => (/\/\/ refused\b/.test(line) ? [i + 1] : []));
const run = check('tests/typecheck/tsconfig.json');
const errors = [...run.out.matchAll(/^(.+?)\((\d+),\d+\): error (TS\d+)/gm)]
  .map(([, file, line, code]) => ({ file: relative(frontend, join(frontend, file)), line: Number(line), code }));
const inFixture = new Set(errors.filter((e) => e.file === fixture).map((e) => e.line));
const elsewhere = errors.filter((e) => e.file !== fixture || !marked.includes(e.line));
outcome('the type check ran and refused the fixture', run.status !== 0 && marked.length > 0 && errors.length > 0, run.out);
outcome('the frontend type-checks: no error outside the marked lines', elsewhere.length === 0, run.out);
for (const line of marked) outcome(`${fixture}:${line} is refused`, inFixture.has(line));

console.log(`${2 + marked.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
