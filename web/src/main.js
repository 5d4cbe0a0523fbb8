// The page of vornctl view: a scope (Osc family) or a strip chart (4848
// family) of what the server streams over its WebSocket. The server sends
// per screen column the minimum and maximum of each channel; the page draws
// them with uPlot as bands, shades the lost spans and shows the readings
// and the devices' status. The settings go back to the server, which finds
// the trigger and builds the columns.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import "./style.css";

const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2",
  "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#3182bd"];
const TIME_PER_DIV = [1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 0.1, 0.2, 0.5, 1];
const VOLTS_PER_DIV = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10];
const LOST_FILL = "rgba(230, 60, 60, 0.28)";
const DIVISIONS_Y = 8;

const settings = {
  mode: null, timePerDiv: 0.02, span: 10, triggerChannel: 0, triggerLevel: 0, triggerEdge: "rising",
  triggerMode: "auto", preTrigger: 0.5, run: true, pausedEnd: null,
};
const page = { layout: "stacked", channels: [], voltsPerDiv: [], offsets: [], shown: [], back: 0 };
const state = { header: null, pending: null, plots: [], built: "", drawn: 0, fpsCount: 0, fps: 0,
  latencies: [], socketOpen: false };
window.vornView = state;

const $ = (id) => document.getElementById(id);

function fmt(value, unit) {
  if (value === undefined || value === null || !isFinite(value)) return "–";
  if (value === 0) return "0 " + unit;
  const a = Math.abs(value);
  const prefixes = [[1e6, "M"], [1e3, "k"], [1, ""], [1e-3, "m"], [1e-6, "µ"]];
  for (const [scale, p] of prefixes) {
    if (a >= scale || scale === 1e-6) return (value / scale).toPrecision(4) + " " + p + unit;
  }
  return value.toPrecision(4) + " " + unit;
}

function send() {
  if (!state.socketOpen) return;
  const width = state.plots.length ? Math.max(16, Math.round(state.plots[0].bbox.width / devicePixelRatio)) : 800;
  state.width = width;
  state.socket.send(JSON.stringify({ ...settings, width }));
}

// Parses one binary message: u32 length, JSON header, padding, float32 data.
function parse(buffer) {
  const view = new DataView(buffer);
  const length = view.getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const offset = Math.ceil((4 + length) / 4) * 4;
  const values = new Float32Array(buffer, offset, (buffer.byteLength - offset) / 4);
  return { header, values };
}

function control(label, element) {
  const wrap = document.createElement("label");
  wrap.textContent = label + " ";
  wrap.appendChild(element);
  return wrap;
}

function select(id, options, value, onChange) {
  const s = document.createElement("select");
  s.id = id;
  for (const [v, text] of options) {
    const o = document.createElement("option");
    o.value = String(v);
    o.textContent = text;
    if (String(v) === String(value)) o.selected = true;
    s.appendChild(o);
  }
  s.addEventListener("change", () => onChange(s.value));
  return s;
}

function number(id, value, step, onChange) {
  const n = document.createElement("input");
  n.type = "number";
  n.id = id;
  n.value = value;
  n.step = step;
  n.addEventListener("change", () => { if (isFinite(parseFloat(n.value))) onChange(parseFloat(n.value)); });
  return n;
}

function button(id, text, onClick) {
  const b = document.createElement("button");
  b.id = id;
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

function buildControls(header) {
  const c = $("controls");
  c.replaceChildren();
  const names = header.channels.map((ch) => ch.name);
  c.appendChild(control("view", select("mode", [["scope", "scope"], ["strip", "strip chart"]], settings.mode,
    (v) => { settings.mode = v; state.built = ""; send(); })));
  if (settings.mode === "scope") {
    c.appendChild(control("time/div", select("timePerDiv", TIME_PER_DIV.map((t) => [t, fmt(t, "s")]),
      settings.timePerDiv, (v) => { settings.timePerDiv = parseFloat(v); send(); })));
    const trig = document.createElement("fieldset");
    trig.appendChild(document.createTextNode("trigger "));
    trig.appendChild(select("triggerChannel", names.map((n, i) => [i, n]), settings.triggerChannel,
      (v) => { settings.triggerChannel = parseInt(v, 10); send(); }));
    trig.appendChild(control(" level V", number("triggerLevel", settings.triggerLevel, 0.1,
      (v) => { settings.triggerLevel = v; send(); })));
    trig.appendChild(select("triggerEdge", [["rising", "rising"], ["falling", "falling"]], settings.triggerEdge,
      (v) => { settings.triggerEdge = v; send(); }));
    trig.appendChild(select("triggerMode", [["auto", "auto"], ["normal", "normal"], ["single", "single"]],
      settings.triggerMode, (v) => { settings.triggerMode = v; settings.run = true; send(); }));
    const pre = document.createElement("input");
    pre.type = "range"; pre.id = "preTrigger"; pre.min = 0; pre.max = 100; pre.value = settings.preTrigger * 100;
    pre.addEventListener("input", () => { settings.preTrigger = pre.value / 100; send(); });
    trig.appendChild(control(" pre-trigger", pre));
    c.appendChild(trig);
    c.appendChild(button("run", settings.run ? "stop" : "run", () => { settings.run = !settings.run; send(); }));
    names.forEach((n, i) => {
      const f = document.createElement("fieldset");
      f.style.borderColor = COLORS[i % COLORS.length];
      f.appendChild(document.createTextNode(n + " "));
      f.appendChild(select("voltsPerDiv" + i, VOLTS_PER_DIV.map((v) => [v, fmt(v, "V") + "/div"]), page.voltsPerDiv[i],
        (v) => { page.voltsPerDiv[i] = parseFloat(v); }));
      f.appendChild(control(" offset div", number("offset" + i, page.offsets[i], 0.5, (v) => { page.offsets[i] = v; })));
      c.appendChild(f);
    });
  } else {
    c.appendChild(control("last s", number("span", settings.span, 1, (v) => { settings.span = Math.max(0.1, v); send(); })));
    c.appendChild(control("layout", select("layout", [["stacked", "stacked"], ["overlaid", "overlaid"]], page.layout,
      (v) => { page.layout = v; state.built = ""; })));
    c.appendChild(button("pause", settings.run ? "pause" : "live", () => {
      settings.run = !settings.run;
      settings.pausedEnd = settings.run ? null : state.header.endFrame;
      page.back = 0;
      send();
    }));
    const back = document.createElement("input");
    back.type = "range"; back.id = "lookBack"; back.min = 0; back.max = 1000; back.value = page.back;
    back.disabled = settings.run;
    back.addEventListener("input", () => {
      const h = state.header;
      page.back = parseInt(back.value, 10);
      const windowFrames = settings.span * h.rate;
      const kept = Math.max(0, h.endFrame - h.beginFrame - windowFrames);
      settings.pausedEnd = Math.round(h.endFrame - (kept * page.back) / 1000);
      send();
    });
    c.appendChild(control("look back", back));
    const chosen = document.createElement("fieldset");
    chosen.appendChild(document.createTextNode("channels "));
    names.forEach((n, i) => {
      const box = document.createElement("input");
      box.type = "checkbox"; box.id = "show" + i; box.checked = page.shown[i];
      box.addEventListener("change", () => { page.shown[i] = box.checked; state.built = ""; });
      chosen.appendChild(control(n, box));
    });
    c.appendChild(chosen);
  }
}

// The lost spans of the devices whose channels the plot draws, each device's
// on its own columns.
function lostSpans(u) {
  const h = u.vornHeader;
  const numbers = new Set(u.vornChannels.map((i) => h.channels[i] && h.channels[i].device));
  const spans = [];
  for (const d of h.devices) {
    if (numbers.has(d.number)) spans.push(...(d.lost || []));
  }
  return spans;
}

function lostHook(u) {
  const h = u.vornHeader;
  if (!h || !h.lost) return;
  const ctx = u.ctx;
  ctx.save();
  ctx.fillStyle = LOST_FILL;
  for (const [a, b] of lostSpans(u)) {
    const x0 = u.valToPos(h.x0 + a * h.dx, "x", true);
    const x1 = u.valToPos(h.x0 + b * h.dx, "x", true);
    ctx.fillRect(Math.min(x0, x1), u.bbox.top, Math.max(1, Math.abs(x1 - x0)), u.bbox.height);
  }
  ctx.restore();
}

function triggerHook(u) {
  if (settings.mode !== "scope") return;
  const ctx = u.ctx;
  const x = u.valToPos(0, "x", true);
  ctx.save();
  ctx.strokeStyle = "rgba(0,0,0,0.35)";
  ctx.setLineDash([4, 4]);
  ctx.beginPath();
  ctx.moveTo(x, u.bbox.top);
  ctx.lineTo(x, u.bbox.top + u.bbox.height);
  ctx.stroke();
  ctx.restore();
}

function makePlot(channels, height, title, { showX = true, label = null } = {}) {
  const series = [{}];
  const bands = [];
  channels.forEach((i, k) => {
    const color = COLORS[i % COLORS.length];
    series.push({ label: page.channels[i] + " min", stroke: color, width: 1, points: { show: false } });
    series.push({ label: page.channels[i] + " max", stroke: color, width: 1, points: { show: false } });
    bands.push({ series: [2 * k + 2, 2 * k + 1], fill: color + "55" });
  });
  const scope = settings.mode === "scope";
  const width = Math.max(320, $("plots").clientWidth - 2);
  const opts = {
    title, width, height, series, bands, legend: { show: false }, cursor: { show: false },
    // One right margin for every lane: left to itself, uPlot widens the
    // margin of the lane with the time axis for its last label, and that
    // lane's times would not lie under the others'.
    padding: [null, 28, null, null],
    scales: {
      x: { time: false, auto: false, range: (u) => u.vornRange || [0, 1] },
      y: scope ? { auto: false, range: [-DIVISIONS_Y / 2, DIVISIONS_Y / 2] } : { auto: true },
    },
    axes: [
      scope ? { show: showX, splits: (u) => { const [a, b] = u.vornRange || [0, 1]; return [...Array(11).keys()].map((k) => a + (k * (b - a)) / 10); },
        values: (u, splits) => splits.map((s) => fmt(Math.round(s / (settings.timePerDiv / 100)) * (settings.timePerDiv / 100), "s")) } : { show: showX, values: (u, splits) => splits.map((s) => s.toFixed(1) + " s") },
      scope ? { splits: () => [...Array(DIVISIONS_Y + 1).keys()].map((k) => k - DIVISIONS_Y / 2), values: (u, s) => s.map((v) => v + " div") }
        : { values: (u, s) => s.map((v) => fmt(v, "V")), size: 80, label: label || undefined, labelSize: label ? 20 : 0 },
    ],
    hooks: { draw: [lostHook, triggerHook] },
  };
  const data = [[0, 1], ...series.slice(1).map(() => [null, null])];
  const u = new uPlot(opts, data, $("plots"));
  u.vornChannels = channels;
  return u;
}

function buildPlots(header) {
  for (const u of state.plots) u.destroy();
  $("plots").replaceChildren();
  state.plots = [];
  const all = header.channels.map((_, i) => i);
  if (settings.mode === "scope") {
    state.plots.push(makePlot(all, 420, header.title));
  } else {
    const shown = all.filter((i) => page.shown[i]);
    if (page.layout === "overlaid" || shown.length <= 1) {
      state.plots.push(makePlot(shown, 420, header.title));
    } else {
      // One lane per channel, named on its axis; the time axis under the last.
      const height = Math.max(56, Math.min(200, Math.floor(720 / shown.length)));
      shown.forEach((i, k) => {
        const last = k === shown.length - 1;
        state.plots.push(makePlot([i], height + (last ? 40 : 0), k === 0 ? header.title : null,
          { showX: last, label: page.channels[i] }));
      });
    }
  }
  buildControls(header);
  send();
}

// "device 0" for a local device, the rig's HOST.DEVICE for one of a rig.
function deviceLabel(d) {
  return d.name && d.name !== String(d.number) ? d.name : `device ${d.number}`;
}

function showStatus(header) {
  const parts = header.devices.map((d) => {
    const cls = d.link === "up" ? "up" : "down";
    return `${deviceLabel(d)}: <span class="${cls}" id="link${d.number}">link ${d.link}</span>` +
      ` · ${d.packetsPerSecond.toFixed(0)} packets/s · lost ${d.packetsLost}` + (d.drops ? ` · drops ${d.drops}` : "") +
      (d.lostCause ? ` (last: ${d.lostCause})` : "");
  });
  // The arrival of the newest frame shown, by the host's clock (UTC).
  if (header.arrivalMs > 0) state.arrivalMs = header.arrivalMs;
  const arrived = state.arrivalMs ? ` · newest frame ${new Date(state.arrivalMs).toISOString().slice(11, 23)} UTC` : "";
  $("status").innerHTML = parts.join(" &nbsp; ") + (header.mode === "scope" && header.trigger ? ` · trigger ${header.trigger}` : "") + arrived;
  const down = header.devices.filter((d) => d.link !== "up");
  const banner = $("banner");
  banner.hidden = down.length === 0;
  banner.textContent = down.length ? `link down: ${down.map(deviceLabel).join(", ")} — the view goes on when the acquisition resumes` : "";
  $("record").textContent = header.record;
  $("title").textContent = "vornctl view: " + header.title;
}

function showReadings(header) {
  const rows = ["<tr><th>channel</th><th>frequency</th><th>peak-to-peak</th><th>RMS</th><th>mean</th></tr>"];
  header.channels.forEach((ch, i) => {
    const r = ch.readings || {};
    rows.push(`<tr id="reading${i}"><td style="color:${COLORS[i % COLORS.length]}">${ch.name}</td><td>${fmt(r.frequency || NaN, "Hz")}</td>` +
      `<td>${fmt(r.peakToPeak, "V")}</td><td>${fmt(r.rms, "V")}</td><td>${fmt(r.mean, "V")}</td></tr>`);
  });
  $("readings").innerHTML = rows.join("");
}

function draw({ header, values }) {
  const n = header.columns;
  const xs = new Array(n);
  for (let k = 0; k < n; k++) xs[k] = header.x0 + (k + 0.5) * header.dx;
  // The scope's divisions start at the window's left edge, half a column
  // before the first column's centre.
  const left = settings.mode === "scope" ? header.x0 + 0.5 * header.dx : header.x0;
  const range = [left, left + n * header.dx];
  for (const u of state.plots) {
    const data = [xs];
    for (const i of u.vornChannels) {
      const scale = settings.mode === "scope" ? 1 / page.voltsPerDiv[i] : 1;
      const shift = settings.mode === "scope" ? page.offsets[i] : 0;
      for (const part of [0, 1]) {
        const column = new Array(n);
        const base = (2 * i + part) * n;
        for (let k = 0; k < n; k++) {
          const v = values[base + k];
          column[k] = Number.isNaN(v) ? null : v * scale + shift;
        }
        data.push(column);
      }
    }
    u.vornHeader = header;
    u.vornRange = range;
    u.setData(data);
  }
  state.lastDrawn = { header, values };
  state.drawn++;
  state.fpsCount++;
  if (header.arrivalMs > 0) {
    requestAnimationFrame(() => {
      state.latencies.push(Date.now() - header.arrivalMs);
      if (state.latencies.length > 5000) state.latencies.shift();
    });
  }
}

function render() {
  const message = state.pending;
  state.pending = null;
  if (message && message.header.devices.length === 0) {
    // No device yet (a rig's come with their first blocks).
    $("title").textContent = "vornctl view: " + message.header.title;
    $("status").textContent = message.header.waiting || "no device yet";
    $("record").textContent = message.header.record;
  } else if (message) {
    const { header } = message;
    state.header = header;
    if (!settings.mode) {
      settings.mode = header.family === "osc" ? "scope" : "strip";
      settings.run = true;
    }
    const key = settings.mode + "|" + page.layout + "|" + header.channels.map((c) => c.name).join(",") + "|" + page.shown.join(",");
    if (key !== state.built || page.channels.length !== header.channels.length) {
      page.channels = header.channels.map((c) => c.name);
      while (page.voltsPerDiv.length < page.channels.length) page.voltsPerDiv.push(5);
      while (page.offsets.length < page.channels.length) page.offsets.push(0);
      while (page.shown.length < page.channels.length) page.shown.push(true);
      state.built = settings.mode + "|" + page.layout + "|" + header.channels.map((c) => c.name).join(",") + "|" + page.shown.join(",");
      buildPlots(header);
    }
    showStatus(header);
    if (header.kind === "picture" && header.mode === settings.mode) {
      draw(message);
      showReadings(header);
    }
    const run = $("run") || $("pause");
    if (run) run.textContent = settings.mode === "scope" ? (header.running ? "stop" : "run") : (settings.run ? "pause" : "live");
    if (settings.mode === "scope") settings.run = header.running;
  }
  requestAnimationFrame(render);
}

function connect() {
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + location.pathname.replace(/[^/]*$/, "") + "ws";
  const socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  state.socket = socket;
  socket.onopen = () => { state.socketOpen = true; send(); };
  socket.onmessage = (event) => { state.pending = parse(event.data); };
  socket.onclose = () => {
    state.socketOpen = false;
    $("status").innerHTML = '<span class="down">the connection to vornctl view ended</span>';
    setTimeout(connect, 1000);
  };
}

setInterval(() => { state.fps = state.fpsCount; state.fpsCount = 0; }, 1000);
requestAnimationFrame(render);
connect();
