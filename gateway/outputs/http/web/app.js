// The status page: polls the gateway's JSON API every second and shows
// what it answers. Everything from the API goes into the page as text
// (textContent), never as markup. A poll that gets no answer within
// ANSWER_MS (the gateway stopped, frozen or unreachable) is given up: the
// page then says since when it has had no answer and dims what it shows,
// which is the last answer's, until an answer comes again.
'use strict';

const POLL_MS = 1000;
const ANSWER_MS = 2000;
const HISTORY_MS = 5 * 60 * 1000;
const history = new Map();  // "line/station/tag" -> [{t, v}] of numeric values
let chosen = null;          // the plotted tag's key

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function stateClass(state) {
  return 'state-' + String(state).replace(/[^a-z0-9]+/gi, '-').toLowerCase();
}

function fill(tbody, rows) {
  tbody.replaceChildren(...rows);
}

// The answer to a GET, given up (headers or body) when `signal` aborts.
async function getJson(path, signal) {
  const response = await fetch(path, {cache: 'no-store', signal});
  const body = await response.json();
  if (!response.ok) throw new Error(path + ': ' + (body && body.error ? body.error : response.status));
  return body;
}

let lastAnswer = null;  // when the last complete answer came (a Date)

function formatAge(ms) {
  if (ms === null || ms === undefined) return '–';
  if (ms < 1000) return ms + ' ms';
  if (ms < 120000) return (ms / 1000).toFixed(1) + ' s';
  return Math.round(ms / 60000) + ' min';
}

function formatValue(value) {
  if (value === null || value === undefined) return '–';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function showStatus(status) {
  document.getElementById('gateway-name').textContent = status.name;
  document.getElementById('gateway-version').textContent = 'cnetgw ' + status.version;
  document.title = status.name + ' – cnetgw';
  document.getElementById('uptime').textContent = formatAge(status.uptime_s * 1000);
  const broker = document.getElementById('broker');
  broker.textContent = status.broker.connected ? 'connected' : 'not connected';
  broker.className = status.broker.connected ? 'broker-up' : 'broker-down';
  document.getElementById('spool').textContent = status.spool ? status.spool.depth + ' waiting' : 'none';
}

function showLines(lines) {
  fill(document.querySelector('#lines tbody'), lines.map((line) => {
    const tr = el('tr');
    tr.dataset.line = line.name;
    const state = el('td', line.state + (line.cause ? ': ' + line.cause : ''), 'state ' + stateClass(line.state));
    const errors = Object.entries(line.errors).map(([code, n]) => code + ' ' + n).join(', ');
    tr.append(el('td', line.name), el('td', line.port), state, el('td', line.scans, 'number'),
              el('td', line.scan_ms, 'number'), el('td', line.overruns, 'number'), el('td', errors || '–'),
              el('td', line.late_answers, 'number'), el('td', line.reopens, 'number'));
    return tr;
  }));
}

function showStations(perLine) {
  const rows = [];
  for (const {line, stations} of perLine) {
    for (const station of stations) {
      const tr = el('tr');
      tr.dataset.station = line + '/' + station.number;
      const last = station.last_error ? station.last_error.message + ' (' + station.last_error.ts + ')' : '–';
      tr.append(el('td', line), el('td', station.number, 'number'),
                el('td', station.state, 'state ' + stateClass(station.state)),
                el('td', station.answers.p50_ms === null ? '–' : station.answers.p50_ms, 'number'),
                el('td', station.answers.p99_ms === null ? '–' : station.answers.p99_ms, 'number'),
                el('td', station.answers.late, 'number'), el('td', last, station.last_error ? 'error-text' : ''));
      rows.push(tr);
    }
  }
  fill(document.querySelector('#stations tbody'), rows);
}

function remember(tags, now) {
  for (const tag of tags) {
    const key = tag.line + '/' + tag.station + '/' + tag.name;
    let v = null;
    if (typeof tag.value === 'number') v = tag.value;
    if (typeof tag.value === 'boolean') v = tag.value ? 1 : 0;
    let points = history.get(key);
    if (!points) history.set(key, points = []);
    points.push({t: now, v: tag.quality === 'good' ? v : null});
    while (points.length && points[0].t < now - HISTORY_MS) points.shift();
  }
}

// The tag table's rows stay in place from one poll to the next (only their
// cells' text changes), so that a click is never lost to a refresh.
const tagRows = new Map();  // key -> tr
let shownKeys = '';

function choose(key) {
  chosen = key;
  document.getElementById('plot-title').textContent = key;
  for (const row of tagRows.values()) row.classList.toggle('chosen', row.dataset.tag === chosen);
  plot();
}

function tagRow(key) {
  let tr = tagRows.get(key);
  if (!tr) {
    tr = el('tr');
    tr.dataset.tag = key;
    for (let i = 0; i < 9; ++i) tr.append(el('td'));
    tr.addEventListener('click', () => choose(key));
    tagRows.set(key, tr);
  }
  return tr;
}

function setCell(td, text, className) {
  const value = String(text);
  if (td.textContent !== value) td.textContent = value;
  if (td.className !== className) td.className = className;
}

function showTags(tags) {
  const filter = document.getElementById('filter').value.trim().toLowerCase();
  const shown = tags.filter((tag) => !filter ||
      (tag.line + '/' + tag.station + '/' + tag.name).toLowerCase().includes(filter));
  document.getElementById('tag-count').textContent = shown.length + ' of ' + tags.length;
  const rows = shown.map((tag) => {
    const key = tag.line + '/' + tag.station + '/' + tag.name;
    const tr = tagRow(key);
    const error = tag.error ? tag.error.message
                : tag.last_error ? tag.last_error.error.message + ' (' + tag.last_error.ts + ')' : '–';
    const cells = tr.children;
    setCell(cells[0], tag.line, '');
    setCell(cells[1], tag.station, 'number');
    setCell(cells[2], tag.name, '');
    setCell(cells[3], tag.address, '');
    setCell(cells[4], tag.type, '');
    setCell(cells[5], formatValue(tag.value), 'value number');
    setCell(cells[6], tag.quality, 'quality quality-' + tag.quality);
    setCell(cells[7], formatAge(tag.age_ms), 'number');
    setCell(cells[8], error, tag.error || tag.last_error ? 'error-text' : '');
    tr.classList.toggle('chosen', key === chosen);
    return tr;
  });
  const keys = rows.map((tr) => tr.dataset.tag).join('\n');
  if (keys !== shownKeys) {
    document.querySelector('#tags tbody').replaceChildren(...rows);
    shownKeys = keys;
  }
}

function plot() {
  const canvas = document.getElementById('plot');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, pad = 40;
  ctx.clearRect(0, 0, w, h);
  const points = (chosen && history.get(chosen)) || [];
  const values = points.filter((p) => p.v !== null).map((p) => p.v);
  ctx.fillStyle = '#666';
  ctx.font = '12px sans-serif';
  if (!values.length) {
    ctx.fillText(chosen ? 'no numeric values yet' : 'click a tag to plot it', pad, h / 2);
    return;
  }
  let lo = Math.min(...values), hi = Math.max(...values);
  if (lo === hi) { lo -= 1; hi += 1; }
  const now = Date.now();
  const x = (t) => pad + (w - 2 * pad) * (1 - (now - t) / HISTORY_MS);
  const y = (v) => h - pad / 2 - (h - pad) * (v - lo) / (hi - lo);
  ctx.strokeStyle = '#ccc';
  ctx.beginPath();
  ctx.moveTo(pad, pad / 2);
  ctx.lineTo(pad, h - pad / 2);
  ctx.lineTo(w - pad, h - pad / 2);
  ctx.stroke();
  ctx.fillText(String(hi), 2, pad / 2 + 4);
  ctx.fillText(String(lo), 2, h - pad / 2);
  ctx.fillText('−5 min', pad, h - 4);
  ctx.fillText('now', w - pad - 20, h - 4);
  ctx.strokeStyle = '#1f4fd1';
  ctx.lineWidth = 2;
  ctx.beginPath();
  let drawing = false;
  for (const p of points) {
    if (p.v === null) { drawing = false; continue; }
    if (drawing) ctx.lineTo(x(p.t), y(p.v)); else ctx.moveTo(x(p.t), y(p.v));
    drawing = true;
  }
  ctx.stroke();
}

let lastTags = [];

async function poll() {
  const pollState = document.getElementById('poll');
  // One deadline for the whole poll: every request of it is given up then.
  const abort = new AbortController();
  const deadline = setTimeout(() => abort.abort(), ANSWER_MS);
  try {
    const [status, lines, tags] = await Promise.all([getJson('/api/v1/status', abort.signal),
        getJson('/api/v1/lines', abort.signal), getJson('/api/v1/tags', abort.signal)]);
    const stations = await Promise.all(lines.lines.map(
        (line) => getJson('/api/v1/lines/' + encodeURIComponent(line.name) + '/stations', abort.signal)));
    clearTimeout(deadline);
    showStatus(status);
    showLines(lines.lines);
    showStations(stations);
    remember(tags.tags, Date.now());
    lastTags = tags.tags;
    showTags(lastTags);
    plot();
    lastAnswer = new Date();
    pollState.textContent = 'updated ' + lastAnswer.toLocaleTimeString();
    pollState.className = '';
    document.body.classList.remove('no-answer');
  } catch (error) {
    clearTimeout(deadline);
    // What the page shows is the last answer's: said, with its time, and
    // dimmed, never shown as current.
    const since = lastAnswer ? 'since ' + lastAnswer.toLocaleTimeString() : 'yet';
    const why = abort.signal.aborted ? '' : ' (' + error.message + ')';
    pollState.textContent = 'no answer from cnetgw ' + since + why;
    pollState.className = 'poll-failed';
    document.body.classList.add('no-answer');
  } finally {
    setTimeout(poll, POLL_MS);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('filter').addEventListener('input', () => showTags(lastTags));
  poll();
});
