#!/usr/bin/env node
// Compares the JS/TS front-end's trees with those of the reference parser
// (@typescript-eslint/typescript-estree, run here under node) over a corpus
// of real files that the pinned npm packages ship.
//
// The reference tree is brought into the front-end's shape before the
// comparison: UTF-16 ranges become byte "start"/"end"; "range", "loc" and
// the Program's "comments" and "tokens" go; undefined values become null;
// RegExp and BigInt values are null. The front-end's tree loses its
// ParenthesizedExpression nodes (replaced by their expression). The
// Program's "sourceType" is compared only where neither side is CommonJS,
// its "hashbang" not at all (the reference has none), and its "start" not
// at all (the reference starts it at 0 or at its first token; this tree at
// its first statement, after any leading comments).
//
// With --fixture, the expectations of the front-end's node-family table
// (the cases not marked as a departure) are checked against the reference
// too, so that the table states the reference's shapes.
//
// usage: estree_oracle.js --modules DIR --dump BIN [--sample N] [--min-equal PCT] [--report N] [--fixture FILE]
//        estree_oracle.js --modules DIR --list   (prints the corpus, one path a line)
//   --sample N   compare every N-th file of the corpus only (deterministic)
//   --min-equal  fail when fewer files than this percentage are equal (default 98)
//   --report N   list up to N differing files, two of each class (default 20)
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

function parseArgs(argv) {
  const args = { sample: 1, minEqual: 98, report: 20 };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i];
    if (key === '--list') {
      args.list = true;
      i--;
      continue;
    }
    const value = argv[i + 1];
    if (key === '--modules') args.modules = value;
    else if (key === '--dump') args.dump = value;
    else if (key === '--sample') args.sample = Number(value);
    else if (key === '--min-equal') args.minEqual = Number(value);
    else if (key === '--report') args.report = Number(value);
    else if (key === '--fixture') args.fixture = value;
    else throw new Error(`unknown argument ${key}`);
  }
  if (!args.modules || (!args.dump && !args.list)) throw new Error('--modules and --dump are required');
  args.modules = path.resolve(args.modules);
  return args;
}

function walk(dir, accept, out) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'node_modules') walk(full, accept, out);
    } else if (accept(entry.name)) {
      out.push(full);
    }
  }
  return out;
}

// The corpus: the sources and declaration files that the pinned packages
// ship, in a fixed order.
function corpus(modules) {
  const files = [];
  const ends = (...exts) => (name) => exts.some((e) => name.endsWith(e));
  const top = (dir, accept) => {
    for (const name of fs.readdirSync(dir).sort()) {
      if (accept(name) && fs.statSync(path.join(dir, name)).isFile()) files.push(path.join(dir, name));
    }
  };
  top(path.join(modules, 'typescript/lib'), (n) => n.startsWith('lib.') && n.endsWith('.d.ts'));
  top(path.join(modules, 'lodash-es'), ends('.js'));
  walk(path.join(modules, 'rxjs/src'), ends('.ts'), files);
  walk(path.join(modules, 'rxjs/dist/esm'), ends('.js'), files);
  walk(path.join(modules, 'rxjs/dist/types'), ends('.d.ts'), files);
  walk(path.join(modules, '@types/node'), ends('.d.ts'), files);
  top(path.join(modules, 'date-fns'), ends('.js', '.cjs', '.d.ts'));
  return files;
}

// Byte offset of every UTF-16 index of `text`.
function byteOffsets(text) {
  let ascii = true;
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) > 0x7f) {
      ascii = false;
      break;
    }
  }
  if (ascii) return null;
  const offsets = new Uint32Array(text.length + 1);
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    offsets[i] = bytes;
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        offsets[i + 1] = bytes;
        bytes += 4;
        i++;
        continue;
      }
      bytes += 3;
    } else bytes += 3;
  }
  offsets[text.length] = bytes;
  return offsets;
}

function normalizeReference(node, offsets) {
  if (Array.isArray(node)) return node.map((n) => normalizeReference(n, offsets));
  if (node === undefined) return null;
  if (node === null || typeof node !== 'object') {
    if (typeof node === 'bigint') return null;
    if (typeof node === 'number' && !Number.isFinite(node)) return Number.isNaN(node) ? null : node;
    return node;
  }
  if (node instanceof RegExp) return null;
  const out = {};
  for (const key of Object.keys(node)) {
    if (key === 'range' || key === 'loc' || key === 'parent') continue;
    out[key] = normalizeReference(node[key], offsets);
  }
  if (Array.isArray(node.range) && typeof node.type === 'string') {
    out.start = offsets ? offsets[node.range[0]] : node.range[0];
    out.end = offsets ? offsets[node.range[1]] : node.range[1];
  }
  return out;
}

function dropParentheses(node) {
  if (Array.isArray(node)) return node.map(dropParentheses);
  if (node === null || typeof node !== 'object') return node;
  if (node.type === 'ParenthesizedExpression') return dropParentheses(node.expression);
  const out = {};
  for (const key of Object.keys(node)) out[key] = dropParentheses(node[key]);
  return out;
}

// The first difference between `a` (ours) and `b` (reference): its path and
// a class naming the node type and key where it lies.
function firstDifference(a, b, where, nodeType) {
  if (a === b) return null;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') {
    if (typeof a === 'number' && typeof b === 'number' && Number.isNaN(a) && Number.isNaN(b)) return null;
    return { where, cls: `${nodeType}: value`, ours: a, theirs: b };
  }
  if (Array.isArray(a) !== Array.isArray(b)) return { where, cls: `${nodeType}: shape`, ours: a, theirs: b };
  if (Array.isArray(a)) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) {
      const d = firstDifference(a[i], b[i], `${where}[${i}]`, nodeType);
      if (d) return d;
    }
    if (a.length !== b.length) {
      return { where, cls: `${nodeType}: length`, ours: a.length, theirs: b.length };
    }
    return null;
  }
  const type = typeof b.type === 'string' ? b.type : nodeType;
  if (a.type !== b.type) return { where, cls: `${b.type} read as ${a.type}`, ours: a.type, theirs: b.type };
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) {
    if (!(key in a)) return { where: `${where}.${key}`, cls: `${type}.${key}: missing`, theirs: b[key] };
    if (!(key in b)) return { where: `${where}.${key}`, cls: `${type}.${key}: extra`, ours: a[key] };
  }
  // Children first, positions last: a misread child usually explains a
  // position difference of its parent.
  for (const key of keys) {
    if (key === 'start' || key === 'end') continue;
    const d = firstDifference(a[key], b[key], `${where}.${key}`, type);
    if (d) {
      if (d.cls.endsWith(': value') && d.cls.startsWith(`${type}:`)) d.cls = `${type}.${key}: value`;
      return d;
    }
  }
  for (const key of ['start', 'end']) {
    if (a[key] !== b[key]) return { where: `${where}.${key}`, cls: `${type}.${key}: position`, ours: a[key], theirs: b[key] };
  }
  return null;
}

// Every key of `expected` holds the same value in `actual`; where they
// first differ, or null.
function subsetDifference(actual, expected, where) {
  if (expected === null || typeof expected !== 'object') {
    return actual === expected ? null : `${where}: ${JSON.stringify(actual)} != ${JSON.stringify(expected)}`;
  }
  if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length) return `${where}: ${JSON.stringify(actual)}`;
    for (let i = 0; i < expected.length; i++) {
      const d = subsetDifference(actual[i], expected[i], `${where}/${i}`);
      if (d) return d;
    }
    return null;
  }
  if (actual === null || typeof actual !== 'object') return `${where}: ${JSON.stringify(actual)} is not an object`;
  for (const key of Object.keys(expected)) {
    const d = subsetDifference(actual[key], expected[key], `${where}/${key}`);
    if (d) return d;
  }
  return null;
}

function checkFixture(estree, fixture) {
  const cases = JSON.parse(fs.readFileSync(fixture, 'utf8'));
  let failures = 0;
  let checked = 0;
  for (const c of cases) {
    if (c.departure) continue;
    checked++;
    let tree;
    try {
      const jsx = c.file.endsWith('x');
      tree = normalizeReference(estree.parse(c.source, { range: true, jsx, filePath: c.file }), byteOffsets(c.source));
    } catch (e) {
      console.log(`fixture: the reference rejects ${JSON.stringify(c.source)}: ${e.message}`);
      failures++;
      continue;
    }
    let node = tree;
    for (const step of c.path.split('/').slice(1)) node = node == null ? undefined : node[step];
    const d = subsetDifference(node, c.expect, c.path);
    if (d) {
      console.log(`fixture: ${JSON.stringify(c.source)}: ${d}`);
      failures++;
    }
  }
  console.log(`fixture: ${checked} cases checked against the reference, ${failures} differ`);
  return failures === 0;
}

function main() {
  const args = parseArgs(process.argv);
  if (args.list) {
    process.stdout.write(corpus(args.modules).join('\n') + '\n');
    return;
  }
  const estree = require(require.resolve('@typescript-eslint/typescript-estree', { paths: [path.dirname(args.modules)] }));
  const fixtureOk = args.fixture ? checkFixture(estree, args.fixture) : true;
  let files = corpus(args.modules);
  const total = files.length;
  if (args.sample > 1) files = files.filter((_, i) => i % args.sample === 0);

  // Our side: the dump tool over all files at once, timed.
  const ourStart = process.hrtime.bigint();
  const dump = spawnSync(args.dump, [], { input: files.join('\n') + '\n', maxBuffer: 1 << 30, encoding: 'utf8' });
  const ourMs = Number(process.hrtime.bigint() - ourStart) / 1e6;
  if (dump.status !== 0) throw new Error(`${args.dump} failed: ${dump.stderr}`);
  const ours = dump.stdout.split('\n');

  let equal = 0;
  let bytes = 0;
  let refMs = 0;
  const classes = new Map();
  const examples = [];
  files.forEach((file, i) => {
    const text = fs.readFileSync(file, 'utf8');
    bytes += Buffer.byteLength(text);
    const jsx = file.endsWith('.jsx') || file.endsWith('.tsx');
    const refStart = process.hrtime.bigint();
    let reference;
    try {
      reference = estree.parse(text, { range: true, loc: false, comment: false, tokens: false, jsx, filePath: file });
    } catch (e) {
      reference = { error: String(e.message || e) };
    }
    refMs += Number(process.hrtime.bigint() - refStart) / 1e6;
    let diff;
    if (reference.error) {
      diff = { where: '', cls: 'reference parser rejects the file', theirs: reference.error };
    } else if (ours[i].startsWith('ERROR ')) {
      diff = { where: '', cls: 'front-end failed', ours: ours[i] };
    } else {
      const mine = dropParentheses(JSON.parse(ours[i]));
      const theirs = normalizeReference(reference, byteOffsets(text));
      delete theirs.comments;
      delete theirs.tokens;
      delete mine.hashbang;
      delete mine.start;
      delete theirs.start;
      const commonjs = mine.sourceType === 'commonjs';
      if (commonjs) delete mine.sourceType, delete theirs.sourceType;
      diff = firstDifference(mine, theirs, 'Program', 'Program');
    }
    if (!diff) {
      equal++;
      return;
    }
    const seen = classes.get(diff.cls) || 0;
    classes.set(diff.cls, seen + 1);
    // A few examples of each class, up to --report in all.
    if (seen < 2 && examples.length < args.report) examples.push({ file: path.relative(args.modules, file), ...diff });
  });

  const pct = (100 * equal) / files.length;
  console.log(`corpus: ${total} files; compared ${files.length}${args.sample > 1 ? ` (every ${args.sample}th)` : ''}, ${(bytes / 1e6).toFixed(2)} MB`);
  console.log(`equal: ${equal} (${pct.toFixed(2)} %)`);
  console.log(`time: front-end ${ourMs.toFixed(0)} ms (one process, whole corpus), reference ${refMs.toFixed(0)} ms`);
  const sorted = [...classes.entries()].sort((a, b) => b[1] - a[1]);
  for (const [cls, n] of sorted) console.log(`  ${n}\t${cls}`);
  for (const e of examples) {
    const show = (v) => (v === undefined ? '' : JSON.stringify(v).slice(0, 200));
    console.log(`${e.file} ${e.where}: ${e.cls} ours=${show(e.ours)} theirs=${show(e.theirs)}`);
  }
  if (pct < args.minEqual) {
    console.log(`FAIL: ${pct.toFixed(2)} % equal, below ${args.minEqual} %`);
    process.exit(1);
  }
  if (!fixtureOk) {
    console.log('FAIL: the node-family table differs from the reference');
    process.exit(1);
  }
}

main();
