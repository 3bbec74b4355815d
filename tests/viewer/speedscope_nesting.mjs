// Loads an export (the Trace Event Format, or speedscope's own file format)
// with speedscope's own importer (the npm package's release build, run under
// Node.js without a browser) and compares the calls it finds on each thread
// with the nesting the traced program wrote down, frame names taken as they
// are: they must be the routines' names alone.
//
//   node speedscope_nesting.mjs EXPORT.json NESTING.txt
//
// NESTING.txt has one line per thread: "+name" for a routine entered, "-"
// for the innermost one left, separated by blanks; its first token names the
// thread's outermost routine, which is how the profiles are matched to the
// lines. Prints one JSON report on standard output; exits 0 when it could
// make one, whatever it found, and 2 when it could not.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import {createRequire} from 'node:module';

const require = createRequire(import.meta.url);

function fail(message) {
  process.stderr.write(`speedscope_nesting: ${message}\n`);
  process.exit(2);
}

// speedscope ships as one browser script that builds its importer and then
// starts its page. The script is run without its last statement (the page),
// with the few browser objects its setup touches, and hands out the promise
// of its import module instead.
function loadSpeedscopeImporter() {
  const release = path.join(path.dirname(require.resolve('speedscope/package.json')), 'dist', 'release');
  const bundle = fs.readdirSync(release).find((f) => /^speedscope-.*\.js$/.test(f));
  if (!bundle) fail(`no speedscope script in ${release}`);
  const source = fs.readFileSync(path.join(release, bundle), 'utf8');
  const importModule = source.match(/async function \w+\(\w+,\w+\)\{return\(await (\w+)\)\.importProfileGroupFromText\(/);
  const pageStart = source.lastIndexOf('console.log(`speedscope v');
  if (!importModule || pageStart < 0) fail(`${bundle} is not laid out as speedscope 1.25.0 is`);
  const setup = `${source.slice(0, pageStart)}globalThis.speedscopeImport=${importModule[1]};})();`;

  const nothing = () => {};
  // Any property of any depth, callable: what the page's setup asks of the
  // document before it would draw.
  const anything = () => new Proxy(function () {}, {get: (_, key) => (key === Symbol.toPrimitive ? () => '' : anything()), apply: () => anything()});
  Object.assign(globalThis, {
    window: globalThis,
    document: anything(),
    location: {hash: '', protocol: 'file:', href: 'file:///speedscope/index.html'},
    localStorage: {},
    devicePixelRatio: 1,
    addEventListener: nothing,
    removeEventListener: nothing,
    matchMedia: () => ({matches: false, addEventListener: nothing}),
  });
  vm.runInThisContext(setup, {filename: bundle});
  return globalThis.speedscopeImport;
}

function nestingOf(profile) {
  const tokens = [];
  profile.forEachCall((node) => tokens.push(`+${node.frame.name}`), () => tokens.push('-'));
  return tokens;
}

// The frames the calls use: how many, and how many name a file and a line.
function framesOf(profiles) {
  const frames = new Set();
  for (const profile of profiles) profile.forEachCall((node) => frames.add(node.frame), () => {});
  const all = [...frames];
  return {
    count: all.length,
    withFile: all.filter((f) => typeof f.file === 'string' && f.file !== '').length,
    withLine: all.filter((f) => Number.isInteger(f.line) && f.line > 0).length,
  };
}

function firstDifference(expected, seen) {
  const n = Math.min(expected.length, seen.length);
  for (let i = 0; i < n; ++i)
    if (expected[i] !== seen[i])
      return `at token ${i}: expected ${expected[i]}, speedscope has ${seen[i]} (after ...${seen.slice(Math.max(0, i - 6), i).join(' ')})`;
  return expected.length === seen.length ? null : `expected ${expected.length} tokens, speedscope has ${seen.length}`;
}

async function main() {
  const [exportFile, nestingFile] = process.argv.slice(2);
  if (!exportFile || !nestingFile) fail('usage: node speedscope_nesting.mjs EXPORT.json NESTING.txt');
  const expected = new Map();
  for (const line of fs.readFileSync(nestingFile, 'utf8').split('\n')) {
    const tokens = line.split(' ').filter((t) => t !== '');
    if (tokens.length > 0) expected.set(tokens[0], tokens);
  }

  const importer = await loadSpeedscopeImporter();
  // What the importer complains of goes to the console; counted, and a few
  // of each kind kept. It says "Ending X instead" when an "E" event has args
  // and its "B" event has none, and ends the open call all the same; every
  // other complaint (an end it ignores, a call left open) means the nesting
  // it built is not the file's. What it says it imports the file as is kept.
  const complaints = {endArgsDiffer: 0, other: 0, first: []};
  const importedAs = [];
  const endArgsDiffer = /^ts=[^:]*: Tried to end "(.*?) \{.*" when "(.*?)" was on the top of the stack\. Ending /s;
  const note = (...words) => {
    const text = words.join(' ');
    const differ = text.match(endArgsDiffer);
    if (differ && differ[1] === differ[2]) {
      complaints.endArgsDiffer++;
      return;
    }
    complaints.other++;
    if (complaints.first.length < 5) complaints.first.push(text.slice(0, 400));
  };
  const log = (...words) => {
    const text = words.join(' ');
    if (text.startsWith('Importing as ')) importedAs.push(text.slice('Importing as '.length));
  };
  const saved = {warn: console.warn, error: console.error, log: console.log};
  Object.assign(console, {warn: note, error: note, log});
  let group;
  try {
    group = await importer.importProfileGroupFromText(path.basename(exportFile), fs.readFileSync(exportFile, 'utf8'));
  } catch (e) {
    group = null;
    note(`import failed: ${e && e.stack ? e.stack : e}`);
  } finally {
    Object.assign(console, saved);
  }

  const threads = [];
  for (const profile of group ? group.profiles : []) {
    const seen = nestingOf(profile);
    const root = seen.length > 0 ? seen[0] : '';
    const want = expected.get(root);
    threads.push({
      profile: profile.getName(),
      root,
      calls: seen.filter((t) => t !== '-').length,
      expectedCalls: want ? want.filter((t) => t !== '-').length : 0,
      difference: want ? firstDifference(want, seen) : 'no thread of the program has this outermost routine',
    });
  }
  const missing = [...expected.keys()].filter((root) => !threads.some((t) => t.root === root));
  const frames = framesOf(group ? group.profiles : []);
  process.stdout.write(`${JSON.stringify({imported: group !== null, importedAs, threads, missing, frames, complaints})}\n`);
}

main().catch((e) => fail(e && e.stack ? e.stack : String(e)));
