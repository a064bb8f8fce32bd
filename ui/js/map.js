// The map canvas: draws a CellSet with region hulls, links and labels, and
// pans and zooms. A full drawing of the current view (the base) is made
// when the view rests; while it moves, each frame only places the base and
// a whole-map overview at the new transform, so frames stay cheap however
// many cells there are.
import { CORNERS, RADIUS, cellAt, cellKey } from "./hex.js";

const BACKGROUND = "#fbfbfc";
const OVERVIEW_MAX = 2048;
const REST_MS = 120;

export class MapView {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.base = document.createElement("canvas");
    this.overview = document.createElement("canvas");
    this.overviewView = null;
    this.baseView = null;
    this.view = { s: 1, x: 0, y: 0 };  // screen = plane * s + (x, y)
    this.cells = null; this.colours = []; this.hulls = []; this.links = null;
    this.showRegions = true; this.showLinks = false;
    this.labelOf = () => "";
    this.highlights = null;  // cell indexes to ring
    this.selected = -1; this.selectedLinks = [];
    this.dpr = 1; this.width = 0; this.height = 0;
    this.dirty = true; this.restTimer = 0; this.frames = 0; this.anim = null;
    this.userMoved = false;
    this.onFrame = null;
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
    const loop = (now) => { this.tick(now); requestAnimationFrame(loop); };
    requestAnimationFrame(loop);
  }

  resize() {
    const rect = this.canvas.getBoundingClientRect();
    this.dpr = window.devicePixelRatio || 1;
    this.width = Math.max(1, rect.width); this.height = Math.max(1, rect.height);
    for (const c of [this.canvas, this.base]) {
      c.width = Math.round(this.width * this.dpr); c.height = Math.round(this.height * this.dpr);
    }
    this.baseView = null;
    if (!this.userMoved && this.cells) this.setView(this.fitView());
    this.invalidate();
  }

  // New content: cells (a CellSet), colours (CSS colours by colour index),
  // hulls (from the graph model), links (pairs of cell indexes) or null.
  setContent({ cells, colours, hulls, links }) {
    if (cells !== undefined) this.cells = cells;
    if (colours !== undefined) this.colours = colours;
    if (hulls !== undefined) this.hulls = hulls;
    if (links !== undefined) this.links = links;
    this.overviewView = null;
    this.invalidate();
  }
  invalidate() { this.baseView = null; this.dirty = true; }
  redrawOverlay() { this.dirty = true; }

  bounds() {
    const c = this.cells;
    if (!c || c.n === 0) return null;
    const b = { x0: c.minX - RADIUS, y0: c.minY - RADIUS, x1: c.maxX + RADIUS, y1: c.maxY + RADIUS };
    if (this.showRegions) {
      for (const h of this.hulls) {
        b.x0 = Math.min(b.x0, h.minX); b.y0 = Math.min(b.y0, h.minY);
        b.x1 = Math.max(b.x1, h.maxX); b.y1 = Math.max(b.y1, h.maxY);
      }
    }
    return b;
  }
  fitView() {
    const b = this.bounds();
    if (!b) return { s: 1, x: this.width / 2, y: this.height / 2 };
    const pad = 24;
    const s = Math.min((this.width - 2 * pad) / Math.max(1, b.x1 - b.x0), (this.height - 2 * pad) / Math.max(1, b.y1 - b.y0));
    return { s, x: this.width / 2 - s * (b.x0 + b.x1) / 2, y: this.height / 2 - s * (b.y0 + b.y1) / 2 };
  }
  fit(animate = true) { this.moveTo(this.fitView(), animate ? 300 : 0); }

  setView(v) {
    this.view = { s: Math.min(Math.max(v.s, 1e-4), 200), x: v.x, y: v.y };
    this.dirty = true;
    this.lastMove = performance.now();
    clearTimeout(this.restTimer);
    this.restTimer = setTimeout(() => {
      if (!this.baseView || !same(this.baseView, this.view)) { this.baseView = null; this.dirty = true; }
    }, REST_MS);
  }
  moveTo(target, ms = 350) {
    if (ms <= 0) { this.anim = null; this.setView(target); this.lastMove = -1e9; this.baseView = null; return; }
    this.anim = { from: { ...this.view }, to: target, t0: performance.now(), ms };
    this.dirty = true;
  }
  // Centres plane point (px, py) at scale s.
  centreOn(px, py, s = this.view.s) {
    this.moveTo({ s, x: this.width / 2 - px * s, y: this.height / 2 - py * s });
  }
  panBy(dx, dy) { this.anim = null; this.userMoved = true; this.setView({ s: this.view.s, x: this.view.x + dx, y: this.view.y + dy }); }
  zoomAt(factor, sx, sy) {
    this.anim = null; this.userMoved = true;
    const v = this.view;
    const s = Math.min(Math.max(v.s * factor, 1e-4), 200);
    const k = s / v.s;
    this.setView({ s, x: sx - (sx - v.x) * k, y: sy - (sy - v.y) * k });
  }
  toPlane(sx, sy) { return [(sx - this.view.x) / this.view.s, (sy - this.view.y) / this.view.s]; }
  // The cell index under a screen point, or -1.
  cellAtScreen(sx, sy) {
    if (!this.cells) return -1;
    const [px, py] = this.toPlane(sx, sy);
    const [q, r] = cellAt(px, py);
    const i = this.cells.byCell.get(cellKey(q, r));
    return i === undefined ? -1 : i;
  }

  tick(now) {
    if (this.anim) {
      const a = this.anim;
      const u = Math.min(1, (now - a.t0) / a.ms);
      const e = u < 0.5 ? 2 * u * u : 1 - Math.pow(-2 * u + 2, 2) / 2;
      // Zoom moves geometrically, the centre linearly in plane terms.
      const s = a.from.s * Math.pow(a.to.s / a.from.s, e);
      const cx0 = (this.width / 2 - a.from.x) / a.from.s, cy0 = (this.height / 2 - a.from.y) / a.from.s;
      const cx1 = (this.width / 2 - a.to.x) / a.to.s, cy1 = (this.height / 2 - a.to.y) / a.to.s;
      const cx = cx0 + (cx1 - cx0) * e, cy = cy0 + (cy1 - cy0) * e;
      this.setView({ s, x: this.width / 2 - cx * s, y: this.height / 2 - cy * s });
      if (u >= 1) this.anim = null;
    }
    if (!this.dirty) return;
    this.dirty = false;
    this.draw();
    this.frames++;
    if (this.onFrame) this.onFrame();
  }

  draw() {
    const ctx = this.ctx, dpr = this.dpr, v = this.view;
    if (!this.baseView && !this.moving()) {
      this.renderInto(this.base, v, false);
      this.baseView = { ...v };
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (this.baseView && same(this.baseView, v)) {
      ctx.drawImage(this.base, 0, 0);
    } else {
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
      this.drawOverview();
      if (this.baseView) {
        const b = this.baseView, k = v.s / b.s;
        ctx.setTransform(k, 0, 0, k, dpr * (v.x - b.x * k), dpr * (v.y - b.y * k));
        ctx.drawImage(this.base, 0, 0);
      }
    }
    this.drawOverlay();
  }
  // True while an animation runs or the view changed within the rest time.
  moving() { return this.anim !== null || performance.now() - (this.lastMove || -1e9) < REST_MS - 10; }

  // The whole map at low resolution, drawn under the base while moving.
  drawOverview() {
    const b = this.bounds();
    if (!b) return;
    if (!this.overviewView) {
      const w = b.x1 - b.x0, h = b.y1 - b.y0;
      const s = Math.min(OVERVIEW_MAX / w, OVERVIEW_MAX / h, 4);
      this.overview.width = Math.max(1, Math.ceil(w * s)); this.overview.height = Math.max(1, Math.ceil(h * s));
      const ov = { s, x: -b.x0 * s, y: -b.y0 * s };
      this.renderInto(this.overview, ov, true);
      this.overviewView = ov;
    }
    const o = this.overviewView, v = this.view, k = v.s / o.s, dpr = this.dpr;
    this.ctx.setTransform(k * dpr, 0, 0, k * dpr, dpr * (v.x - o.x * k), dpr * (v.y - o.y * k));
    this.ctx.imageSmoothingEnabled = k < 1;
    this.ctx.drawImage(this.overview, 0, 0);
    this.ctx.imageSmoothingEnabled = true;
  }

  // A full drawing of view v into canvas c (device pixels; the overview
  // uses one pixel per unit of its own view).
  renderInto(c, v, overview) {
    const ctx = c.getContext("2d");
    const dpr = overview ? 1 : this.dpr;
    const W = c.width / dpr, H = c.height / dpr;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(0, 0, c.width, c.height);
    if (!this.cells) return;
    const x0 = -v.x / v.s - RADIUS, y0 = -v.y / v.s - RADIUS, x1 = (W - v.x) / v.s + RADIUS, y1 = (H - v.y) / v.s + RADIUS;
    ctx.setTransform(dpr * v.s, 0, 0, dpr * v.s, dpr * v.x, dpr * v.y);
    const hulls = this.showRegions ? this.hulls.filter((h) => h.maxX >= x0 && h.minX <= x1 && h.maxY >= y0 && h.minY <= y1) : [];
    // Folder regions get a faint fill under the cells.
    for (const h of hulls) {
      if (h.kind !== "folder") continue;
      ctx.fillStyle = h.depth === 0 ? "rgba(31,39,51,0.035)" : "rgba(31,39,51,0.045)";
      ctx.fill(h.path);
    }
    this.drawCells(ctx, v, x0, y0, x1, y1, overview);
    if (this.showLinks && this.links) this.drawLinks(ctx, v, this.links, "rgba(60,70,90,0.18)", x0, y0, x1, y1);
    for (const h of hulls) {
      const screenW = (h.maxX - h.minX) * v.s;
      if (h.kind === "file" && screenW < 24) continue;
      ctx.lineWidth = (h.kind === "folder" ? (h.depth === 0 ? 2.2 : 1.6) : 0.9) / v.s;
      ctx.strokeStyle = h.kind === "folder" ? "rgba(31,39,51,0.75)" : "rgba(31,39,51,0.4)";
      ctx.stroke(h.path);
    }
    if (!overview) this.drawLabels(ctx, v, hulls, x0, y0, x1, y1);
  }

  drawCells(ctx, v, x0, y0, x1, y1, overview = false) {
    const cells = this.cells, ncol = Math.max(1, this.colours.length);
    const visible = [];
    for (let k = 0; k < ncol; k++) visible.push([]);
    cells.forEachIn(x0, y0, x1, y1, (i) => {
      const x = cells.cx[i], y = cells.cy[i];
      if (x >= x0 && x <= x1 && y >= y0 && y <= y1) visible[Math.min(cells.colour[i], ncol - 1)].push(i);
    });
    const px = RADIUS * v.s;  // cell radius in screen pixels
    const hex = px >= 1.6 && !overview;  // the overview only stands in while moving
    const inset = px > 5 ? 0.9 : 1;
    const corners = CORNERS.map(([dx, dy]) => [dx * inset, dy * inset]);
    const half = RADIUS * 0.9;
    for (let k = 0; k < ncol; k++) {
      const list = visible[k];
      if (!list.length) continue;
      ctx.fillStyle = this.colours[k] || "#999";
      ctx.beginPath();
      let inPath = 0;
      for (const i of list) {
        // Paths of a few hundred shapes: the software rasteriser slows down
        // far more than linearly on one path of many thousand polygons.
        if (++inPath > 256) { ctx.fill(); ctx.beginPath(); inPath = 1; }
        const x = cells.cx[i], y = cells.cy[i];
        if (hex) {
          ctx.moveTo(x + corners[0][0], y + corners[0][1]);
          for (let c = 1; c < 6; c++) ctx.lineTo(x + corners[c][0], y + corners[c][1]);
          ctx.closePath();
        } else {
          ctx.rect(x - half, y - half, 2 * half, 2 * half);
        }
      }
      ctx.fill();
    }
    // Names inside cells once they are large enough to read.
    if (px >= 16 && !overview) {
      ctx.save();
      ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      ctx.fillStyle = "#fff";
      ctx.font = `${Math.min(12, px / 2.6).toFixed(1)}px system-ui, sans-serif`;
      ctx.textAlign = "center"; ctx.textBaseline = "middle";
      const max = px * 1.7;
      let drawn = 0;
      for (const list of visible) {
        for (const i of list) {
          if (drawn++ > 4000) break;
          let text = this.labelOf(i);
          if (!text) continue;
          if (ctx.measureText(text).width > max) {
            while (text.length > 2 && ctx.measureText(text + "…").width > max) text = text.slice(0, -1);
            text += "…";
          }
          ctx.fillText(text, cells.cx[i] * v.s + v.x, cells.cy[i] * v.s + v.y);
        }
      }
      ctx.restore();
    }
  }

  drawLinks(ctx, v, links, colour, x0, y0, x1, y1) {
    const cells = this.cells;
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1 / v.s;
    ctx.beginPath();
    let drawn = 0;
    for (let k = 0; k < links.length && drawn < 300000; k += 2) {
      const a = links[k], b = links[k + 1];
      const ax = cells.cx[a], ay = cells.cy[a], bx = cells.cx[b], by = cells.cy[b];
      if (Math.max(ax, bx) < x0 || Math.min(ax, bx) > x1 || Math.max(ay, by) < y0 || Math.min(ay, by) > y1) continue;
      ctx.moveTo(ax, ay); ctx.lineTo(bx, by);
      drawn++;
    }
    ctx.stroke();
  }

  drawLabels(ctx, v, hulls, x0, y0, x1, y1) {
    ctx.save();
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.textAlign = "center"; ctx.textBaseline = "middle";
    const taken = [];
    let count = 0;
    for (const h of hulls) {
      const w = (h.maxX - h.minX) * v.s;
      if (w < 46 || count > 400) continue;
      const size = h.kind === "folder" ? Math.min(15, 10 + h.area / 4000) : 11;
      ctx.font = `${h.kind === "folder" ? 600 : 400} ${size.toFixed(0)}px system-ui, sans-serif`;
      const text = h.name || "/";
      const tw = ctx.measureText(text).width;
      if (tw > w * 1.3) continue;
      const sx = h.lx * v.s + v.x, sy = (h.kind === "folder" ? h.minY : h.ly) * v.s + v.y + (h.kind === "folder" ? size : 0);
      const box = [sx - tw / 2 - 3, sy - size / 2 - 2, sx + tw / 2 + 3, sy + size / 2 + 2];
      if (taken.some((t) => box[0] < t[2] && box[2] > t[0] && box[1] < t[3] && box[3] > t[1])) continue;
      taken.push(box);
      ctx.lineWidth = 3; ctx.strokeStyle = "rgba(251,251,252,0.9)";
      ctx.strokeText(text, sx, sy);
      ctx.fillStyle = h.kind === "folder" ? "#1f2733" : "#3a4456";
      ctx.fillText(text, sx, sy);
      count++;
    }
    ctx.restore();
  }

  drawOverlay() {
    const ctx = this.ctx, v = this.view, cells = this.cells;
    if (!cells) return;
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    const px = Math.max(RADIUS * v.s, 3);
    if (this.highlights && this.highlights.length) {
      ctx.strokeStyle = "#ff2d55"; ctx.lineWidth = 2;
      ctx.beginPath();
      const n = Math.min(this.highlights.length, 5000);
      for (let k = 0; k < n; k++) {
        const i = this.highlights[k];
        const sx = cells.cx[i] * v.s + v.x, sy = cells.cy[i] * v.s + v.y;
        if (sx < -20 || sy < -20 || sx > this.width + 20 || sy > this.height + 20) continue;
        ctx.moveTo(sx + px + 2, sy);
        ctx.arc(sx, sy, px + 2, 0, 2 * Math.PI);
      }
      ctx.stroke();
    }
    if (this.selected >= 0) {
      const sx = cells.cx[this.selected] * v.s + v.x, sy = cells.cy[this.selected] * v.s + v.y;
      ctx.strokeStyle = "rgba(255,149,0,0.85)"; ctx.lineWidth = 1.5;
      ctx.beginPath();
      for (const j of this.selectedLinks) {
        ctx.moveTo(sx, sy); ctx.lineTo(cells.cx[j] * v.s + v.x, cells.cy[j] * v.s + v.y);
      }
      ctx.stroke();
      ctx.lineWidth = 3; ctx.strokeStyle = "#111";
      ctx.beginPath(); ctx.arc(sx, sy, px + 3, 0, 2 * Math.PI); ctx.stroke();
      ctx.lineWidth = 1.5; ctx.strokeStyle = "#ff9500";
      ctx.beginPath(); ctx.arc(sx, sy, px + 3, 0, 2 * Math.PI); ctx.stroke();
    }
  }
}

function same(a, b) { return a.s === b.s && a.x === b.x && a.y === b.y; }
