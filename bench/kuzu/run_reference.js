// The reference side of cypher_bench: loads the bench's CSV files into an
// embedded graph database on disk, checkpoints, then runs each query once to
// warm up and `reps` times more, and prints one JSON object on standard
// output: {"load_ms", "disk_bytes", "queries": [{"name", "ms", "rows", "error"}]}
// with the median time and the rows of the last run (arrays of values in
// column order).
//
// Usage: node run_reference.js <spec.json>, where the spec (written by the
// bench) holds {"csv_dir", "db_dir", "reps", "node_tables": [names],
// "rel_files": [{"table", "from", "to", "file"}], "rel_tables": [{"name",
// "pairs": [[from, to], ...]}], "queries": [{"name", "text"}]}.
"use strict";

const fs = require("fs");
const path = require("path");
const kuzu = require("kuzu");

function plain(value) {
  if (typeof value === "bigint") return Number(value);
  return value;
}

function directorySize(dir) {
  let total = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    total += entry.isDirectory() ? directorySize(p) : fs.statSync(p).size;
  }
  return total;
}

async function rowsOf(result) {
  const columns = await result.getColumnNames();
  const objects = await result.getAll();
  return objects.map((o) => columns.map((c) => plain(o[c])));
}

async function main() {
  const spec = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const db = new kuzu.Database(spec.db_dir);
  const conn = new kuzu.Connection(db);
  const started = process.hrtime.bigint();
  for (const table of spec.node_tables) {
    await conn.query(
      `CREATE NODE TABLE \`${table}\`(id INT64, name STRING, file STRING, size INT64, line INT64, PRIMARY KEY(id))`);
  }
  for (const rel of spec.rel_tables) {
    const pairs = rel.pairs.map(([from, to]) => `FROM \`${from}\` TO \`${to}\``).join(", ");
    await conn.query(`CREATE REL TABLE \`${rel.name}\`(${pairs})`);
  }
  for (const table of spec.node_tables) {
    await conn.query(`COPY \`${table}\` FROM "${path.join(spec.csv_dir, table + ".csv")}" (HEADER=false)`);
  }
  for (const f of spec.rel_files) {
    await conn.query(
      `COPY \`${f.table}\` FROM "${path.join(spec.csv_dir, f.file)}" (from='${f.from}', to='${f.to}', HEADER=false)`);
  }
  await conn.query("CHECKPOINT");
  const loadMs = Number(process.hrtime.bigint() - started) / 1e6;

  const out = { load_ms: loadMs, disk_bytes: directorySize(path.dirname(spec.db_dir)), queries: [] };
  for (const q of spec.queries) {
    const times = [];
    let rows = [];
    let error = "";
    for (let r = 0; r <= spec.reps && !error; ++r) {
      const t0 = process.hrtime.bigint();
      try {
        rows = await rowsOf(await conn.query(q.text));
      } catch (e) {
        error = String(e.message || e);
      }
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (r > 0 || error) times.push(ms);
    }
    times.sort((a, b) => a - b);
    out.queries.push({ name: q.name, ms: times[Math.floor(times.length / 2)], rows, error });
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  process.stderr.write(`run_reference: ${e.stack || e}\n`);
  process.exit(1);
});
