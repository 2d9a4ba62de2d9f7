// The zelio panel: one WebSocket per view (controller and filters), a table drawn only where it
// is seen, so that 10,000 signals and 1,000 changes a second cost one frame's work at a time.
'use strict';

const token = document.querySelector('meta[name="zelio-token"]').content;
const $ = (id) => document.getElementById(id);
const ROW = 30;
const TREND_MS = 5 * 60 * 1000;
const COLOURS = ['#1f5fbf', '#d9480f', '#2b8a3e', '#862e9c', '#e67700', '#0b7285', '#c2255c', '#5c940d'];

const state = {
  controllers: [], readOnly: true, controller: null,
  names: [], byName: new Map(), flashed: new Map(), trend: new Map(),
  socket: null, changes: 0, coalesced: 0, lastRate: performance.now(), rate: 0,
  dirty: true, busy: new Set(),
};

// The token leaves the address bar once the cookie holds it.
if (location.search.includes('token=')) history.replaceState(null, '', location.pathname);

function api(path, options = {}) {
  options.headers = Object.assign({'X-Zelio-Token': token}, options.headers || {});
  return fetch(path, options).then(async (r) => {
    const body = await r.json().catch(() => ({error: r.statusText}));
    if (!r.ok) throw body;
    return body;
  });
}

function showAlert(text) {
  $('alert-text').textContent = text;
  $('alert').hidden = false;
}
$('alert-close').addEventListener('click', () => { $('alert').hidden = true; });

function setLink(up, text) {
  const el = $('link');
  el.className = 'link ' + (up ? 'up' : 'down');
  el.textContent = up ? 'link up' : 'link down';
  el.title = text || '';
}

// Filters -------------------------------------------------------------------------------------

function filterQuery() {
  const form = $('filters');
  const q = new URLSearchParams();
  if (state.controller) q.set('controller', state.controller);
  for (const key of ['name', 'unit', 'bus', 'category', 'blocked']) {
    const v = form.elements[key].value.trim();
    if (v) q.set(key, v);
  }
  const types = [...form.querySelectorAll('input[name=type]:checked')].map((i) => i.value);
  if (types.length) q.set('type', types.join(','));
  return q;
}

let refilter = 0;
$('filters').addEventListener('input', () => {
  clearTimeout(refilter);
  refilter = setTimeout(watch, 250);
});
$('filters').addEventListener('submit', (e) => { e.preventDefault(); watch(); });

// The watch -----------------------------------------------------------------------------------

function watch() {
  if (state.socket) { state.socket.onclose = null; state.socket.close(1000); }
  state.names = []; state.byName.clear(); state.dirty = true;
  const q = filterQuery();
  q.set('token', token);
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws?${q}`);
  state.socket = ws;
  ws.onmessage = (e) => receive(JSON.parse(e.data));
  ws.onclose = () => {
    if (state.socket !== ws) return;
    setLink(false, 'the panel lost its server');
    setTimeout(() => { if (state.socket === ws) watch(); }, 2000);
  };
}

function receive(m) {
  const now = performance.now();
  if (m.kind === 'refused') {
    setLink(false, m.error);
    showAlert(`The controller refused the watch: ${m.error} [${m.code}]`);
    return;
  }
  if (m.kind === 'interrupted') { setLink(false, m.error); return; }
  setLink(true);
  if (m.kind === 'full') {
    state.names = m.signals.map((s) => s.name);
    state.byName = new Map(m.signals.map((s) => [s.name, s]));
  } else {
    for (const s of m.signals) {
      if (!state.byName.has(s.name)) state.names.push(s.name);
      state.byName.set(s.name, s);
      state.flashed.set(s.name, now);
    }
    state.changes += m.signals.length;
  }
  state.coalesced += m.coalesced;
  for (const s of m.signals) {
    const t = state.trend.get(s.name);
    if (t && s.value !== null) t.points.push([Date.now(), s.value]);
  }
  state.dirty = true;
}

// The table -----------------------------------------------------------------------------------

const scroller = $('scroller');
const pool = [];

function isOutput(type) { return type === 'DO' || type === 'GO' || type === 'AO'; }

function makeRow() {
  const row = document.createElement('div');
  row.className = 'row';
  row.setAttribute('role', 'row');
  row.innerHTML = '<span class="name" role="gridcell"></span><span class="type" role="gridcell"></span>' +
    '<span class="value" role="gridcell"></span><span class="state" role="gridcell"></span>' +
    '<span class="quality" role="gridcell"></span><span class="unit wide" role="gridcell"></span>' +
    '<span class="time wide" role="gridcell"></span><span class="trendcell" role="gridcell"></span>';
  scroller.appendChild(row);
  return row;
}

// The time of day, with the date when it is not today's.
function clock(iso) {
  const d = new Date(iso);
  if (isNaN(d)) return '';
  const time = d.toLocaleTimeString([], {hour12: false}) + '.' + String(d.getMilliseconds()).padStart(3, '0');
  const today = new Date();
  return d.toDateString() === today.toDateString() ? time : d.toLocaleDateString() + ' ' + time;
}

// The value cell: a lamp for inputs, a switch or a field for outputs (unless read-only).
function fillValue(cell, s) {
  const name = s.name;
  if (cell.dataset.name !== name || cell.dataset.type !== s.type || cell.dataset.ro !== String(state.readOnly)) {
    cell.dataset.name = name; cell.dataset.type = s.type; cell.dataset.ro = String(state.readOnly);
    cell.textContent = '';
    if (!state.readOnly && s.type === 'DO') {
      const b = document.createElement('button');
      b.className = 'switch'; b.setAttribute('role', 'switch');
      b.setAttribute('aria-label', `Set ${name}`); b.dataset.name = name;
      b.addEventListener('click', () => write(name, b.getAttribute('aria-checked') === 'true' ? 0 : 1, b));
      cell.appendChild(b);
    } else if (!state.readOnly && isOutput(s.type)) {
      const f = document.createElement('input');
      f.className = 'setter'; f.inputMode = 'decimal'; f.dataset.name = name;
      f.setAttribute('aria-label', `Set ${name}`);
      f.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { const v = Number(f.value); if (f.value.trim() !== '' && !isNaN(v)) write(name, v, f); }
        if (e.key === 'Escape') { f.value = ''; f.blur(); }
      });
      f.addEventListener('blur', () => { f.value = ''; });
      cell.appendChild(f);
    } else {
      const lamp = document.createElement('i');
      lamp.className = 'lamp';
      const text = document.createElement('span');
      text.className = 'shown';
      if (s.type === 'DI' || s.type === 'DO') cell.appendChild(lamp);
      cell.appendChild(text);
    }
  }
  const v = s.value === null ? '—' : String(s.value);
  const control = cell.firstChild;
  if (control.classList.contains('switch')) {
    control.setAttribute('aria-checked', s.value === 1 ? 'true' : 'false');
    control.title = v;
  } else if (control.classList.contains('setter')) {
    if (document.activeElement !== control) control.placeholder = v;
  } else {
    if (control.classList.contains('lamp')) control.classList.toggle('on', s.value === 1);
    cell.lastChild.textContent = v;
  }
}

function draw() {
  const now = performance.now();
  if (now - state.lastRate > 1000) {
    state.rate = state.changes * 1000 / (now - state.lastRate);
    state.changes = 0; state.lastRate = now;
    state.dirty = true;
  }
  if (state.dirty) {
    state.dirty = false;
    $('spacer').style.height = `${state.names.length * ROW}px`;
    const first = Math.max(0, Math.floor(scroller.scrollTop / ROW) - 5);
    const count = Math.min(state.names.length - first, Math.ceil(scroller.clientHeight / ROW) + 10);
    while (pool.length < count) pool.push(makeRow());
    for (let i = 0; i < pool.length; ++i) {
      const row = pool[i];
      if (i >= count) { row.hidden = true; continue; }
      const s = state.byName.get(state.names[first + i]);
      row.hidden = false;
      row.style.top = `${(first + i) * ROW}px`;
      row.dataset.name = s.name;
      const c = row.children;
      c[0].textContent = s.name; c[0].title = s.name;
      c[1].textContent = s.type;
      fillValue(c[2], s);
      const since = now - (state.flashed.get(s.name) || -1e9);
      c[2].classList.toggle('flash', since < 150);
      if (since < 150) state.dirty = true;
      c[3].textContent = s.state; c[3].className = 'state ' + s.state;
      c[4].textContent = s.quality; c[4].className = 'quality ' + s.quality;
      c[5].textContent = s.unit; c[6].textContent = clock(s.time);
      const plotted = s.type !== 'DI' && s.type !== 'DO';
      if (c[7].dataset.name !== s.name) {
        c[7].dataset.name = s.name; c[7].textContent = '';
        if (plotted) {
          const box = document.createElement('input');
          box.type = 'checkbox'; box.setAttribute('aria-label', `Plot ${s.name}`);
          box.addEventListener('change', () => toggleTrend(s.name, box.checked));
          c[7].appendChild(box);
        }
      }
      if (c[7].firstChild) c[7].firstChild.checked = state.trend.has(s.name);
    }
    $('stats').textContent = `${state.names.length.toLocaleString()} signals · ` +
      `${state.rate.toFixed(0)} changes/s · ${state.coalesced.toLocaleString()} folded into later ones`;
  }
  if (!$('view-trend').hidden) drawTrend();
  requestAnimationFrame(draw);
}
scroller.addEventListener('scroll', () => { state.dirty = true; }, {passive: true});
window.addEventListener('resize', () => { state.dirty = true; });

// Writes --------------------------------------------------------------------------------------

function write(name, value, control) {
  if (state.busy.has(name)) return;
  state.busy.add(name);
  control.disabled = true;
  control.classList.remove('refused');
  api('/api/write', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({controller: state.controller, name, value}),
  }).then(() => {
    $('alert').hidden = true;
    if (control.classList.contains('setter')) control.value = '';
  }).catch((e) => {
    control.classList.add('refused');
    showAlert(`${name}: ${e.error}${e.code ? ` [${e.code}]` : ''}`);
  }).finally(() => {
    state.busy.delete(name);
    control.disabled = false;
    control.focus();
  });
}

// Trend ---------------------------------------------------------------------------------------

function toggleTrend(name, on) {
  if (on) {
    const s = state.byName.get(name);
    state.trend.set(name, {colour: COLOURS[state.trend.size % COLOURS.length], points: s && s.value !== null ? [[Date.now(), s.value]] : []});
  } else {
    state.trend.delete(name);
  }
  const legend = $('legend');
  legend.textContent = '';
  for (const [n, t] of state.trend) {
    const li = document.createElement('li');
    const swatch = document.createElement('i');
    swatch.style.background = t.colour;  // through the object model: the page allows no inline style
    li.append(swatch, n);
    legend.appendChild(li);
  }
  $('trend-hint').hidden = state.trend.size > 0;
}

let lastTrend = 0;
function drawTrend() {
  const now = Date.now();
  if (now - lastTrend < 250) return;
  lastTrend = now;
  const canvas = $('trend');
  // Drawn at the size it is shown, so that the text stays the page's size.
  const ratio = window.devicePixelRatio || 1;
  const W = canvas.clientWidth, H = canvas.clientHeight, L = 60, B = 24;
  if (canvas.width !== Math.round(W * ratio)) { canvas.width = Math.round(W * ratio); canvas.height = Math.round(H * ratio); }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, W, H);
  let lo = Infinity, hi = -Infinity;
  for (const t of state.trend.values()) {
    while (t.points.length && t.points[0][0] < now - TREND_MS) t.points.shift();
    for (const [, v] of t.points) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  }
  if (!isFinite(lo)) { lo = 0; hi = 1; }
  if (hi === lo) { hi += 1; lo -= 1; }
  const x = (ms) => L + (W - L - 10) * (1 - (now - ms) / TREND_MS);
  const y = (v) => 10 + (H - B - 20) * (1 - (v - lo) / (hi - lo));
  g.strokeStyle = '#d9dee5'; g.fillStyle = '#5d6b7e'; g.font = '12px system-ui';
  for (let i = 0; i <= 4; ++i) {
    const v = lo + (hi - lo) * i / 4;
    g.beginPath(); g.moveTo(L, y(v)); g.lineTo(W - 10, y(v)); g.stroke();
    g.fillText(v.toPrecision(4), 4, y(v) + 4);
  }
  for (let m = 0; m <= 5; ++m) g.fillText(m === 0 ? 'now' : `-${m} min`, x(now - m * 60000) - 16, H - 6);
  for (const t of state.trend.values()) {
    g.strokeStyle = t.colour; g.lineWidth = 2; g.beginPath();
    t.points.forEach(([ms, v], i) => {
      // A step line: a value holds until the next one.
      if (i) g.lineTo(x(ms), y(t.points[i - 1][1]));
      (i ? g.lineTo : g.moveTo).call(g, x(ms), y(v));
    });
    if (t.points.length) g.lineTo(x(now), y(t.points[t.points.length - 1][1]));
    g.stroke();
  }
}

// Units, buses, tabs --------------------------------------------------------------------------

function loadTable(kind) {
  const q = new URLSearchParams();
  if (state.controller) q.set('controller', state.controller);
  const cols = kind === 'units' ? ['name', 'type', 'bus', 'address', 'logical', 'physical', 'access']
                                : ['name', 'type', 'logical', 'physical', 'access'];
  api(`/api/${kind}?${q}`).then((records) => {
    const body = $(kind).tBodies[0];
    body.textContent = '';
    for (const r of records) {
      const tr = body.insertRow();
      for (const c of cols) tr.insertCell().textContent = r[c];
    }
  }).catch((e) => showAlert(`${kind}: ${e.error}`));
}
document.querySelectorAll('.refresh').forEach((b) => b.addEventListener('click', () => loadTable(b.dataset.load)));

const tabs = [...document.querySelectorAll('[role=tab]')];
function select(tab) {
  for (const t of tabs) {
    const on = t === tab;
    t.setAttribute('aria-selected', on);
    t.tabIndex = on ? 0 : -1;
    $(t.getAttribute('aria-controls')).hidden = !on;
  }
  if (tab.id === 'tab-units') loadTable('units');
  if (tab.id === 'tab-buses') loadTable('buses');
  state.dirty = true;
}
tabs.forEach((t, i) => {
  t.addEventListener('click', () => select(t));
  t.addEventListener('keydown', (e) => {
    const d = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
    if (d) { const n = tabs[(i + d + tabs.length) % tabs.length]; select(n); n.focus(); }
  });
});
// The grid scrolls by keyboard too.
scroller.addEventListener('keydown', (e) => {
  const page = scroller.clientHeight - ROW;
  const by = {ArrowDown: ROW, ArrowUp: -ROW, PageDown: page, PageUp: -page}[e.key];
  if (by) { scroller.scrollTop += by; e.preventDefault(); }
});

// Start ---------------------------------------------------------------------------------------

function showLinks(controllers) {
  const pick = $('controller');
  for (const c of controllers) {
    const o = [...pick.options].find((x) => x.value === c.controller);
    if (!o) continue;
    o.textContent = `${c.link === 'up' ? '●' : '○'} ${c.controller}${c.link === 'up' ? '' : ' (link down)'}`;
    o.title = c.error || '';
  }
}

api('/api/controllers').then((info) => {
  state.readOnly = info.readOnly;
  state.controllers = info.controllers;
  $('readonly').hidden = !info.readOnly;
  const pick = $('controller');
  for (const c of info.controllers) {
    const o = document.createElement('option');
    o.value = c.controller; o.textContent = c.controller;
    pick.appendChild(o);
  }
  state.controller = info.controllers.length ? info.controllers[0].controller : null;
  showLinks(info.controllers);
  // Every controller's link, not only the one watched: the list says which are down.
  setInterval(() => api('/api/controllers').then((i) => showLinks(i.controllers)).catch(() => {}), 3000);
  pick.addEventListener('change', () => {
    state.controller = pick.value;
    state.trend.clear(); toggleTrend(null, false);
    watch();
    const open = tabs.find((t) => t.getAttribute('aria-selected') === 'true');
    if (open) select(open);
  });
  watch();
  requestAnimationFrame(draw);
}).catch((e) => showAlert(`The server refused the panel: ${e.error}`));
