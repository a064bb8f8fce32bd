// The code map page: loads the graph stream of the server's default
// database, draws it, and wires search, details, links, the live layout and
// the refresh on database changes.
import { CellSet, GraphModel } from "./graph.js";
import { MapView } from "./map.js";
import { folderColour, kindColour } from "./palette.js";
import { fetchJson, readNdjson } from "./stream.js";

const STREAM_URL = "/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000";
const EDGES_URL = "/api/edges?maxNodes=500000";
const STATS_POLL_MS = 4000;
const LIVE_MAX_NODES = 20000;

const $ = (id) => document.getElementById(id);
const statusEl = $("status");
const view = new MapView($("map"));

const state = {
  model: null, cells: null, colourBy: "kind", edges: null, edgesLoading: null,
  matches: [], matchAt: -1, selectedSlot: -1, live: null, statsText: null, loading: null,
  loadedAt: 0, firstDrawMs: null, errors: [],
};
window.quorMap = { state, view, ready: null };

function setStatus(text) { statusEl.textContent = text; }
function fmt(n) { return Number(n).toLocaleString("en-US"); }

// --- colours --------------------------------------------------------------

function colourTable(model, by) {
  const names = by === "kind" ? model.typeTable : model.dirTable;
  return names.map((name) => (by === "kind" ? kindColour(name) : folderColour(name)));
}

function recolour() {
  const { model, cells } = state;
  if (!model || !cells) return;
  const useKind = state.colourBy === "kind";
  for (let i = 0; i < cells.n; i++) {
    const s = cells.slot[i];
    cells.colour[i] = useKind ? model.t[s] : model.dir[s];
  }
  view.setContent({ colours: colourTable(model, state.colourBy) });
  drawLegend();
}

function drawLegend() {
  const legend = $("legend");
  legend.textContent = "";
  const { model, cells } = state;
  if (!model || !cells || state.live) return;
  const useKind = state.colourBy === "kind";
  const counts = new Map();
  for (let i = 0; i < cells.n; i++) {
    const k = cells.colour[i];
    counts.set(k, (counts.get(k) || 0) + 1);
  }
  const names = useKind ? model.typeTable : model.dirTable;
  const colours = colourTable(model, state.colourBy);
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
  for (const [k, n] of top) {
    const item = document.createElement("span");
    item.style.setProperty("--c", colours[k]);
    item.textContent = `${names[k] || "(root)"} ${fmt(n)}`;
    legend.append(item);
  }
}

// --- loading --------------------------------------------------------------

// Adds the cells of model slots from cells.builtUpTo on; a fresh, larger
// set when the model has outgrown this one.
function extendCells(cells, model) {
  if (!cells || cells.cx.length < model.capacity) {
    cells = new CellSet(Math.max(model.capacity, 1));
    cells.builtUpTo = 0;
  }
  const useKind = state.colourBy === "kind";
  for (let s = cells.builtUpTo; s < model.n; s++) {
    if (model.hasPos[s]) cells.add(model.q[s], model.r[s], s, useKind ? model.t[s] : model.dir[s]);
  }
  cells.builtUpTo = model.n;
  return cells;
}

async function load(keepView) {
  if (state.loading) state.loading.abort();
  const controller = new AbortController();
  state.loading = controller;
  const t0 = performance.now();
  const model = new GraphModel();
  let cells = null;
  let lastDraw = 0;
  setStatus("Loading the map…");
  const show = () => {
    cells = extendCells(cells, model);
    state.cells = cells;
    view.labelOf = (i) => model.names[cells.slot[i]];
    view.setContent({ cells, colours: colourTable(model, state.colourBy), hulls: model.hulls, links: null });
    if (!keepView && !view.userMoved) view.fit(false);
  };
  state.model = model; state.edges = null; state.edgesLoading = null;
  try {
    await readNdjson(STREAM_URL, (rec) => {
      model.take(rec);
      if (rec.type === "node" && model.n % 20000 === 0) {
        const now = performance.now();
        if (now - lastDraw > 400) { lastDraw = now; show(); }
      }
    }, controller.signal);
  } catch (e) {
    if (e.name === "AbortError") return;
    state.errors.push(String(e.message || e));
    setStatus(`Could not load the map: ${e.message || e}`);
    throw e;
  }
  show();
  state.firstDrawMs = performance.now() - t0;
  state.loadedAt = Date.now();
  const hullCount = model.hulls.length;
  document.body.dataset.cells = String(cells.n);
  document.body.dataset.hulls = String(hullCount);
  const meta = model.meta || {};
  const total = model.totalNodes;
  let text = `${fmt(cells.n)} placed symbols of ${fmt(total)} nodes`;
  if (model.placed < model.n) text += ` (${fmt(model.n - model.placed)} without a cell)`;
  text += `, ${fmt(hullCount)} regions`;
  if (meta.source === "missing") text += " — no committed layout: run tessary-orchestrator layout --commit";
  if (meta.workspace_name) document.title = `${meta.workspace_name} — Tessary code map`;
  setStatus(text);
  drawLegend();
  if (state.selectedSlot >= 0) reselect();
  if ($("show-links").checked) showLinks(true);
  if ($("search").value) runSearch($("search").value, false);
  state.loading = null;
}

// --- edges, links and neighbours -----------------------------------------

function loadEdges() {
  if (state.edges) return Promise.resolve(state.edges);
  if (state.edgesLoading) return state.edgesLoading;
  const model = state.model;
  const edges = { table: [], src: [], dst: [], type: [] };
  state.edgesLoading = readNdjson(EDGES_URL, (rec) => {
    if (rec.type === "edges_header") edges.table = rec.edgeTypeTable;
    else if (rec.type === "edge") { edges.src.push(rec.s); edges.dst.push(rec.d); edges.type.push(rec.t); }
  }).then(() => {
    if (state.model !== model) return loadEdges();
    // Neighbour lists by node index, and the links as pairs of cells.
    const n = model.totalNodes;
    const start = new Uint32Array(n + 1);
    for (let k = 0; k < edges.src.length; k++) { start[edges.src[k] + 1]++; start[edges.dst[k] + 1]++; }
    for (let i = 0; i < n; i++) start[i + 1] += start[i];
    const fill = start.slice(0, n);
    const adj = new Int32Array(start[n]);  // edge number, negated and minus one for incoming
    for (let k = 0; k < edges.src.length; k++) { adj[fill[edges.src[k]]++] = k; adj[fill[edges.dst[k]]++] = -k - 1; }
    edges.start = start; edges.adj = adj;
    const cellOfSlot = new Int32Array(model.n).fill(-1);
    for (let i = 0; i < state.cells.n; i++) cellOfSlot[state.cells.slot[i]] = i;
    const links = [];
    for (let k = 0; k < edges.src.length; k++) {
      const a = model.slotOfIndex[edges.src[k]], b = model.slotOfIndex[edges.dst[k]];
      if (a < 0 || b < 0 || cellOfSlot[a] < 0 || cellOfSlot[b] < 0) continue;
      links.push(cellOfSlot[a], cellOfSlot[b]);
    }
    edges.links = Uint32Array.from(links);
    edges.cellOfSlot = cellOfSlot;
    state.edges = edges;
    return edges;
  });
  return state.edgesLoading;
}

async function showLinks(on) {
  view.showLinks = on;
  if (on) {
    setStatus("Loading links…");
    const edges = await loadEdges();
    view.setContent({ links: edges.links });
    setStatus(`${fmt(edges.src.length)} links`);
  } else {
    view.invalidate();
  }
}

// --- selection and details -----------------------------------------------

function cellOfSlot(slot) {
  const cells = state.cells;
  if (state.edges && state.edges.cellOfSlot) return state.edges.cellOfSlot[slot];
  for (let i = 0; i < cells.n; i++) if (cells.slot[i] === slot) return i;
  return -1;
}

async function select(slot, move) {
  const { model } = state;
  state.selectedSlot = slot;
  const cell = slot >= 0 ? cellOfSlot(slot) : -1;
  view.selected = cell; view.selectedLinks = [];
  view.redrawOverlay();
  const panel = $("details");
  delete panel.dataset.loaded;
  if (slot < 0) { panel.hidden = true; return; }
  if (move && cell >= 0) view.centreOn(state.cells.cx[cell], state.cells.cy[cell], Math.max(view.view.s, 4));
  panel.hidden = false;
  $("d-name").textContent = model.names[slot];
  $("d-kind").textContent = model.kind(slot);
  $("d-file").textContent = model.file(slot) || "—";
  $("d-line").textContent = "…";
  $("d-id").textContent = model.ids[slot];
  $("d-meta").textContent = "";
  $("d-neighbours").innerHTML = '<li class="muted">loading…</li>';
  const id = model.ids[slot];
  try {
    const details = await fetchJson(`/api/node/${encodeURIComponent(id)}`);
    if (state.selectedSlot !== slot) return;
    if (details.error) throw new Error(details.error);
    $("d-kind").textContent = details.type || "UNKNOWN";
    $("d-name").textContent = details.name || model.names[slot];
    $("d-file").textContent = details.file || "—";
    const meta = details.metadata && typeof details.metadata === "object" ? details.metadata : {};
    $("d-line").textContent = meta.line !== undefined ? String(meta.line) : "—";
    $("d-meta").textContent = details.metadata === null ? "(none)" : JSON.stringify(details.metadata, null, 1);
    panel.dataset.loaded = id;
  } catch (e) {
    $("d-line").textContent = "—";
    $("d-meta").textContent = `details unavailable: ${e.message || e}`;
  }
  try {
    const edges = await loadEdges();
    if (state.selectedSlot !== slot) return;
    showNeighbours(slot, edges);
  } catch (e) {
    $("d-neighbours").innerHTML = "";
  }
}

function showNeighbours(slot, edges) {
  const { model } = state;
  const list = $("d-neighbours");
  list.textContent = "";
  const i = model.index[slot];
  const links = [];
  const rows = [];
  for (let k = edges.start[i]; k < edges.start[i + 1]; k++) {
    const e = edges.adj[k];
    const out = e >= 0, n = out ? e : -e - 1;
    const other = model.slotOfIndex[out ? edges.dst[n] : edges.src[n]];
    if (other < 0) continue;
    rows.push({ out, type: edges.table[edges.type[n]] || "?", other });
    const c = edges.cellOfSlot[other];
    if (c >= 0) links.push(c);
  }
  rows.sort((a, b) => (a.out === b.out ? a.type.localeCompare(b.type) : a.out ? -1 : 1));
  for (const row of rows.slice(0, 300)) {
    const li = document.createElement("li");
    const type = document.createElement("span");
    type.className = "edge-type";
    type.textContent = `${row.out ? "→" : "←"} ${row.type} `;
    li.append(type, document.createTextNode(model.names[row.other]));
    li.title = model.file(row.other);
    li.addEventListener("click", () => select(row.other, true));
    list.append(li);
  }
  if (!rows.length) list.innerHTML = '<li class="muted">none</li>';
  else if (rows.length > 300) list.insertAdjacentHTML("beforeend", `<li class="muted">… ${fmt(rows.length - 300)} more</li>`);
  view.selectedLinks = links;
  view.redrawOverlay();
}

function reselect() {
  // After a reload the same node id keeps the selection.
  const id = $("d-id").textContent;
  const slot = state.model.ids.indexOf(id);
  select(slot, false);
}

// --- search ---------------------------------------------------------------

function runSearch(text, move) {
  const { model } = state;
  const needle = text.trim().toLowerCase();
  const results = $("results"), list = $("result-list");
  state.matches = []; state.matchAt = -1;
  list.textContent = "";
  if (!needle || !model) {
    view.highlights = null; view.redrawOverlay();
    results.hidden = true; $("search-count").textContent = "";
    return;
  }
  const exact = [], prefix = [], inner = [];
  for (let s = 0; s < model.n; s++) {
    const name = model.names[s].toLowerCase();
    const at = name.indexOf(needle);
    if (at < 0) continue;
    (name === needle ? exact : at === 0 ? prefix : inner).push(s);
  }
  state.matches = exact.concat(prefix, inner);
  const cells = [];
  for (const s of state.matches) { const c = cellOfSlot(s); if (c >= 0) cells.push(c); if (cells.length >= 5000) break; }
  view.highlights = cells; view.redrawOverlay();
  $("search-count").textContent = `${fmt(state.matches.length)} match${state.matches.length === 1 ? "" : "es"}`;
  results.hidden = state.matches.length === 0;
  for (const [k, s] of state.matches.slice(0, 200).entries()) {
    const li = document.createElement("li");
    li.textContent = model.names[s];
    const kind = document.createElement("span");
    kind.className = "edge-type";
    kind.textContent = ` ${model.kind(s)} · ${model.file(s)}`;
    li.append(kind);
    li.addEventListener("click", () => goToMatch(k));
    list.append(li);
  }
  if (move && state.matches.length) {
    if (state.matches.length === 1) goToMatch(0);
    else fitCells(cells);
  }
}

function goToMatch(k) {
  if (!state.matches.length) return;
  state.matchAt = ((k % state.matches.length) + state.matches.length) % state.matches.length;
  const items = $("result-list").children;
  for (let j = 0; j < items.length; j++) items[j].classList.toggle("current", j === state.matchAt);
  select(state.matches[state.matchAt], true);
}

function fitCells(list) {
  if (!list.length) return;
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const i of list) {
    const x = state.cells.cx[i], y = state.cells.cy[i];
    x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
  }
  const pad = 60;
  const s = Math.min(8, (view.width - 2 * pad) / Math.max(30, x1 - x0), (view.height - 2 * pad) / Math.max(30, y1 - y0));
  view.centreOn((x0 + x1) / 2, (y0 + y1) / 2, s);
}

// --- live layout ----------------------------------------------------------

function startLive() {
  const { model } = state;
  if (state.live) return stopLive();
  const maxNodes = Math.min(LIVE_MAX_NODES, Math.max(1, model ? model.totalNodes : LIVE_MAX_NODES));
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${proto}//${location.host}/api/layout-live?maxNodes=${maxNodes}`);
  ws.binaryType = "arraybuffer";
  const live = { ws, progress: null, frames: 0, settled: false, cells: null };
  state.live = live;
  $("live").textContent = "Committed map";
  $("live-progress").hidden = false;
  $("live-bar").value = 0;
  $("live-text").textContent = "starting…";
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      const msg = JSON.parse(event.data);
      if (msg.type === "progress") live.progress = msg;
      else if (msg.type === "settled") {
        live.settled = true;
        $("live-bar").value = 1;
        $("live-text").textContent = live.progress ? `settled · cost ${fmt(live.progress.cost)}` : "nothing to lay out";
      }
      return;
    }
    showLivePositions(live, new DataView(event.data));
  };
  ws.onerror = () => { $("live-text").textContent = "live layout failed"; };
  ws.onclose = () => { if (!live.settled && state.live === live) $("live-text").textContent = "connection closed"; };
}

function showLivePositions(live, data) {
  const { model } = state;
  const count = data.byteLength / 8;
  const cells = new CellSet(Math.max(count, 1));
  const useKind = state.colourBy === "kind";
  const grey = model ? (useKind ? model.typeTable.length : model.dirTable.length) : 0;
  for (let k = 0; k < count; k++) {
    const item = data.getUint32(k * 8, true);
    const q = data.getInt16(k * 8 + 4, true), r = data.getInt16(k * 8 + 6, true);
    // The run numbers its items in its own load order, which follows the
    // node order of the stream; items beyond it are drawn grey.
    const slot = model && item < model.slotOfIndex.length ? model.slotOfIndex[item] : -1;
    cells.add(q, r, slot, slot >= 0 ? (useKind ? model.t[slot] : model.dir[slot]) : grey);
  }
  live.cells = cells;
  live.frames++;
  const p = live.progress;
  if (p) {
    const maxIters = Math.min(count * 3000, 2000000) || 1;
    $("live-bar").value = Math.min(1, p.iteration / maxIters);
    if (!live.settled) $("live-text").textContent = `${fmt(p.iteration)} / ${fmt(maxIters)} · cost ${fmt(p.cost)}`;
  }
  if (state.live !== live) return;
  const colours = model ? colourTable(model, state.colourBy).concat(["#b8bec9"]) : ["#b8bec9"];
  const first = live.frames === 1;
  view.labelOf = (i) => (cells.slot[i] >= 0 ? model.names[cells.slot[i]] : "");
  view.setContent({ cells, colours, hulls: [], links: null });
  view.selected = -1; view.highlights = null;
  if (first) view.fit(false);
  drawLegend();
}

function stopLive() {
  const live = state.live;
  state.live = null;
  if (live) live.ws.close();
  $("live").textContent = "Live layout";
  $("live-progress").hidden = true;
  const { model, cells } = state;
  if (model && cells) {
    view.labelOf = (i) => model.names[cells.slot[i]];
    view.setContent({ cells, colours: colourTable(model, state.colourBy), hulls: model.hulls,
      links: view.showLinks && state.edges ? state.edges.links : null });
    view.fit(false);
    if (state.selectedSlot >= 0) select(state.selectedSlot, false);
    drawLegend();
  }
}

// --- refresh when the database changes ------------------------------------

async function pollStats() {
  try {
    const response = await fetch("/api/stats", { cache: "no-store" });
    // The counts, and the data version the server names in ETag (a new
    // layout can leave every count as it was).
    const text = `${response.headers.get("ETag") || ""} ${await response.text()}`;
    if (state.statsText !== null && text !== state.statsText && !state.loading && !state.live) {
      state.statsText = text;
      setStatus("The database changed: reloading…");
      await load(true);
    } else {
      state.statsText = text;
    }
  } catch (_) { /* the server may be restarting; try again later */ }
  setTimeout(pollStats, STATS_POLL_MS);
}

// --- input ----------------------------------------------------------------

function wireInput() {
  const canvas = $("map");
  let drag = null;
  canvas.addEventListener("pointerdown", (e) => {
    canvas.setPointerCapture(e.pointerId);
    drag = { x: e.clientX, y: e.clientY, moved: false, id: e.pointerId };
    canvas.focus();
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!drag || drag.id !== e.pointerId) return;
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    if (!drag.moved && Math.hypot(dx, dy) < 4) return;
    drag.moved = true;
    canvas.classList.add("dragging");
    view.panBy(dx, dy);
    drag.x = e.clientX; drag.y = e.clientY;
  });
  const end = (e) => {
    if (!drag) return;
    const wasClick = !drag.moved;
    drag = null;
    canvas.classList.remove("dragging");
    if (wasClick && e.type === "pointerup" && !state.live) {
      const rect = canvas.getBoundingClientRect();
      const i = view.cellAtScreen(e.clientX - rect.left, e.clientY - rect.top);
      select(i >= 0 ? state.cells.slot[i] : -1, false);
    }
  };
  canvas.addEventListener("pointerup", end);
  canvas.addEventListener("pointercancel", end);
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    const rect = canvas.getBoundingClientRect();
    const sx = e.clientX - rect.left, sy = e.clientY - rect.top;
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
    const dx = e.deltaX * unit, dy = e.deltaY * unit;
    // A pinch arrives as a wheel with ctrlKey; a mouse wheel as whole
    // vertical steps; anything else is a two-finger pan on a trackpad.
    const mouseWheel = e.deltaMode !== 0 || (dx === 0 && Math.abs(dy) >= 40 && Number.isInteger(dy));
    if (e.ctrlKey || mouseWheel) view.zoomAt(Math.exp(-dy * (e.ctrlKey ? 0.01 : 0.0015)), sx, sy);
    else view.panBy(-dx, -dy);
  }, { passive: false });
  window.addEventListener("keydown", (e) => {
    const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement;
    if (e.key === "/" && !typing) { e.preventDefault(); $("search").focus(); $("search").select(); return; }
    if (e.key === "Escape") {
      if (typing) e.target.blur();
      $("search").value = ""; runSearch("", false); select(-1, false);
      return;
    }
    if (typing) return;
    const step = 80;
    const keys = {
      ArrowLeft: () => view.panBy(step, 0), ArrowRight: () => view.panBy(-step, 0),
      ArrowUp: () => view.panBy(0, step), ArrowDown: () => view.panBy(0, -step),
      "+": () => view.zoomAt(1.25, view.width / 2, view.height / 2), "=": () => view.zoomAt(1.25, view.width / 2, view.height / 2),
      "-": () => view.zoomAt(0.8, view.width / 2, view.height / 2), "0": () => view.fit(),
    };
    if (keys[e.key]) { e.preventDefault(); keys[e.key](); }
  });
  let searchTimer = 0;
  $("search").addEventListener("input", (e) => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => runSearch(e.target.value, false), 150);
  });
  $("search-form").addEventListener("submit", (e) => {
    e.preventDefault();
    clearTimeout(searchTimer);
    const text = $("search").value;
    if (state.matches.length && state.lastSearch === text) goToMatch(state.matchAt + 1);
    else { runSearch(text, false); goToMatch(0); }
    state.lastSearch = text;
  });
  $("colour-by").addEventListener("change", (e) => { state.colourBy = e.target.value; if (!state.live) recolour(); });
  $("show-links").addEventListener("change", (e) => showLinks(e.target.checked));
  $("show-regions").addEventListener("change", (e) => { view.showRegions = e.target.checked; view.setContent({}); });
  $("fit").addEventListener("click", () => view.fit());
  $("live").addEventListener("click", () => startLive());
}

// Frames per second of a scripted pan and zoom over `ms` milliseconds,
// measured from the page's own animation frames.
window.quorMap.measureFps = (ms = 2000) => new Promise((resolve) => {
  const start = { ...view.view };
  const t0 = performance.now();
  let frames = 0;
  const step = (now) => {
    const u = (now - t0) / ms;
    if (u >= 1) {
      view.setView(start);
      resolve(frames / ((now - t0) / 1000));
      return;
    }
    frames++;
    const zoom = 1 + 2 * Math.sin(u * Math.PI);
    const s = start.s * zoom;
    const cx = view.width / 2 + Math.cos(u * 4 * Math.PI) * 80, cy = view.height / 2 + Math.sin(u * 4 * Math.PI) * 60;
    const px = (view.width / 2 - start.x) / start.s, py = (view.height / 2 - start.y) / start.s;
    view.setView({ s, x: cx - px * s, y: cy - py * s });
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
});
window.quorMap.search = (text) => { $("search").value = text; runSearch(text, false); goToMatch(0); return state.matches.length; };

wireInput();
window.quorMap.ready = load(false).then(() => pollStats());
