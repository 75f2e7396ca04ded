// The frontend's type check: the whole project must pass, and refused.ts, checked on its own,
// must fail on exactly the lines marked `refused` (a wrong command name, key or answer type).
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

const whole = check('tsconfig.json');
outcome('the frontend type-checks', whole.status === 0, whole.out);

const fixture = 'tests/typecheck/refused.ts';
const marked = readFileSync(join(frontend, fixture), 'utf8').split('\n')
  .flatMap((line, i) => (/\/\/ refused\b/.test(line) ? [i + 1] : []));
const refused = check('tests/typecheck/tsconfig.json');
const errors = [...refused.out.matchAll(/^(.+?)\((\d+),\d+\): error (TS\d+)/gm)]
  .map(([, file, line, code]) => ({ file: relative(frontend, join(frontend, file)), line: Number(line), code }));
const inFixture = new Set(errors.filter((e) => e.file === fixture).map((e) => e.line));
const elsewhere = errors.filter((e) => e.file !== fixture || !marked.includes(e.line));
outcome(`the fixture is refused (${marked.length} marked lines)`, refused.status !== 0 && marked.length > 0, refused.out);
for (const line of marked) outcome(`${fixture}:${line} is refused`, inFixture.has(line));
outcome('no error outside the marked lines', elsewhere.length === 0, refused.out);

console.log(`${1 + 1 + marked.length + 1 - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
