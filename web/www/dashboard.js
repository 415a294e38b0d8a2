// SPDX-License-Identifier: MIT
// Polls the register status service once a second and shows every register with its meaning,
// unit and named bits (from registers.json), marks unexpected changes, derives rates of counters
// and pointers, plots chosen registers over the last ten minutes, and says which part is down
// when the service stops answering.
"use strict";

const POLL_MS = 1000;
const TIMEOUT_MS = 2500;
const TREND_MS = 10 * 60 * 1000;
// An FPGA without a design leaves the bus floating high: every register reads all ones.
const UNCONFIGURED_VALUE = 0xffff;
// Named bits are all listed up to this many; beyond it only the set ones are.
const MAX_LISTED_FLAGS = 4;

// The service writes "{", one "name: value," line per register, then "}". It is not JSON (bare
// names, a comma after the last member), so it is read line by line and anything else is refused.
function parseStatus(text) {
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  if (lines.length < 2 || lines[0] !== "{" || lines[lines.length - 1] !== "}")
    throw new Error("not a status document");
  return lines.slice(1, -1).map((line) => {
    const match = /^([A-Za-z_][A-Za-z0-9_]*): (\d{1,5}),$/.exec(line);
    if (!match || Number(match[2]) > 0xffff) throw new Error(`unexpected line "${line}"`);
    return { name: match[1], value: Number(match[2]) };
  });
}

class HttpError extends Error {
  constructor(status) {
    super(`HTTP ${status}`);
    this.status = status;
  }
}

const hex = (value) => "0x" + value.toString(16).toUpperCase().padStart(4, "0");
const pad2 = (n) => String(n).padStart(2, "0");
// Local time as YYYY-MM-DD hh:mm:ss (ISO 8601 with a blank, 24-hour clock).
const isoTime = (date) =>
  `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
  `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;

const tbody = document.querySelector("#registers tbody");
const table = document.getElementById("registers");
const state = document.getElementById("service-state");
const plots = document.getElementById("trend-plots");
const clockElement = document.getElementById("clock");

let description = {};           // register name -> { title, meaning, unit, scale, bits, moves, rate, wrap, trend }
let rows = new Map();           // register name -> { row, cells..., value, time }
const history = new Map();      // register name -> [{ time, value }] of the last ten minutes
const plotted = new Set();      // register names shown in the trend plot

// The description names the board (the web server adds its host name to the answer); without
// it the page still shows the raw registers.
async function loadDescription() {
  try {
    const reply = await fetch("registers.json", { cache: "no-store", signal: AbortSignal.timeout(TIMEOUT_MS) });
    if (!reply.ok) return;
    description = (await reply.json()).registers ?? {};
    const host = reply.headers.get("X-Board-Host");
    if (host) document.getElementById("board-host").textContent = host;
  } catch {
    description = {};
  }
}

function tickClock() {
  const now = new Date();
  clockElement.textContent = isoTime(now);
  clockElement.dateTime = now.toISOString();
}

function describedValue(info, value) {
  if (!info.unit) return "";
  const scaled = info.scale !== undefined ? value * info.scale : value;
  return `${scaled} ${info.unit}`;
}

function buildRows(registers) {
  tbody.replaceChildren();
  rows = new Map();
  for (const { name } of registers) {
    const info = description[name] ?? {};
    const row = tbody.insertRow();
    row.dataset.register = name;
    if (info.moves) row.classList.add("moves");
    const [nameCell, decCell, hexCell, bitsCell, readingCell, rateCell, plotCell] = [0, 1, 2, 3, 4, 5, 6].map(() =>
      row.insertCell()
    );

    const code = document.createElement("code");
    code.textContent = name;
    nameCell.append(code);
    if (info.title) {
      const title = document.createElement("div");
      title.className = "title";
      title.textContent = info.title;
      nameCell.append(title);
    }
    if (info.meaning) nameCell.title = info.meaning;

    decCell.className = "dec";
    hexCell.className = "hex";
    bitsCell.className = "bits";
    for (let bit = 15; bit >= 0; --bit) {
      const span = document.createElement("span");
      const named = (info.bits ?? []).find((b) => b.bit === bit);
      if (named) span.title = `bit ${bit}: ${named.name}${named.meaning ? " (" + named.meaning + ")" : ""}`;
      bitsCell.append(span);
    }
    readingCell.className = "reading";
    rateCell.className = "rate";

    const box = document.createElement("input");
    box.type = "checkbox";
    box.title = "plot the last ten minutes";
    box.checked = plotted.has(name);
    box.addEventListener("change", () => {
      if (box.checked) plotted.add(name);
      else plotted.delete(name);
      drawTrends();
    });
    plotCell.append(box);

    rows.set(name, { row, decCell, hexCell, bits: [...bitsCell.children], readingCell, rateCell, value: null, time: null });
  }
}

// The value in its unit, or its named bits (all of them when few, else the set ones).
function showReading(entry, info, value) {
  if (info.unit) {
    entry.readingCell.textContent = describedValue(info, value);
    return;
  }
  const named = info.bits ?? [];
  const listed = named.length <= MAX_LISTED_FLAGS ? named : named.filter((b) => value & (1 << b.bit));
  entry.readingCell.replaceChildren(
    ...listed.map((b) => {
      const flag = document.createElement("span");
      flag.className = value & (1 << b.bit) ? "flag on" : "flag";
      flag.textContent = b.name;
      return flag;
    })
  );
}

// Change per second between two polls; a pointer that wrapped in between is counted forwards.
function rateOf(info, previous, value, seconds) {
  const wrap = info.wrap ?? 0x10000;
  const delta = (((value - previous) % wrap) + wrap) % wrap;
  return delta / seconds;
}

function show(registers, time) {
  const names = registers.map((r) => r.name);
  if (names.join() !== [...rows.keys()].join()) buildRows(registers);
  for (const { name, value } of registers) {
    const info = description[name] ?? {};
    const entry = rows.get(name);
    const previous = entry.value;
    // Registers the logic drives change on every poll; only the others are worth a mark.
    const changed = !info.moves && previous !== null && previous !== value;
    entry.row.classList.toggle("changed", changed);
    entry.row.title = changed ? `was ${previous} (${hex(previous)})` : "";
    entry.decCell.textContent = String(value);
    entry.hexCell.textContent = hex(value);
    entry.bits.forEach((span, i) => {
      const mask = 1 << (15 - i);
      span.textContent = value & mask ? "1" : "0";
      span.className =
        (value & mask ? "on" : "") + (span.title ? " named" : "") + (changed && (value ^ previous) & mask ? " flipped" : "");
    });
    showReading(entry, info, value);
    if (info.rate && previous !== null && time > entry.time)
      entry.rateCell.textContent = `${Math.round(rateOf(info, previous, value, (time - entry.time) / 1000))} /s`;
    else if (!info.rate) entry.rateCell.textContent = "";
    entry.value = value;
    entry.time = time;
  }
}

function record(registers, time) {
  for (const { name, value } of registers) {
    if (!history.has(name)) history.set(name, []);
    const samples = history.get(name);
    samples.push({ time, value });
    while (samples.length && samples[0].time < time - TREND_MS) samples.shift();
  }
}

const SVG = "http://www.w3.org/2000/svg";
function svgElement(tag, attributes, text) {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

// One small plot a register, each on its own scale, over the same ten minutes.
function drawTrends() {
  const width = 640, height = 110, left = 56, right = 8, top = 8, bottom = 20;
  const now = Date.now();
  plots.replaceChildren();
  for (const name of rows.keys()) {
    if (!plotted.has(name)) continue;
    const info = description[name] ?? {};
    const samples = (history.get(name) ?? []).filter((s) => s.time >= now - TREND_MS);
    const figure = document.createElement("figure");
    figure.dataset.register = name;
    const caption = document.createElement("figcaption");
    const last = samples.length ? samples[samples.length - 1].value : null;
    caption.textContent = `${info.title ?? name} (${name})` + (last !== null ? `: ${describedValue(info, last) || last}` : "");
    const svg = svgElement("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": `${name}, last ten minutes` });
    const low = samples.length ? Math.min(...samples.map((s) => s.value)) : 0;
    const high = samples.length ? Math.max(...samples.map((s) => s.value)) : 1;
    const span = high > low ? high - low : 1;
    const x = (time) => left + ((time - (now - TREND_MS)) / TREND_MS) * (width - left - right);
    const y = (value) => top + (1 - (value - low) / span) * (height - top - bottom) - (high > low ? 0 : (height - top - bottom) / 2);
    svg.append(
      svgElement("rect", { class: "frame", x: left, y: top, width: width - left - right, height: height - top - bottom }),
      svgElement("text", { class: "axis", x: left - 4, y: top + 10, "text-anchor": "end" }, String(high)),
      svgElement("text", { class: "axis", x: left - 4, y: height - bottom, "text-anchor": "end" }, String(low)),
      svgElement("text", { class: "axis", x: left, y: height - 4 }, "-10 min"),
      svgElement("text", { class: "axis", x: width - right, y: height - 4, "text-anchor": "end" }, "now")
    );
    if (samples.length)
      svg.append(
        svgElement("polyline", {
          class: "trace",
          points: samples.map((s) => `${x(s.time).toFixed(1)},${y(s.value).toFixed(1)}`).join(" "),
        })
      );
    figure.append(caption, svg);
    plots.append(figure);
  }
}

// What the browser can tell apart: no connection at all (the web server is unreachable), no
// answer in time (the status service hangs), 503 from the web server (it cannot keep regwatch
// running: regwatch ends at once when it cannot open the bus device), another error status
// (regwatch ended without an answer: a register read failed).
function diagnose(error) {
  if (error.name === "TimeoutError")
    return { part: "status-service", text: `status service not answering (nothing within ${TIMEOUT_MS / 1000} s)` };
  if (error instanceof HttpError && error.status === 503)
    return {
      part: "bus-device",
      text: "status service cannot start (HTTP 503): the bus device is missing or its driver is not loaded",
    };
  if (error instanceof HttpError)
    return { part: "status-service", text: `status service failing (${error.message}): a register read failed` };
  if (error instanceof TypeError) return { part: "web-server", text: "web server unreachable (no connection)" };
  return { part: "status-service", text: `status service answered wrongly (${error.message})` };
}

function setState(kind, text, part = "") {
  state.className = kind;
  state.dataset.part = part;
  state.textContent = text;
  table.classList.toggle("stale", kind === "down");
  table.classList.toggle("unconfigured", kind === "unconfigured");
}

let downSince = null;
let outage = null;  // the diagnosis of the current outage

async function poll() {
  const started = performance.now();
  try {
    const reply = await fetch("status", { cache: "no-store", signal: AbortSignal.timeout(TIMEOUT_MS) });
    if (!reply.ok) throw new HttpError(reply.status);
    const registers = parseStatus(await reply.text());
    // The registers were read somewhere between asking and the answer: take the middle, so
    // that a slow answer does not skew the rates.
    const time = Date.now() - (performance.now() - started) / 2;
    show(registers, time);
    const when = `updated ${isoTime(new Date(time))}`;
    if (registers.every((r) => r.value === UNCONFIGURED_VALUE)) {
      setState("unconfigured", `FPGA not configured: every register reads 0xFFFF (no design loaded); ${when}`);
    } else {
      record(registers, time);
      setState("ok", `${downSince ? "Service answering again" : "Live"}, ${when}`);
    }
    downSince = null;
    outage = null;
  } catch (error) {
    downSince ??= isoTime(new Date());
    const diagnosis = diagnose(error);
    // While the bus device is missing, lighttpd alternates between 503 and a 500 from each
    // regwatch it starts anew: the missing device stays the diagnosis.
    if (outage?.part !== "bus-device" || !(error instanceof HttpError)) outage = diagnosis;
    setState("down", `Down since ${downSince}: ${outage.text}; values shown are stale`, outage.part);
  }
  drawTrends();
  setTimeout(poll, Math.max(0, POLL_MS - (performance.now() - started)));
}

// The firmware in the FPGA comes from /metrics (the status document carries registers only):
// the firmware library's record of the last configuration cycle. It changes with a reload,
// so a slower poll than the registers' is enough.
const FIRMWARE_POLL_MS = 5000;
const firmwareElement = document.getElementById("firmware");

// The samples of the firmware families, from the Prometheus text format.
function parseFirmwareMetrics(text) {
  const unescape = (value) => value.replace(/\\(.)/g, (_, c) => (c === "n" ? "\n" : c));
  const result = { configured: null, loaded: null, path: null, sha256: null };
  for (const line of text.split("\n")) {
    let match;
    if ((match = /^daqboard_fpga_configured (\d+)$/.exec(line))) result.configured = match[1] === "1";
    else if ((match = /^daqboard_firmware_loaded_timestamp_seconds (\d+)$/.exec(line))) result.loaded = Number(match[1]);
    else if ((match = /^daqboard_firmware_info\{path="((?:[^"\\]|\\.)*)",sha256="([0-9a-f]*)"\} 1$/.exec(line))) {
      result.path = unescape(match[1]);
      result.sha256 = match[2];
    }
  }
  return result;
}

// "acquisition.rbf, loaded 12:03:41, configured"; the date only when it is not today's.
function describeFirmware(firmware) {
  if (firmware.configured === null || firmware.loaded === null) return { kind: "none", text: "Firmware: no load recorded since power-up" };
  const date = new Date(firmware.loaded * 1000);
  const stamp = isoTime(date);
  const when = stamp.slice(0, 10) === isoTime(new Date()).slice(0, 10) ? stamp.slice(11) : stamp;
  if (firmware.path === null) return { kind: "unconfigured", text: `No firmware: unconfigured ${when}` };
  const name = firmware.path.slice(firmware.path.lastIndexOf("/") + 1);
  return {
    kind: firmware.configured ? "configured" : "unconfigured",
    text: `${name}, loaded ${when}, ${firmware.configured ? "configured" : "not configured"}`,
    title: `${firmware.path}\nSHA-256 ${firmware.sha256}`,
  };
}

async function pollFirmware() {
  try {
    const reply = await fetch("metrics", { cache: "no-store", signal: AbortSignal.timeout(TIMEOUT_MS) });
    if (!reply.ok) throw new HttpError(reply.status);
    const shown = describeFirmware(parseFirmwareMetrics(await reply.text()));
    firmwareElement.className = shown.kind;
    firmwareElement.textContent = shown.text;
    firmwareElement.title = shown.title ?? "";
  } catch {
    // The register banner says what is down; the firmware line only stops claiming to know.
    firmwareElement.className = "unknown";
    firmwareElement.textContent = "Firmware: unknown (no answer from the status service)";
    firmwareElement.title = "";
  }
  setTimeout(pollFirmware, FIRMWARE_POLL_MS);
}

tickClock();
setInterval(tickClock, 1000);
pollFirmware();
loadDescription().then(() => {
  for (const [name, info] of Object.entries(description)) if (info.trend) plotted.add(name);
  poll();
});
