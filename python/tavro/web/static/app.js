// Status page: badges from GET /system every 30 s, and a product's newest results.
"use strict";

const REFRESH_MS = 30000;
const RESULT_LIMIT = 50;

function badge(name, text, state, title) {
  const el = document.querySelector(`[data-badge="${name}"]`);
  el.textContent = text;
  el.dataset.state = state;
  el.title = title || "";
  return el;
}

function showStatus(r) {
  const onnx = r.onnx || {};
  badge("onnx", `ONNX: ${onnx.device}`,
        onnx.device === "gpu" ? "ok" : onnx.device === "cpu" ? "info" : "muted",
        `${onnx.provider || "no session open yet"}\nONNX Runtime ${onnx.version}\nbuild: ${(onnx.build || []).join(", ")}`);

  const torch = r.torch || {};
  badge("torch", `PyTorch: ${torch.device}`,
        torch.device === "gpu" ? "ok" : torch.device === "cpu" ? "info" : torch.device === "broken" ? "bad" : "muted",
        torch.device === "broken" ? torch.error : [torch.version, torch.gpu_name].filter(Boolean).join(" · "));

  const cam = r.camera || {};
  badge("camera", `Camera: ${cam.driver}${cam.configured ? "" : " (not configured)"}`,
        cam.configured ? "info" : "warn");

  const sinks = (r.sinks || []).map((t) => (t === null || t === undefined ? "?" : String(t)));
  badge("sinks", `Sinks: ${sinks.length ? sinks.join(", ") : "none"}`, sinks.length ? "info" : "muted");

  const models = r.models || {};
  badge("models", `Weights: ${models.ready}/${models.total} ready`,
        models.total > 0 && models.ready === models.total ? "ok" : models.ready > 0 ? "warn" : "muted");

  badge("engine", `Engine: ${r.running ? "running" : "stopped"}`, r.running ? "ok" : "muted");

  const about = r.about || {};
  const a = badge("about", `${about.product} ${about.version}`, "muted",
                  `${about.vendor} <${about.contact}>\nPython ${about.python} · ${about.platform}\n${about.executable}`);
  if (typeof about.homepage === "string" && /^https?:\/\//.test(about.homepage)) a.href = about.homepage;
  document.getElementById("title").textContent = `${about.product} · line status`;
}

async function refreshStatus() {
  const err = document.getElementById("status-error");
  try {
    const res = await fetch("/system", { cache: "no-store" });
    if (!res.ok) throw new Error(`GET /system answered ${res.status}`);
    showStatus(await res.json());
    err.hidden = true;
  } catch (e) {
    err.textContent = `Status unavailable: ${e.message}`;
    err.hidden = false;
  }
}

function currentProduct() {
  return new URLSearchParams(window.location.search).get("product") || "";
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (cls) td.className = cls;
  return td;
}

function thumb(row, product, name, label) {
  const td = row.insertCell();
  if (typeof name !== "string" || !name) return;
  const url = `/products/${encodeURIComponent(product)}/logs/${encodeURIComponent(name)}`;
  const link = document.createElement("a");
  link.href = url;
  link.target = "_blank";
  const img = document.createElement("img");
  img.className = "thumb";
  img.src = url;
  img.alt = label;
  img.loading = "lazy";
  link.appendChild(img);
  td.appendChild(link);
}

function fmt(x, digits) {
  return typeof x === "number" ? x.toFixed(digits) : x;
}

async function refreshResults() {
  const product = currentProduct();
  const note = document.getElementById("results-note");
  const body = document.querySelector("#results tbody");
  if (!product) {
    note.textContent = "Enter a product to see its newest results.";
    body.replaceChildren();
    return;
  }
  try {
    const res = await fetch(`/products/${encodeURIComponent(product)}/logs?limit=${RESULT_LIMIT}`, { cache: "no-store" });
    if (!res.ok) {
      const detail = await res.json().catch(() => ({}));
      throw new Error(detail.detail || `answered ${res.status}`);
    }
    const records = await res.json();
    body.replaceChildren();
    for (const r of records) {
      if (!r || typeof r !== "object") continue;
      const row = body.insertRow();
      row.dataset.verdict = String(r.verdict);
      cell(row, typeof r.ts === "number" ? new Date(r.ts * 1000).toLocaleString() : r.ts);
      cell(row, r.frame_id);
      cell(row, r.verdict, "verdict");
      cell(row, fmt(r.score, 4), "num");
      cell(row, fmt(r.threshold, 4), "num");
      cell(row, r.module);
      cell(row, r.elapsed_ms, "num");
      thumb(row, product, r.image, "image");
      thumb(row, product, r.heatmap, "heat-map");
    }
    note.textContent = `${records.length} newest result(s)`;
  } catch (e) {
    body.replaceChildren();
    note.textContent = `No results: ${e.message}`;
  }
}

document.getElementById("product-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const value = document.getElementById("product").value.trim();
  const url = new URL(window.location.href);
  if (value) url.searchParams.set("product", value); else url.searchParams.delete("product");
  window.history.replaceState(null, "", url);
  refreshResults();
});

document.getElementById("product").value = currentProduct();
refreshStatus();
refreshResults();
setInterval(() => { refreshStatus(); refreshResults(); }, REFRESH_MS);
