// Polls the register status service once a second and shows every register in decimal, hex and
// bits, marking what changed since the previous poll and saying when the service stops answering.
"use strict";

const POLL_MS = 1000;
const TIMEOUT_MS = 2500;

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

const hex = (value) => "0x" + value.toString(16).toUpperCase().padStart(4, "0");
const clock = () => new Date().toLocaleTimeString();

const tbody = document.querySelector("#registers tbody");
const table = document.getElementById("registers");
const state = document.getElementById("service-state");
let rows = new Map();  // register name -> { row, cells, value }

function buildRows(registers) {
  tbody.replaceChildren();
  rows = new Map();
  for (const { name } of registers) {
    const row = tbody.insertRow();
    row.dataset.register = name;
    const [nameCell, decCell, hexCell, bitsCell] = [0, 1, 2, 3].map(() => row.insertCell());
    nameCell.textContent = name;
    decCell.className = "dec";
    hexCell.className = "hex";
    bitsCell.className = "bits";
    for (let bit = 15; bit >= 0; --bit) bitsCell.append(document.createElement("span"));
    rows.set(name, { row, decCell, hexCell, bits: [...bitsCell.children], value: null });
  }
}

function show(registers) {
  const names = registers.map((r) => r.name);
  if (names.join() !== [...rows.keys()].join()) buildRows(registers);
  for (const { name, value } of registers) {
    const entry = rows.get(name);
    const previous = entry.value;
    const changed = previous !== null && previous !== value;
    entry.row.classList.toggle("changed", changed);
    entry.row.title = changed ? `was ${previous} (${hex(previous)})` : "";
    entry.decCell.textContent = String(value);
    entry.hexCell.textContent = hex(value);
    entry.bits.forEach((span, i) => {
      const mask = 1 << (15 - i);
      span.textContent = value & mask ? "1" : "0";
      span.className = (value & mask ? "on" : "") + (changed && (value ^ previous) & mask ? " flipped" : "");
    });
    entry.value = value;
  }
}

function setState(kind, text) {
  state.className = kind;
  state.textContent = text;
  table.classList.toggle("stale", kind === "down");
}

let downSince = null;

async function poll() {
  const started = performance.now();
  try {
    const reply = await fetch("status", { cache: "no-store", signal: AbortSignal.timeout(TIMEOUT_MS) });
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    show(parseStatus(await reply.text()));
    setState("ok", `${downSince ? "Service answering again" : "Live"}, updated ${clock()}`);
    downSince = null;
  } catch (error) {
    downSince ??= clock();
    const reason = error.name === "TimeoutError" ? "no answer" : error.message;
    setState("down", `Service not answering since ${downSince} (${reason}); values shown are stale`);
  }
  setTimeout(poll, Math.max(0, POLL_MS - (performance.now() - started)));
}

poll();
