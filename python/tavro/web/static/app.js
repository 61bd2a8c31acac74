// The operator's screen: live results of the line (server-sent events), the engine's counters,
// a score chart, a histogram of recent scores, the NG gallery and the health badges.
// Everything it loads comes from this server: plants run without internet.
"use strict";

const SYSTEM_MS = 30000;       // GET /system: devices, configuration, weights
const LINE_MS = 2000;          // GET /line: the engine's counters and health
const PRODUCTS_MS = 30000;     // GET /products
const JOURNAL_MS = 10000;      // the journal, while no live engine feeds this product
const KEEP = 1000;             // results kept in memory (the journal's newest, then live ones)
const CHART_POINTS = 500;      // results in the score chart and the histogram
const TABLE_ROWS = 50;
const GALLERY_TILES = 24;
const BINS = 20;
const SUMMARY_MS = 15000;     // GET /products/{id}/summary: shifts, NG reasons, last NG
// The score axes show score ÷ threshold, from 0 up to at most this: higher scores are drawn on the
// top edge (on some products NG scores are thousands of times the threshold).
const RATIO_CLIP = 4;
// A pause in the results longer than this many times their usual spacing (and at least RUN_GAP_S)
// starts another run in the charts.
const RUN_GAP_FACTOR = 20;
const RUN_GAP_S = 120;
const DEFAULT_SHIFTS = "06:00,14:00,22:00";
// The job and part a controller named for a result: details.job (job_id, part_id, meas_id) or the
// same as JobId, PartId, MeasId.
const IDENTITY_KEYS = [["JobId", "job_id", "Job"], ["PartId", "part_id", "Part"], ["MeasId", "meas_id", "Measurement"]];
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];
const COLOURS = { OK: "#1f7a3a", NG: "#b3261e", ERROR: "#a35a00", threshold: "#1b1b1b" };

const state = {
  product: "",          // the product on screen
  chosen: false,        // picked by the user (or the address), not by default
  records: [],          // newest first
  seen: new Set(),
  line: null,           // the last GET /line answer
  system: null,         // the last GET /system answer
  liveForProduct: false,
  streamOpen: false,
  summary: null,        // the last GET /products/{id}/summary answer
  tiles: new Map(),     // gallery tile elements by result key, reused between redraws
};

const $ = (sel) => document.querySelector(sel);

// ---------------------------------------------------------------- helpers

// A new element with the given properties (its data-* attributes under `data`) and children.
function element(tag, props = {}, ...children) {
  const { data, ...rest } = props;
  const node = Object.assign(document.createElement(tag), rest);
  if (data) Object.assign(node.dataset, data);
  node.append(...children);
  return node;
}

function fmt(x, digits) {
  return typeof x === "number" && Number.isFinite(x) ? x.toFixed(digits) : (x === null || x === undefined ? "" : String(x));
}

// A score or threshold with as many digits as its size needs: 0.4321, 12.35, 603,214.
function num(x) {
  if (typeof x !== "number" || !Number.isFinite(x)) return x === null || x === undefined ? "" : String(x);
  const a = Math.abs(x);
  if (a >= 1000) return x.toLocaleString("en-US", { maximumFractionDigits: 0 });
  if (a >= 10) return x.toFixed(2);
  if (a >= 1) return x.toFixed(3);
  return x.toFixed(4);
}

// score ÷ threshold, or null when the result has no usable threshold.
function ratioOf(r) {
  return typeof r.score === "number" && typeof r.threshold === "number" && r.threshold > 0 ? Math.max(0, r.score / r.threshold) : null;
}

function tileUrl(name, heatmap) {
  const q = typeof heatmap === "string" && heatmap ? `?heatmap=${encodeURIComponent(heatmap)}` : "";
  return `/products/${encodeURIComponent(state.product)}/tiles/${encodeURIComponent(name)}${q}`;
}

// An <img> that shows nothing (not black) until its picture is there, and tries again a few times
// when it is not there yet; then it says so.
function picture(src, alt, className) {
  const img = element("img", { className, alt, decoding: "async" });
  img.dataset.loaded = "no";
  let tries = 0;
  img.addEventListener("load", () => { img.dataset.loaded = "yes"; });
  img.addEventListener("error", () => {
    if (++tries <= 3) {
      setTimeout(() => { img.src = `${src}${src.includes("?") ? "&" : "?"}try=${tries}`; }, 400 * 2 ** tries);
    } else {
      img.dataset.loaded = "failed";
      img.title = "picture not available";
    }
  });
  img.src = src;
  return img;
}

function timeText(ts) {
  return typeof ts === "number" ? new Date(ts * 1000).toLocaleString() : (ts === undefined || ts === null ? "" : String(ts));
}

function ago(ts) {
  if (typeof ts !== "number") return "never";
  const s = Math.max(0, Date.now() / 1000 - ts);
  return s < 90 ? `${s.toFixed(0)} s ago` : s < 5400 ? `${(s / 60).toFixed(0)} min ago` : `${(s / 3600).toFixed(1)} h ago`;
}

function key(r) {
  return `${r.ts}|${r.frame_id}|${r.verdict}`;
}

function imageUrl(name) {
  return `/products/${encodeURIComponent(state.product)}/logs/${encodeURIComponent(name)}`;
}

function reasonOf(r) {
  const d = r && typeof r.details === "object" && r.details ? r.details : {};
  for (const k of ["reason", "error", "message"]) {
    if (d[k] !== undefined && d[k] !== null && d[k] !== "") return String(d[k]).replace(/_/g, " ");
  }
  return r && r.message ? String(r.message) : "";
}

async function getJson(url) {
  const res = await fetch(url, { cache: "no-store" });
  if (!res.ok) {
    const body = await res.json().catch(() => ({}));
    throw new Error(body.detail ? String(body.detail) : `GET ${url.split("?")[0]} answered ${res.status}`);
  }
  return res.json();
}

// ---------------------------------------------------------------- badges

function badge(name, text, st, title) {
  const el = document.querySelector(`[data-badge="${name}"]`);
  el.textContent = text;
  el.dataset.state = st;
  el.title = title || "";
  el.hidden = false;
  return el;
}

function engineStats() {
  const s = state.line;
  return s && typeof s === "object" && "frames" in s ? s : null;
}

function showSystem(r) {
  const onnx = r.onnx || {};
  badge("onnx", `ONNX: ${onnx.device}`,
        onnx.device === "gpu" ? "ok" : onnx.device === "cpu" ? "info" : "muted",
        `${onnx.provider || "no session open yet"}\nONNX Runtime ${onnx.version}\nbuild: ${(onnx.build || []).join(", ")}`);

  const torch = r.torch || {};
  badge("torch", `PyTorch: ${torch.device}`,
        torch.device === "gpu" ? "ok" : torch.device === "cpu" ? "info" : torch.device === "broken" ? "bad" : "muted",
        torch.device === "broken" ? torch.error : [torch.version, torch.gpu_name].filter(Boolean).join(" · "));

  const models = r.models || {};
  badge("models", `Weights: ${models.ready}/${models.total} ready`,
        models.total > 0 && models.ready === models.total ? "ok" : models.ready > 0 ? "warn" : "muted");

  const about = r.about || {};
  const a = badge("about", `${about.product} ${about.version}`, "muted",
                  `${about.vendor} <${about.contact}>\nPython ${about.python} · ${about.platform}\n${about.executable}`);
  if (typeof about.homepage === "string" && /^https?:\/\//.test(about.homepage)) a.href = about.homepage;
  document.getElementById("title").textContent = `${about.product} · line status`;
  showHealth();
}

const CAMERA_STATES = { connected: "ok", stalled: "warn", lost: "bad", closed: "muted" };

// Why an engine in this server stopped, when it stopped on a fault (else "").
function faultOf(s) {
  for (const k of ["fault", "stop_reason", "error"]) {
    if (s && typeof s[k] === "string" && s[k]) return s[k];
  }
  return "";
}

// Engine, heartbeat, camera and sink badges: from the engine while there is one, else from the
// configuration that GET /system reports. Alarm colours only for faults: a page that shows the journal
// without a line in this server, or a line that ended its run, is not one.
function showHealth() {
  const s = engineStats();
  const sys = state.system || {};
  const running = s ? !!s.running : !!sys.running;
  const fault = faultOf(s);
  if (s) {
    badge("engine", `Engine: ${running ? "running" : fault ? "stopped on a fault" : "stopped"}`,
          running ? "ok" : fault ? "bad" : "muted",
          `${s.product} on ${s.line || "this line"} · ${s.module}${fault ? `\n${fault}` : ""}`);
  } else {
    badge("engine", running ? "Engine: running" : "Engine: none here", running ? "ok" : "muted",
          running ? "" : "no line runs in this server: the page shows the journal (tavro run --serve shows a line live)");
  }

  if (s && s.heartbeat) {
    const alive = !!s.heartbeat.alive;
    badge("heartbeat", `Heartbeat: ${alive ? "alive" : running ? "stale" : "stopped"}`,
          alive ? "ok" : running ? "bad" : "muted", `last beat ${ago(s.heartbeat.last_beat)}`);
  } else {
    badge("heartbeat", "Heartbeat: none", running ? "warn" : "muted", "no engine in this server");
  }

  // The controller's vision system (a line under control = "plc"): its state, the job and the part.
  const vision = s && s.control ? s.control.vision_system : null;
  if (vision) {
    const job = s.control.job || vision.job || {};
    const mode = vision.state === "Operational" && vision.mode ? ` · ${vision.mode}` : "";
    const part = job.part_id ? ` · part ${job.part_id}` : "";
    badge("control", `Controller: ${vision.state}${mode}${part}`,
          vision.state === "Error" ? "bad" : vision.state === "Halted" ? "warn" : "ok",
          [vision.reason, vision.recipe && `recipe ${vision.recipe}`, job.job_id && `job ${job.job_id}`]
            .filter(Boolean).join("\n"));
  } else {
    document.querySelector('[data-badge="control"]').hidden = true;
  }

  const sinkBox = document.getElementById("sink-badges");
  if (s && s.camera) {
    const cam = s.camera;
    const st = !running && cam.state === "closed" ? "muted" : CAMERA_STATES[cam.state] || "warn";
    badge("camera", `Camera: ${cam.driver} ${cam.state}`, st,
          `${cam.description || ""}\nlosses: ${cam.losses}\nlast frame ${ago(cam.last_frame_at)}`);
  } else {
    const cam = sys.camera || {};
    badge("camera", cam.configured ? `Camera: ${cam.driver}` : "Camera: not configured", cam.configured ? "info" : "muted",
          cam.configured ? "from the line file; no line runs in this server" : "no line file loaded in this server");
  }

  if (s && Array.isArray(s.sinks)) {
    document.querySelector('[data-badge="sinks"]').hidden = true;
    const badges = s.sinks.map((h, i) => {
      const name = h.name && h.name !== h.type ? `${h.type} ${h.name}` : String(h.type);
      const trouble = h.dropped > 0 || !!h.last_error;
      return element("span", {
        className: "badge",
        textContent: `${name}: ${h.connected ? "connected" : "down"}${h.queued > 0 ? ` · ${h.queued} queued` : ""}`,
        title: `delivered ${h.delivered}, queued ${h.queued}, dropped ${h.dropped}` +
               (h.last_error ? `\nlast error: ${h.last_error}` : ""),
        data: { badge: `sink-${i}`, state: !h.connected ? (running ? "bad" : "muted") : trouble ? "warn" : "ok" },
      });
    });
    sinkBox.replaceChildren(...badges);
  } else {
    sinkBox.replaceChildren();
    const sinks = (sys.sinks || []).map((t) => (t === null || t === undefined ? "?" : String(t)));
    badge("sinks", `Sinks: ${sinks.length ? sinks.join(", ") : "none"}`, sinks.length ? "info" : "muted");
  }

  const banner = document.getElementById("engine-banner");
  const of = state.product ? ` of ${state.product}` : "";
  if (s && !running && fault) {
    banner.hidden = false;
    banner.dataset.state = "bad";
    banner.textContent = `Engine stopped on a fault: ${fault}. No new results are inspected. Showing the journal${of}.`;
  } else if (s && !running) {
    banner.hidden = false;
    banner.dataset.state = "info";
    banner.textContent = `The line has stopped: its run ended. Showing the journal${of}.`;
  } else if (!s && !running) {
    banner.hidden = false;
    banner.dataset.state = "info";
    banner.textContent = `Viewing history: no line runs in this server. Showing the journal${of}.`;
  } else if (s && state.product && s.product !== state.product) {
    banner.hidden = false;
    banner.dataset.state = "warn";
    banner.textContent = `The line inspects ${s.product}; this page shows the journal${of}.`;
  } else {
    banner.hidden = true;
  }
}

async function refreshSystem() {
  const err = document.getElementById("status-error");
  try {
    state.system = await getJson("/system");
    showSystem(state.system);
    err.hidden = true;
  } catch (e) {
    err.textContent = `Status unavailable: ${e.message}`;
    err.hidden = false;
  }
}

// ---------------------------------------------------------------- counters

function setStat(name, text) {
  const el = document.querySelector(`[data-stat="${name}"]`);
  if (el) el.textContent = text;
}

function yieldText(ok, inspected) {
  return inspected > 0 ? `${(100 * ok / inspected).toFixed(1)} %` : "–";
}

function fillCounts(prefix, c) {
  const inspected = (c.ok || 0) + (c.ng || 0) + (c.error || 0);
  setStat(`${prefix}.inspected`, String(inspected));
  setStat(`${prefix}.ok`, String(c.ok || 0));
  setStat(`${prefix}.ng`, String((c.ng || 0) + (c.error || 0)));
  setStat(`${prefix}.yield`, yieldText(c.ok || 0, inspected));
  setStat(`${prefix}.dropped`, c.dropped === undefined ? "–" : String(c.dropped));
}

function countRecords(records) {
  const c = { ok: 0, ng: 0, error: 0 };
  for (const r of records) {
    if (r.verdict === "OK") c.ok++; else if (r.verdict === "NG") c.ng++; else if (r.verdict === "ERROR") c.error++;
  }
  return c;
}

function showCounters() {
  const s = engineStats();
  if (s && s.product === state.product) {
    const since = s.started_at ? ` (${new Date(s.started_at * 1000).toLocaleTimeString()})` : "";
    document.getElementById("total-title").textContent = `${s.running ? "This run, since start" : "Last run, stopped"}${since}`;
    document.getElementById("hour-title").textContent = "Last hour";
    fillCounts("total", s);
    fillCounts("hour", s.last_hour || {});
    setStat("total.fps", fmt(s.fps, 1));
    const lat = s.latency_ms || {};
    setStat("total.latency", `${fmt(lat.p50, 0) || "–"} / ${fmt(lat.p99, 0) || "–"}`);
    return;
  }
  // No engine on this product: the same figures over the journal's newest results.
  const n = state.records.length;
  document.getElementById("total-title").textContent = `Journal: newest ${n} result${n === 1 ? "" : "s"}`;
  fillCounts("total", countRecords(state.records));
  setStat("total.fps", "–");
  setStat("total.latency", "–");
  const since = Date.now() / 1000 - 3600;
  const hour = state.records.filter((r) => typeof r.ts === "number" && r.ts >= since);
  const partial = n >= KEEP && hour.length === n;
  document.getElementById("hour-title").textContent = `Last hour (journal${partial ? ", at least" : ""})`;
  fillCounts("hour", countRecords(hour));
}

async function refreshLine() {
  try {
    state.line = await getJson("/line");
  } catch (e) {
    state.line = null;
  }
  const s = engineStats();
  const liveNow = !!(s && s.running && s.product === state.product);
  if (s && s.running && !state.chosen && s.product && s.product !== state.product) {
    await refreshProducts();
    selectProduct(s.product, false);
    return;
  }
  if (liveNow !== state.liveForProduct) {
    state.liveForProduct = liveNow;
    if (liveNow) loadJournal();  // catch up on what ran before the stream had it
    refreshProducts();
  }
  document.getElementById("live").hidden = !(liveNow && state.streamOpen);
  showHealth();
  showCounters();
}

// ---------------------------------------------------------------- products

async function refreshProducts() {
  const select = document.getElementById("product");
  let list = [];
  try {
    list = await getJson("/products");
  } catch (e) {
    list = [];
  }
  const ids = list.map((p) => p.id);
  if (state.product && !ids.includes(state.product)) ids.unshift(state.product);
  const current = state.product;
  const options = ids.map((id) => {
    const p = list.find((x) => x.id === id);
    return element("option", { value: id, textContent: p && p.running ? `${id} (running)` : p ? id : `${id} (unknown)` });
  });
  select.replaceChildren(...(options.length ? options : [element("option", { value: "", textContent: "no products yet" })]));
  select.value = current;
  return list;
}

function defaultProduct(list) {
  const running = list.find((p) => p.running);
  if (running) return running.id;
  const recent = list.filter((p) => typeof p.last_result_at === "number")
    .sort((a, b) => b.last_result_at - a.last_result_at)[0];
  return recent ? recent.id : list.length ? list[0].id : "";
}

function selectProduct(id, chosen) {
  state.product = id;
  state.chosen = state.chosen || chosen;
  const url = new URL(window.location.href);
  if (chosen) {
    if (id) url.searchParams.set("product", id); else url.searchParams.delete("product");
    window.history.replaceState(null, "", url);
  }
  document.getElementById("product").value = id;
  state.records = [];
  state.seen = new Set();
  const s = engineStats();
  state.liveForProduct = !!(s && s.running && s.product === id);
  state.tiles = new Map();
  state.summary = null;
  showIdentity(null);
  loadJournal();
  refreshSummary();
  showHealth();
}

// ---------------------------------------------------------------- results

async function loadJournal() {
  const product = state.product;
  const note = document.getElementById("results-note");
  if (!product) {
    note.textContent = "Pick a product to see its results.";
    setRecords([]);
    return;
  }
  try {
    const records = await getJson(`/products/${encodeURIComponent(product)}/logs?limit=${KEEP}`);
    if (product !== state.product) return;
    // Keep live results the journal read did not see yet; the journal wins for the rest.
    const fromJournal = records.filter((r) => r && typeof r === "object" && !Array.isArray(r));
    const keys = new Set(fromJournal.map(key));
    const newest = fromJournal.length ? fromJournal[0].ts : -Infinity;
    const extra = state.records.filter((r) => !keys.has(key(r)) && typeof r.ts === "number" && r.ts >= newest);
    setRecords(extra.concat(fromJournal));
    note.textContent = `${state.records.length} newest`;
  } catch (e) {
    if (product !== state.product) return;
    setRecords([]);
    note.textContent = `No results: ${e.message}`;
  }
}

function setRecords(records) {
  state.records = records.slice(0, KEEP);
  state.seen = new Set(state.records.map(key));
  renderTable(false);
  renderGallery();
  scheduleCharts();
  showCounters();
  showEmpty();
}

// With nothing to show, a hint on what to run instead of empty charts.
function showEmpty() {
  const hint = document.getElementById("empty-hint");
  const none = state.records.length === 0;
  hint.hidden = !none;
  for (const id of ["charts", "glance", "counters", "gallery-panel", "results-panel"]) {
    document.getElementById(id).hidden = none && !(id === "counters" && engineStats());
  }
  if (!none) return;
  const products = document.querySelectorAll("#product option[value]:not([value=''])").length;
  document.getElementById("empty-title").textContent = !state.product
    ? "No products in this data folder yet" : `No results of ${state.product} yet`;
  document.getElementById("empty-text").textContent = !state.product
    ? (products ? "Pick a product above." : "This server shows the data folder it was started on; nothing has been taught or inspected there. To see results here:")
    : "Nothing of this product has been journaled in this data folder. To see results here:";
}

function addLive(r) {
  if (r.product !== state.product) return;
  const k = key(r);
  if (state.seen.has(k)) return;
  state.seen.add(k);
  state.records.unshift(r);
  if (state.records.length > KEEP) {
    const gone = state.records.pop();
    state.seen.delete(key(gone));
  }
  prependRow(r);
  if ((r.verdict === "NG" || r.verdict === "ERROR") && r.image) {
    renderGallery();
    scheduleSummary();
  }
  showIdentity(r.details);
  scheduleCharts();
  if (!engineStats()) showCounters();
  if (state.records.length === 1) showEmpty();
  document.getElementById("results-note").textContent = `${state.records.length} newest`;
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (cls) td.className = cls;
  return td;
}

function thumb(row, name, label) {
  const td = row.insertCell();
  if (typeof name !== "string" || !name) return;
  td.appendChild(picture(tileUrl(name), label, "thumb"));
}

function makeRow(r) {
  const row = element("tr", { data: { verdict: String(r.verdict) } });
  cell(row, timeText(r.ts));
  cell(row, r.frame_id);
  cell(row, r.verdict, "verdict");
  cell(row, num(r.score), "num");
  cell(row, num(r.threshold), "num");
  cell(row, r.module);
  cell(row, r.elapsed_ms, "num");
  thumb(row, r.image, "image");
  thumb(row, r.heatmap, "heat-map");
  row.addEventListener("click", () => openDetail(r));
  return row;
}

function renderTable() {
  const body = document.querySelector("#results tbody");
  body.replaceChildren(...state.records.filter((r) => r && typeof r === "object").slice(0, TABLE_ROWS).map(makeRow));
}

function prependRow(r) {
  const body = document.querySelector("#results tbody");
  const row = makeRow(r);
  row.classList.add("fresh");
  body.insertBefore(row, body.firstChild);
  while (body.rows.length > TABLE_ROWS) body.deleteRow(-1);
}

function makeTile(r) {
  const ratio = ratioOf(r);
  const b = element("button", { type: "button", className: "tile", data: { verdict: String(r.verdict) } },
    picture(tileUrl(r.image, r.heatmap), `${r.verdict} frame ${r.frame_id}`, "tile-img"),
    element("span", { className: "cap" },
      element("b", { textContent: `${r.verdict} ${ratio !== null ? `${ratio < 100 ? ratio.toFixed(2) : Math.round(ratio).toLocaleString("en-US")}×` : num(r.score)}` }),
      element("span", { textContent: typeof r.ts === "number" ? new Date(r.ts * 1000).toLocaleTimeString() : "" })));
  b.title = `score ${num(r.score)} against threshold ${num(r.threshold)}${reasonOf(r) ? ` · ${reasonOf(r)}` : ""}`;
  b.addEventListener("click", () => openDetail(r));
  return b;
}

// The newest NG and ERROR results with a picture. Tiles already on screen are kept (their pictures are
// not loaded again); new ones are made and put in their place.
function renderGallery() {
  const box = document.getElementById("gallery");
  const bad = state.records.filter((r) => (r.verdict === "NG" || r.verdict === "ERROR") && typeof r.image === "string" && r.image);
  const shown = bad.slice(0, GALLERY_TILES);
  const keys = shown.map(key);
  const tiles = new Map();
  for (const [i, r] of shown.entries()) tiles.set(keys[i], state.tiles.get(keys[i]) || makeTile(r));
  state.tiles = tiles;
  const wanted = [...tiles.values()];
  if (!wanted.length) {
    box.replaceChildren(element("p", { className: "empty", textContent: "No NG result with a stored image among the results shown." }));
  } else {
    for (const child of [...box.children]) if (!wanted.includes(child)) child.remove();
    wanted.forEach((tile, i) => {
      if (box.children[i] !== tile) box.insertBefore(tile, box.children[i] || null);
    });
  }
  const n = state.records.length;
  document.getElementById("gallery-note").textContent = bad.length
    ? `the ${shown.length} newest of the ${bad.length} NG results with a picture among the ${n} newest results of ${state.product} · box: the heat-map's hottest region`
    : "";
}

// ---------------------------------------------------------------- detail

// A detail value as text: numbers as their size needs, mappings as "key value" pairs.
function factText(v) {
  if (typeof v === "number") return num(v);
  if (v && typeof v === "object") {
    if (Array.isArray(v)) return v.map(factText).join(", ");
    return Object.entries(v).map(([k, x]) => `${k.replace(/_/g, " ")} ${factText(x)}`).join(" · ");
  }
  return v;
}

const signed = (x, d) => (x >= 0 ? "+" : "−") + Math.abs(x).toFixed(d);

// The controller's job: its identity, recipe and times as clock times.
function jobText(j) {
  if (!j || typeof j !== "object" || Array.isArray(j)) return factText(j);
  return Object.entries(j).filter(([, v]) => v !== null && v !== undefined && v !== "")
    .map(([k, v]) => `${k.replace(/_id$/, "").replace(/_/g, " ")} ${(k === "started" || k === "grabbed") && typeof v === "number" ? new Date(v * 1000).toLocaleTimeString() : factText(v)}`)
    .join(" · ");
}

// Where the part sat against the taught ones: shift in pixels and rotation in degrees.
function positionText(p) {
  if (!p || typeof p !== "object" || Array.isArray(p)) return factText(p);
  const parts = [];
  if (typeof p.dx === "number" && typeof p.dy === "number") parts.push(`shift x ${signed(p.dx, 1)} px, y ${signed(p.dy, 1)} px`);
  if (typeof p.rotation === "number") parts.push(`rotation ${signed(p.rotation, 2)}°`);
  const rest = Object.fromEntries(Object.entries(p).filter(([k]) => !["dx", "dy", "rotation"].includes(k)));
  if (Object.keys(rest).length) parts.push(factText(rest));
  return parts.join(" · ");
}

function openDetail(r) {
  const dlg = document.getElementById("detail");
  $("#detail-title").textContent = `${r.verdict} · frame ${r.frame_id} · ${timeText(r.ts)}`;
  const reason = reasonOf(r);
  const reasonEl = $("#detail-reason");
  reasonEl.replaceChildren();
  const ratio = ratioOf(r);
  reasonEl.append("Reason: ", element("b", { textContent: reason || "no reason recorded" }),
    `  ·  score ${num(r.score)} against threshold ${num(r.threshold)}${ratio !== null ? ` (${ratio < 100 ? ratio.toFixed(2) : Math.round(ratio).toLocaleString("en-US")}× the threshold)` : ""}`);
  for (const [id, name] of [["detail-image", r.image], ["detail-heatmap", r.heatmap]]) {
    const img = document.getElementById(id);
    if (typeof name === "string" && name) {
      img.src = imageUrl(name);
      img.hidden = false;
      img.parentElement.querySelector("figcaption").textContent = id === "detail-image" ? "Image" : "Heat-map";
    } else {
      img.removeAttribute("src");
      img.hidden = true;
      img.parentElement.querySelector("figcaption").textContent = id === "detail-image" ? "No image stored" : "No heat-map stored";
    }
  }
  const facts = [["Product", r.product || state.product], ["Module", r.module], ["Elapsed", r.elapsed_ms !== undefined ? `${r.elapsed_ms} ms` : ""]];
  if (r.latency_ms !== undefined) facts.push(["Grab to journal", `${r.latency_ms} ms`]);
  const details = r.details && typeof r.details === "object" ? r.details : {};
  for (const [k, v] of Object.entries(details)) {
    facts.push([k.replace(/_/g, " "), k === "position" ? positionText(v) : k === "job" ? jobText(v) : factText(v)]);
  }
  const body = document.querySelector("#detail-facts tbody");
  body.replaceChildren(...facts.map(([k, v]) => element("tr", {},
    element("th", { textContent: k }),
    element("td", { textContent: v === null || v === undefined ? "" : String(v) }))));
  if (!dlg.open) dlg.showModal();
}

// ---------------------------------------------------------------- charts

let scoreChart = null;
let histChart = null;
let chartTimer = null;

// The threshold on the histogram: a dashed line at its place, labelled with its value.
const thresholdMarker = {
  id: "thresholdMarker",
  afterDatasetsDraw(chart) {
    const opts = chart.config.options.plugins.thresholdMarker;
    const at = opts.at;
    const x = chart.scales.x;
    if (typeof at !== "number" || !x) return;
    const px = x.getPixelForValue(at);
    if (!(px >= x.left && px <= x.right)) return;
    const { ctx, chartArea } = chart;
    ctx.save();
    ctx.strokeStyle = COLOURS.threshold;
    ctx.lineWidth = 2;
    ctx.setLineDash([6, 4]);
    ctx.beginPath();
    ctx.moveTo(px, chartArea.top);
    ctx.lineTo(px, chartArea.bottom);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.font = "bold 12px system-ui, sans-serif";
    const text = opts.label || "threshold";
    const w = ctx.measureText(text).width + 8;
    const left = px > chartArea.right - w - 6 ? px - w - 4 : px + 4;
    ctx.fillStyle = "#ffffffe6";
    ctx.fillRect(left, chartArea.top + 2, w, 16);
    ctx.fillStyle = COLOURS.threshold;
    ctx.textAlign = "left";
    ctx.fillText(text, left + 4, chartArea.top + 14);
    ctx.restore();
  },
};

// Where one run of the line ends and the next begins: a grey line and the word "run" on the chart.
const runMarkers = {
  id: "runMarkers",
  beforeDatasetsDraw(chart) {
    const starts = chart.$runStarts || [];
    const x = chart.scales.x;
    if (!starts.length || !x) return;
    const { ctx, chartArea } = chart;
    ctx.save();
    for (const t of starts) {
      const px = x.getPixelForValue(t);
      if (!(px >= x.left && px <= x.right)) continue;
      ctx.strokeStyle = "#7a7f87";
      ctx.lineWidth = 1.5;
      ctx.setLineDash([2, 3]);
      ctx.beginPath();
      ctx.moveTo(px, chartArea.top);
      ctx.lineTo(px, chartArea.bottom);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = "#5f6368";
      ctx.font = "11px system-ui, sans-serif";
      const right = px > chartArea.right - 50;
      ctx.textAlign = right ? "right" : "left";
      ctx.fillText("new run", right ? px - 3 : px + 3, chartArea.bottom - 4);
    }
    ctx.restore();
  },
};

// Ticks of the time axis on whole minutes, hours... of local time.
function timeTicks(scale) {
  const step = scale.chart.$timeStep;
  if (!step || !Number.isFinite(scale.min) || !Number.isFinite(scale.max)) return;
  const offset = new Date(scale.min * 1000).getTimezoneOffset() * 60;
  const ticks = [];
  for (let t = Math.ceil((scale.min - offset) / step) * step + offset; t <= scale.max && ticks.length < 50; t += step) {
    ticks.push({ value: t });
  }
  scale.ticks = ticks;
}

const ratioTick = (v) => `${Number.isInteger(v) ? v : v.toFixed(1)}×`;

function makeCharts() {
  if (typeof Chart === "undefined") return;
  Chart.defaults.font.family = "system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";
  Chart.defaults.color = "#3c4043";
  const timeTick = (v) => new Date(v * 1000).toLocaleTimeString();
  // Points of earlier runs are drawn paler than those of the newest run.
  const paler = (colour) => (c) => (c.raw && c.raw.earlier ? colour + "59" : colour);
  scoreChart = new Chart(document.getElementById("score-chart"), {
    type: "scatter",
    data: { datasets: [
      { label: "OK", data: [], backgroundColor: paler(COLOURS.OK), borderColor: paler(COLOURS.OK), pointRadius: 2.5 },
      { label: "NG", data: [], backgroundColor: paler(COLOURS.NG), borderColor: paler(COLOURS.NG), pointRadius: 3.5 },
      { label: "ERROR", data: [], backgroundColor: paler(COLOURS.ERROR), borderColor: paler(COLOURS.ERROR), pointRadius: 3.5, pointStyle: "triangle" },
      { label: "Threshold", data: [], type: "line", showLine: true, borderColor: COLOURS.threshold,
        borderDash: [6, 4], borderWidth: 2, pointRadius: 0, fill: false },
      { label: "above the scale", data: [], backgroundColor: paler(COLOURS.NG), borderColor: paler(COLOURS.NG), pointRadius: 5, pointStyle: "triangle",
        clip: 8 },
    ] },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
      scales: {
        x: { type: "linear", ticks: { callback: timeTick, maxRotation: 0 }, grid: { color: "#eceef1" },
             afterBuildTicks: timeTicks },
        y: { min: 0, title: { display: true, text: "score ÷ threshold" }, ticks: { callback: ratioTick }, grid: { color: "#eceef1" } },
      },
      plugins: {
        // Only what the chart shows: no ERROR or "above the scale" entry without such points.
        legend: { position: "bottom", labels: { boxWidth: 12, filter: (item, data) => item.datasetIndex === 3 || data.datasets[item.datasetIndex].data.length > 0 } },
        tooltip: { callbacks: { label: (c) => (c.raw && c.raw.r
          ? `${c.raw.r.verdict} score ${num(c.raw.r.score)} (threshold ${num(c.raw.r.threshold)}) at ${timeTick(c.parsed.x)}`
          : `${c.dataset.label} ${num(c.raw && c.raw.value !== undefined ? c.raw.value : c.parsed.y)}`) } },
      },
    },
    plugins: [runMarkers],
  });
  histChart = new Chart(document.getElementById("histogram"), {
    type: "bar",
    data: { datasets: [
      { label: "OK", data: [], backgroundColor: COLOURS.OK + "cc" },
      { label: "NG", data: [], backgroundColor: COLOURS.NG + "cc" },
    ] },
    options: {
      animation: false, maintainAspectRatio: false,
      datasets: { bar: { barPercentage: 1, categoryPercentage: 1, grouped: false } },
      scales: {
        x: { type: "linear", offset: false, stacked: true, min: 0, title: { display: true, text: "score ÷ threshold" },
             ticks: { callback: ratioTick }, grid: { color: "#eceef1" } },
        y: { stacked: true, beginAtZero: true, title: { display: true, text: "results" }, ticks: { precision: 0 }, grid: { color: "#eceef1" } },
      },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } }, thresholdMarker: { value: null, at: null, label: "" },
                 tooltip: { callbacks: { title: (items) => items.length ? items[0].raw.range : "" } } },
    },
    plugins: [thresholdMarker],
  });
}

function scheduleCharts() {
  if (chartTimer !== null) return;
  chartTimer = setTimeout(() => { chartTimer = null; drawCharts(); }, 150);
}

// The times where a run starts within ``recent`` (oldest first): the engine's start, and any pause in
// the results much longer than their usual spacing.
function runStarts(recent) {
  const ts = recent.map((r) => r.ts);
  const steps = [];
  for (let i = 1; i < ts.length; i++) steps.push(ts[i] - ts[i - 1]);
  const sorted = steps.slice().sort((a, b) => a - b);
  const usual = sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
  const gap = Math.max(RUN_GAP_S, usual * RUN_GAP_FACTOR);
  const starts = [];
  for (let i = 1; i < ts.length; i++) if (steps[i - 1] > gap) starts.push(ts[i]);
  const s = engineStats();
  if (s && s.product === state.product && typeof s.started_at === "number" && ts.length && s.started_at > ts[0]) {
    const first = ts.find((t) => t >= s.started_at);
    if (first !== undefined && !starts.some((t) => Math.abs(t - first) < 1)) starts.push(first);
  }
  return starts.sort((a, b) => a - b);
}

function drawCharts() {
  if (!scoreChart || !histChart) return;
  const recent = state.records.slice(0, CHART_POINTS).filter((r) => typeof r.ts === "number").reverse();
  const starts = runStarts(recent);
  const lastStart = starts.length ? starts[starts.length - 1] : -Infinity;
  const scored = recent.filter((r) => ratioOf(r) !== null);
  const ratios = scored.map(ratioOf);
  // The scale: up to the highest score, at least a bit above the threshold, at most RATIO_CLIP.
  const top = Math.min(RATIO_CLIP, Math.max(1.5, ratios.length ? Math.max(...ratios) * 1.05 : 1.5));
  const points = { OK: [], NG: [], ERROR: [] };
  const above = [];
  for (const r of scored) {
    const y = ratioOf(r);
    const p = { x: r.ts, y: Math.min(y, top), r, earlier: r.ts < lastStart };
    if (y > top) above.push(p); else if (points[r.verdict]) points[r.verdict].push(p);
  }
  scoreChart.data.datasets[0].data = points.OK;
  scoreChart.data.datasets[1].data = points.NG;
  scoreChart.data.datasets[2].data = points.ERROR;
  scoreChart.data.datasets[4].data = above;
  scoreChart.data.datasets[4].label = `above ${top.toFixed(1)}× (drawn on the top edge)`;
  scoreChart.data.datasets[4].hidden = above.length === 0;
  const xs = recent.map((r) => r.ts);
  // At least a second wide, the results in the middle (a burst of results then fills the chart).
  const span = xs.length ? Math.max(xs[xs.length - 1] - xs[0], 1) : 0;
  const mid = xs.length ? (xs[0] + xs[xs.length - 1]) / 2 : 0;
  const x0 = xs.length ? mid - span * 0.52 : 0;
  const x1 = xs.length ? mid + span * 0.52 : 1;
  const thresholds = scored.map((r) => r.threshold);
  const current = thresholds.length ? thresholds[thresholds.length - 1] : null;
  scoreChart.data.datasets[3].data = xs.length ? [{ x: x0, y: 1, value: current }, { x: x1, y: 1, value: current }] : [];
  scoreChart.data.datasets[3].label = current !== null ? `Threshold ${num(current)}` : "Threshold";
  scoreChart.options.scales.x.min = x0;
  scoreChart.options.scales.x.max = x1;
  scoreChart.options.scales.y.max = top;
  scoreChart.$timeStep = TIME_STEPS.find((step) => span / step <= 6) || 86400;
  scoreChart.$runStarts = starts;
  scoreChart.update("none");
  const thrLo = thresholds.length ? Math.min(...thresholds) : null;
  const thrHi = thresholds.length ? Math.max(...thresholds) : null;
  document.getElementById("score-note").textContent = current === null ? "no threshold in these results"
    : `score ÷ threshold (threshold ${thrLo === thrHi ? num(current) : `${num(thrLo)} to ${num(thrHi)}`}), dashed at 1×` +
      (starts.length ? " · dotted: a new run" : "");

  // Histogram of score ÷ threshold over [0, top]; higher scores count in the last bin.
  const width = top / BINS;
  const ok = new Array(BINS).fill(0);
  const ng = new Array(BINS).fill(0);
  for (const r of scored) {
    if (r.verdict !== "OK" && r.verdict !== "NG") continue;
    const i = Math.min(BINS - 1, Math.max(0, Math.floor(ratioOf(r) / width)));
    (r.verdict === "OK" ? ok : ng)[i]++;
  }
  const range = (i) => i === BINS - 1 ? `${(i * width).toFixed(2)}× and above` : `${(i * width).toFixed(2)}× to ${((i + 1) * width).toFixed(2)}×`;
  histChart.data.datasets[0].data = ok.map((y, i) => ({ x: (i + 0.5) * width, y, range: range(i) }));
  histChart.data.datasets[1].data = ng.map((y, i) => ({ x: (i + 0.5) * width, y, range: range(i) }));
  histChart.options.scales.x.min = 0;
  histChart.options.scales.x.max = top;
  histChart.options.plugins.thresholdMarker.value = current;
  histChart.options.plugins.thresholdMarker.at = current === null ? null : 1;
  histChart.options.plugins.thresholdMarker.label = current === null ? "" : `threshold ${num(current)}`;
  histChart.update("none");
  const over = scored.filter((r) => ratioOf(r) > top).length;
  document.getElementById("hist-note").textContent = `OK and NG of the ${scored.length} newest` +
    (over ? `; ${over} above ${top.toFixed(1)}× counted in the last bar` : "");
}

// ---------------------------------------------------------------- at a glance

function shiftSetting() {
  const asked = new URLSearchParams(window.location.search).get("shifts");
  let saved = null;
  try { saved = window.localStorage.getItem("tavro.shifts"); } catch (e) { saved = null; }
  return asked || saved || DEFAULT_SHIFTS;
}

let summaryTimer = null;

function scheduleSummary() {
  if (summaryTimer !== null) return;
  summaryTimer = setTimeout(() => { summaryTimer = null; refreshSummary(); }, 5000);
}

async function refreshSummary() {
  const product = state.product;
  if (!product) { state.summary = null; showSummary(); return; }
  try {
    const answer = await getJson(`/products/${encodeURIComponent(product)}/summary?shifts=${encodeURIComponent(shiftSetting())}`);
    if (product !== state.product) return;
    state.summary = answer;
    document.getElementById("shift-input").setCustomValidity("");
  } catch (e) {
    if (product !== state.product) return;
    state.summary = null;
    document.getElementById("shift-note").textContent = e.message;
  }
  showSummary();
}

const clock = (t) => new Date(t * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

function showSummary() {
  const sum = state.summary;
  const body = document.querySelector("#shifts tbody");
  if (!sum) { body.replaceChildren(); showIdentity(null); return; }
  const now = Date.now() / 1000;
  body.replaceChildren(...sum.shifts.map((sh, i) => {
    const day = new Date(sh.start * 1000).toDateString() === new Date().toDateString() ? "" : " (yesterday)";
    const label = `${clock(sh.start)}–${clock(sh.end)}${day}${sh.start <= now && now < sh.end ? " · now" : ""}`;
    const partial = sh.complete ? "" : "≥ ";
    const row = element("tr", { data: { shift: String(i) } },
      element("th", { textContent: label }),
      element("td", { className: "num", textContent: `${partial}${sh.inspected}` }),
      element("td", { className: "num ok", textContent: `${partial}${sh.ok}` }),
      element("td", { className: "num ng", textContent: `${partial}${sh.ng + sh.error}` }),
      element("td", { className: "num", textContent: sh.yield === null ? "–" : `${(100 * sh.yield).toFixed(1)} %` }));
    if (!sh.complete) row.title = "counted over the journal's newest results only: the shift began before them";
    return row;
  }));
  document.getElementById("shift-note").textContent = "from the journal; NG includes ERROR";

  const pareto = document.getElementById("pareto");
  const reasons = sum.pareto.reasons;
  const total = reasons.reduce((a, x) => a + x.count, 0) + sum.pareto.other;
  document.getElementById("pareto-note").textContent = total ? `${total} NG since ${clock(sum.pareto.since)}` : "";
  if (!reasons.length) {
    pareto.replaceChildren(element("p", { className: "empty", textContent: `No NG since ${clock(sum.pareto.since)}.` }));
  } else {
    let running = 0;
    const most = reasons[0].count;
    pareto.replaceChildren(...reasons.map((x) => {
      running += x.count;
      const bar = element("span", { className: "bar" });
      bar.style.width = `${(100 * x.count / most).toFixed(1)}%`;
      return element("div", { className: "pareto-row", title: `${x.count} of ${total}, ${(100 * running / total).toFixed(0)} % together with the ones above` },
        element("span", { className: "reason-name", textContent: x.reason.replace(/_/g, " ") }),
        element("span", { className: "bar-box" }, bar),
        element("span", { className: "count", textContent: `${x.count} · ${(100 * x.count / total).toFixed(0)} %` }));
    }));
  }

  const last = sum.last_ng;
  const box = document.getElementById("last-ng");
  document.getElementById("last-ng-when").textContent = last && typeof last.ts === "number" ? `${timeText(last.ts)} · ${ago(last.ts)}` : "";
  if (!last) {
    box.replaceChildren(element("p", { className: "empty", textContent: "No NG among the journal's newest results." }));
  } else {
    const parts = [element("p", { className: "last-reason", textContent: String(last.reason).replace(/_/g, " ") }),
      element("p", { className: "last-facts", textContent: `${last.verdict} · frame ${last.frame_id} · score ${num(last.score)} against ${num(last.threshold)}` })];
    const ident = identityText(last.details);
    if (ident) parts.push(element("p", { className: "last-facts", textContent: ident }));
    const open = element("button", { type: "button", className: "last-open" }, ...parts);
    if (typeof last.image === "string" && last.image) {
      open.prepend(picture(tileUrl(last.image, last.heatmap), `last NG, frame ${last.frame_id}`, "last-img"));
    }
    open.addEventListener("click", () => openDetail(last));
    box.replaceChildren(open);
  }
  showIdentity(sum.identity);
}

function identityText(d) {
  if (!d || typeof d !== "object") return "";
  const job = d.job && typeof d.job === "object" ? d.job : {};
  const shown = (v) => v !== undefined && v !== null && v !== "" && typeof v !== "object";
  return IDENTITY_KEYS.map(([k, jk, label]) => [label, shown(d[k]) ? d[k] : job[jk]])
    .filter(([, v]) => shown(v)).map(([label, v]) => `${label} ${v}`).join(" · ");
}

// The job and part the controller named for the newest result, when it names them.
function showIdentity(d) {
  const el = document.getElementById("identity");
  const text = identityText(d);
  if (text) {
    el.textContent = text;
    el.hidden = false;
  } else if (d === null) {
    el.hidden = true;
  }
}

document.getElementById("shift-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const input = document.getElementById("shift-input");
  const text = input.value.trim() || DEFAULT_SHIFTS;
  try { window.localStorage.setItem("tavro.shifts", text); } catch (e) { /* kept for this page only */ }
  const url = new URL(window.location.href);
  url.searchParams.set("shifts", text);
  window.history.replaceState(null, "", url);
  refreshSummary();
});

// ---------------------------------------------------------------- live stream

function openStream() {
  if (typeof EventSource === "undefined") return;
  const es = new EventSource("/line/events");
  es.addEventListener("open", () => {
    state.streamOpen = true;
    refreshLine();
  });
  es.addEventListener("error", () => {
    state.streamOpen = false;
    document.getElementById("live").hidden = true;
  });
  es.addEventListener("result", (ev) => {
    let r;
    try { r = JSON.parse(ev.data); } catch (e) { return; }
    if (r && typeof r === "object") addLive(r);
  });
  // The stream (re)opened, the engine came or went, or this page fell behind: the journal has
  // everything, including what was journaled while the stream was down.
  es.addEventListener("engine", () => { refreshLine(); refreshProducts(); loadJournal(); });
  es.addEventListener("gap", () => { loadJournal(); });
}

// ---------------------------------------------------------------- start

document.getElementById("product").addEventListener("change", (ev) => selectProduct(ev.target.value, true));
document.getElementById("detail-close").addEventListener("click", () => document.getElementById("detail").close());
document.getElementById("detail").addEventListener("click", (ev) => {
  if (ev.target === ev.currentTarget) ev.currentTarget.close();  // a click on the backdrop
});

async function start() {
  makeCharts();
  document.getElementById("shift-input").value = shiftSetting();
  const asked = new URLSearchParams(window.location.search).get("product") || "";
  state.product = asked;
  state.chosen = !!asked;
  await Promise.all([refreshSystem(), refreshLine()]);
  const list = await refreshProducts();
  selectProduct(asked || defaultProduct(list), false);
  openStream();
  setInterval(refreshSystem, SYSTEM_MS);
  setInterval(refreshLine, LINE_MS);
  setInterval(refreshProducts, PRODUCTS_MS);
  setInterval(() => { if (!state.liveForProduct) loadJournal(); }, JOURNAL_MS);
  setInterval(refreshSummary, SUMMARY_MS);
}

start();
