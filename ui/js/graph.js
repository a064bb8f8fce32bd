// The graph as the map holds it: the tables, regions and hulls of the graph
// stream and one slot per node line, in typed arrays so that a million
// nodes stay small.
import { centreX, centreY, cellKey } from "./hex.js";

const BUCKET = 64;  // plane units per side of a culling bucket

// Cells to draw: centres, colour indexes, the model slot of each cell, and
// buckets of cells by plane position for culling and hit tests.
export class CellSet {
  constructor(n) {
    this.n = 0;
    this.cx = new Float32Array(n);
    this.cy = new Float32Array(n);
    this.colour = new Uint16Array(n);
    this.slot = new Int32Array(n);  // model slot, -1 for none
    this.byCell = new Map();
    this.minX = Infinity; this.minY = Infinity; this.maxX = -Infinity; this.maxY = -Infinity;
    this.buckets = null;
  }
  add(q, r, slot, colour) {
    const i = this.n++;
    const x = centreX(q), y = centreY(q, r);
    this.cx[i] = x; this.cy[i] = y; this.slot[i] = slot; this.colour[i] = colour;
    this.byCell.set(cellKey(q, r), i);
    if (x < this.minX) this.minX = x;
    if (x > this.maxX) this.maxX = x;
    if (y < this.minY) this.minY = y;
    if (y > this.maxY) this.maxY = y;
    this.buckets = null;
    return i;
  }
  // Buckets as a compressed table: cells of bucket b are order[start[b] .. start[b + 1]).
  index() {
    if (this.buckets) return this.buckets;
    const n = this.n;
    const bx0 = Math.floor(this.minX / BUCKET), by0 = Math.floor(this.minY / BUCKET);
    const cols = n ? Math.floor(this.maxX / BUCKET) - bx0 + 1 : 0;
    const rows = n ? Math.floor(this.maxY / BUCKET) - by0 + 1 : 0;
    const start = new Uint32Array(cols * rows + 1);
    const of = new Uint32Array(n);
    for (let i = 0; i < n; i++) {
      const b = (Math.floor(this.cy[i] / BUCKET) - by0) * cols + (Math.floor(this.cx[i] / BUCKET) - bx0);
      of[i] = b; start[b + 1]++;
    }
    for (let b = 0; b < cols * rows; b++) start[b + 1] += start[b];
    const fill = start.slice(0, cols * rows);
    const order = new Uint32Array(n);
    for (let i = 0; i < n; i++) order[fill[of[i]]++] = i;
    this.buckets = { bx0, by0, cols, rows, start, order };
    return this.buckets;
  }
  // Calls fn(i) for every cell whose bucket meets the plane rectangle.
  forEachIn(x0, y0, x1, y1, fn) {
    const { bx0, by0, cols, rows, start, order } = this.index();
    const c0 = Math.max(0, Math.floor(x0 / BUCKET) - bx0), c1 = Math.min(cols - 1, Math.floor(x1 / BUCKET) - bx0);
    const r0 = Math.max(0, Math.floor(y0 / BUCKET) - by0), r1 = Math.min(rows - 1, Math.floor(y1 / BUCKET) - by0);
    for (let row = r0; row <= r1; row++) {
      for (let c = c0; c <= c1; c++) {
        const b = row * cols + c;
        for (let k = start[b]; k < start[b + 1]; k++) fn(order[k]);
      }
    }
  }
}

export class GraphModel {
  constructor() {
    this.typeTable = []; this.fileTable = []; this.dirTable = []; this.edgeTypeTable = [];
    this.regions = new Map();  // region id (hex) -> {name, path, kind, depth}
    this.hulls = [];
    this.meta = null; this.totalNodes = 0; this.done = null;
    this.n = 0;  // node lines read
    this.grow(1024);
    this.slotOfIndex = new Int32Array(0);
    this.names = []; this.ids = [];
    this.placed = 0;
  }
  grow(capacity) {
    const copy = (Type, old) => { const a = new Type(capacity); if (old) a.set(old.subarray(0, this.n)); return a; };
    this.q = copy(Int32Array, this.q); this.r = copy(Int32Array, this.r);
    this.t = copy(Uint16Array, this.t); this.f = copy(Uint32Array, this.f); this.dir = copy(Uint32Array, this.dir);
    this.index = copy(Uint32Array, this.index); this.hasPos = copy(Uint8Array, this.hasPos);
    this.degree = copy(Uint32Array, this.degree);
    this.capacity = capacity;
  }
  // One record of /api/graph-stream.
  take(rec) {
    switch (rec.type) {
      case "header": {
        this.typeTable = rec.typeTable; this.fileTable = rec.fileTable; this.dirTable = rec.regionTable;
        this.edgeTypeTable = rec.edgeTypeTable;
        const walk = (list) => {
          for (const g of list) {
            if (g.id !== undefined) this.regions.set(g.id, { name: g.name, path: g.path, kind: g.kind, depth: g.depth });
            if (g.children) walk(g.children);
          }
        };
        walk(rec.regions || []);
        break;
      }
      case "layout_meta": this.meta = rec; break;
      case "totals":
        this.totalNodes = rec.nodes;
        this.slotOfIndex = new Int32Array(rec.nodes).fill(-1);
        if (rec.nodes > this.capacity) this.grow(rec.nodes);
        break;
      case "hulls":
        for (const h of rec.regions) this.hulls.push(makeHull(h, this.regions.get(h.rid)));
        this.hulls.sort((a, b) => a.depth - b.depth || b.area - a.area);
        break;
      case "node": {
        if (this.n === this.capacity) this.grow(this.capacity * 2);
        const s = this.n++;
        this.index[s] = rec.i; this.t[s] = rec.t; this.f[s] = rec.f; this.dir[s] = rec.r; this.degree[s] = rec.degree;
        if (rec.pos) { this.q[s] = rec.pos.q; this.r[s] = rec.pos.r; this.hasPos[s] = 1; this.placed++; }
        this.names.push(rec.name); this.ids.push(rec.id);
        if (rec.i < this.slotOfIndex.length) this.slotOfIndex[rec.i] = s;
        break;
      }
      case "done": this.done = rec; break;
      default: break;
    }
  }
  kind(s) { return this.typeTable[this.t[s]] || "UNKNOWN"; }
  file(s) { return this.fileTable[this.f[s]] || ""; }
  folder(s) { return this.dirTable[this.dir[s]] || ""; }
}

function makeHull(h, region) {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  const path = new Path2D();
  let largest = null, largestLen = -1;
  for (const ring of h.polys) {
    if (ring.length < 2) continue;
    path.moveTo(ring[0][0], ring[0][1]);
    for (let k = 1; k < ring.length; k++) path.lineTo(ring[k][0], ring[k][1]);
    path.closePath();
    for (const [x, y] of ring) {
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
    if (ring.length > largestLen) { largestLen = ring.length; largest = ring; }
  }
  // The label sits at the centre of the largest ring's box.
  let lx = 0, ly = 0;
  if (largest) {
    let a = Infinity, b = Infinity, c = -Infinity, d = -Infinity;
    for (const [x, y] of largest) { a = Math.min(a, x); b = Math.min(b, y); c = Math.max(c, x); d = Math.max(d, y); }
    lx = (a + c) / 2; ly = (b + d) / 2;
  }
  const name = region ? (region.name || region.path) : h.rid;
  return {
    rid: h.rid, area: h.area, path, minX, minY, maxX, maxY, lx, ly, name,
    kind: region ? region.kind : "folder", depth: region ? region.depth : 0, regionPath: region ? region.path : "",
  };
}
