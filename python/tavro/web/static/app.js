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

// Engine, heartbeat, camera and sink badges: from the engine while there is one, else from the
// configuration that GET /system reports.
function showHealth() {
  const s = engineStats();
  const sys = state.system || {};
  const running = s ? !!s.running : !!sys.running;
  badge("engine", `Engine: ${running ? "running" : "stopped"}`, running ? "ok" : "bad",
        s ? `${s.product} on ${s.line || "this line"} · ${s.module}` : "");

  if (s && s.heartbeat) {
    const alive = !!s.heartbeat.alive;
    badge("heartbeat", `Heartbeat: ${alive ? "alive" : "stale"}`, alive ? "ok" : "bad",
          `last beat ${ago(s.heartbeat.last_beat)}`);
  } else {
    badge("heartbeat", "Heartbeat: none", running ? "warn" : "muted", "no engine in this server");
  }

  const sinkBox = document.getElementById("sink-badges");
  if (s && s.camera) {
    const cam = s.camera;
    badge("camera", `Camera: ${cam.driver} ${cam.state}`, CAMERA_STATES[cam.state] || "warn",
          `${cam.description || ""}\nlosses: ${cam.losses}\nlast frame ${ago(cam.last_frame_at)}`);
  } else {
    const cam = sys.camera || {};
    badge("camera", `Camera: ${cam.driver}${cam.configured ? "" : " (not configured)"}`, cam.configured ? "info" : "warn");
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
        data: { badge: `sink-${i}`, state: !h.connected ? "bad" : trouble ? "warn" : "ok" },
      });
    });
    sinkBox.replaceChildren(...badges);
  } else {
    sinkBox.replaceChildren();
    const sinks = (sys.sinks || []).map((t) => (t === null || t === undefined ? "?" : String(t)));
    badge("sinks", `Sinks: ${sinks.length ? sinks.join(", ") : "none"}`, sinks.length ? "info" : "muted");
  }

  const banner = document.getElementById("engine-banner");
  if (!running) {
    banner.hidden = false;
    banner.dataset.state = "bad";
    banner.textContent = s && s.fault
      ? `Line stopped by itself: ${s.fault}. No new results are inspected; fix the cause and start the line again.`
      : s
      ? `Engine stopped: no new results are inspected. Showing the journal of ${state.product || "the product"}.`
      : `Engine stopped: no line runs in this server. Showing the journal${state.product ? ` of ${state.product}` : ""}.`;
  } else if (s && state.product && s.product !== state.product) {
    banner.hidden = false;
    banner.dataset.state = "warn";
    banner.textContent = `The line inspects ${s.product}; this page shows the journal of ${state.product}.`;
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
    document.getElementById("total-title").textContent = `${s.running ? "Since start" : "Last run, stopped"}${since}`;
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
  loadJournal();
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
  if ((r.verdict === "NG" || r.verdict === "ERROR") && r.image) renderGallery();
  scheduleCharts();
  if (!engineStats()) showCounters();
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
  td.appendChild(element("img", { className: "thumb", src: imageUrl(name), alt: label, loading: "lazy" }));
}

function makeRow(r) {
  const row = element("tr", { data: { verdict: String(r.verdict) } });
  cell(row, timeText(r.ts));
  cell(row, r.frame_id);
  cell(row, r.verdict, "verdict");
  cell(row, fmt(r.score, 4), "num");
  cell(row, fmt(r.threshold, 4), "num");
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

function renderGallery() {
  const box = document.getElementById("gallery");
  const bad = state.records.filter((r) => (r.verdict === "NG" || r.verdict === "ERROR") && typeof r.image === "string" && r.image);
  const tiles = bad.slice(0, GALLERY_TILES).map((r) => {
    const b = element("button", { type: "button", className: "tile", data: { verdict: String(r.verdict) } },
      element("img", { src: imageUrl(r.image), alt: `${r.verdict} frame ${r.frame_id}`, loading: "lazy" }),
      element("span", { className: "cap" },
        element("b", { textContent: `${r.verdict} ${fmt(r.score, 3)}` }),
        element("span", { textContent: typeof r.ts === "number" ? new Date(r.ts * 1000).toLocaleTimeString() : "" })));
    b.addEventListener("click", () => openDetail(r));
    return b;
  });
  if (!tiles.length) {
    tiles.push(element("p", { className: "empty", textContent: "No NG result with a stored image among the recent results." }));
  }
  box.replaceChildren(...tiles);
  document.getElementById("gallery-note").textContent = bad.length ? `${Math.min(bad.length, GALLERY_TILES)} newest of ${bad.length}` : "";
}

// ---------------------------------------------------------------- detail

function openDetail(r) {
  const dlg = document.getElementById("detail");
  $("#detail-title").textContent = `${r.verdict} · frame ${r.frame_id} · ${timeText(r.ts)}`;
  const reason = reasonOf(r);
  const reasonEl = $("#detail-reason");
  reasonEl.replaceChildren();
  reasonEl.append("Reason: ", element("b", { textContent: reason || "no reason recorded" }), `  ·  score ${fmt(r.score, 4)} against threshold ${fmt(r.threshold, 4)}`);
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
  for (const [k, v] of Object.entries(details)) facts.push([k.replace(/_/g, " "), typeof v === "object" ? JSON.stringify(v) : v]);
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

const thresholdMarker = {
  id: "thresholdMarker",
  afterDatasetsDraw(chart) {
    const thr = chart.config.options.plugins.thresholdMarker.value;
    const x = chart.scales.x;
    if (typeof thr !== "number" || !x) return;
    const px = x.getPixelForValue(thr);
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
    ctx.fillStyle = COLOURS.threshold;
    ctx.font = "12px system-ui, sans-serif";
    ctx.textAlign = px > chartArea.right - 90 ? "right" : "left";
    ctx.fillText(`threshold ${thr.toFixed(3)}`, px + (ctx.textAlign === "left" ? 5 : -5), chartArea.top + 12);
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

function makeCharts() {
  if (typeof Chart === "undefined") return;
  Chart.defaults.font.family = "system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";
  Chart.defaults.color = "#3c4043";
  const timeTick = (v) => new Date(v * 1000).toLocaleTimeString();
  scoreChart = new Chart(document.getElementById("score-chart"), {
    type: "scatter",
    data: { datasets: [
      { label: "OK", data: [], backgroundColor: COLOURS.OK, pointRadius: 2.5 },
      { label: "NG", data: [], backgroundColor: COLOURS.NG, pointRadius: 3.5 },
      { label: "ERROR", data: [], backgroundColor: COLOURS.ERROR, pointRadius: 3.5, pointStyle: "triangle" },
      { label: "Threshold", data: [], type: "line", showLine: true, stepped: true, borderColor: COLOURS.threshold,
        borderDash: [6, 4], borderWidth: 2, pointRadius: 0, fill: false },
    ] },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
      scales: {
        x: { type: "linear", ticks: { callback: timeTick, maxRotation: 0 }, grid: { color: "#eceef1" },
             afterBuildTicks: timeTicks },
        y: { title: { display: true, text: "score" }, grid: { color: "#eceef1" } },
      },
      plugins: {
        legend: { position: "bottom", labels: { boxWidth: 12 } },
        tooltip: { callbacks: { label: (c) => `${c.dataset.label} ${fmt(c.parsed.y, 4)} at ${timeTick(c.parsed.x)}` } },
      },
    },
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
        x: { type: "linear", offset: false, stacked: true, title: { display: true, text: "score" }, grid: { color: "#eceef1" } },
        y: { stacked: true, beginAtZero: true, title: { display: true, text: "results" }, ticks: { precision: 0 }, grid: { color: "#eceef1" } },
      },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } }, thresholdMarker: { value: null } },
    },
    plugins: [thresholdMarker],
  });
}

function scheduleCharts() {
  if (chartTimer !== null) return;
  chartTimer = setTimeout(() => { chartTimer = null; drawCharts(); }, 150);
}

function drawCharts() {
  if (!scoreChart || !histChart) return;
  const recent = state.records.slice(0, CHART_POINTS).filter((r) => typeof r.ts === "number").reverse();
  const points = { OK: [], NG: [], ERROR: [] };
  const thr = [];
  for (const r of recent) {
    if (typeof r.score === "number" && points[r.verdict]) points[r.verdict].push({ x: r.ts, y: r.score });
    if (typeof r.threshold === "number") thr.push({ x: r.ts, y: r.threshold });
  }
  scoreChart.data.datasets[0].data = points.OK;
  scoreChart.data.datasets[1].data = points.NG;
  scoreChart.data.datasets[2].data = points.ERROR;
  scoreChart.data.datasets[3].data = thr;
  const xs = recent.map((r) => r.ts);
  const span = xs.length ? Math.max(xs[xs.length - 1] - xs[0], 10) : 0;
  scoreChart.options.scales.x.min = xs.length ? xs[0] - span * 0.02 : undefined;
  scoreChart.options.scales.x.max = xs.length ? xs[0] + span * 1.02 : undefined;
  scoreChart.$timeStep = TIME_STEPS.find((step) => span / step <= 6) || 86400;
  scoreChart.update("none");

  const scored = recent.filter((r) => typeof r.score === "number" && (r.verdict === "OK" || r.verdict === "NG"));
  const threshold = thr.length ? thr[thr.length - 1].y : null;
  const values = scored.map((r) => r.score).concat(threshold === null ? [] : [threshold]);
  let lo = values.length ? Math.min(...values) : 0;
  let hi = values.length ? Math.max(...values) : 1;
  if (hi - lo < 1e-9) { lo -= 0.5; hi += 0.5; }
  const pad = (hi - lo) * 0.05;
  lo -= pad; hi += pad;
  const width = (hi - lo) / BINS;
  const ok = new Array(BINS).fill(0);
  const ng = new Array(BINS).fill(0);
  for (const r of scored) {
    const i = Math.min(BINS - 1, Math.max(0, Math.floor((r.score - lo) / width)));
    (r.verdict === "OK" ? ok : ng)[i]++;
  }
  const centre = (i) => lo + (i + 0.5) * width;
  histChart.data.datasets[0].data = ok.map((y, i) => ({ x: centre(i), y }));
  histChart.data.datasets[1].data = ng.map((y, i) => ({ x: centre(i), y }));
  histChart.options.scales.x.min = lo;
  histChart.options.scales.x.max = hi;
  histChart.options.plugins.thresholdMarker.value = threshold;
  histChart.update("none");
}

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
}

start();
