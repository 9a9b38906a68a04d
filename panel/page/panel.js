/* The tuning panel's page: controls built from the plug-in's table, the
 * keyed picture rendered by the server, picking the key box, the U/V
 * distribution, and the settings as a preset and a command line. Every
 * address is relative to the page, whose path holds the server's token. */
'use strict';

const $ = (id) => document.getElementById(id);

const panel = {
  info: null,        // the server's state: table rows, values, frames, size
  frame: 1,
  zoom: 'fit',       // 'fit', 1 or 2 screen pixels per frame pixel
  ox: 0, oy: 0,      // where the frame's top left corner is, in canvas pixels
  tool: 'pick',
  split: false, splitAt: 0.5,
  keyed: null, keyedScale: 1, source: null, sourceKey: '',
  checker: true,     // what the key removed over a checkerboard, not black
  layered: null,     // the keyed picture with its alpha, when it is laid over the checkerboard
  hist: null, cursor: null,
  regions: [], drag: null,
  inflight: false, pending: false, renders: 0, ready: false,
};
window.panel = panel;

/* ---- talking to the server ---- */

async function call(path, options) {
  const res = await fetch(path, options);
  if (!res.ok) {
    let msg = res.status + ' ' + res.statusText;
    try { msg = (await res.json()).error || msg; } catch (e) { /* not JSON */ }
    throw new Error(msg);
  }
  return res;
}

async function picture(path) {
  const res = await call(path);
  const ms = res.headers.get('X-Render-Ms');
  return { bitmap: await createImageBitmap(await res.blob()), ms: ms };
}

function showError(msg) { $('error').textContent = msg || ''; }

/* ---- the picture ---- */

const checkerSquare = 8;                 // CSS pixels
const checkerGreys = ['#999999', '#666666'];

/* The checkerboard's tile, two squares by two, at the screen's pixels. */
function checkerPattern(g) {
  const n = Math.max(1, Math.round(checkerSquare * (window.devicePixelRatio || 1)));
  const t = document.createElement('canvas');
  t.width = t.height = 2 * n;
  const tg = t.getContext('2d');
  tg.fillStyle = checkerGreys[0];
  tg.fillRect(0, 0, 2 * n, 2 * n);
  tg.fillStyle = checkerGreys[1];
  tg.fillRect(n, 0, n, n);
  tg.fillRect(0, n, n, n);
  return g.createPattern(t, 'repeat');
}

/* The keyed picture (its colour laid over black, the plug-in's) with its
 * alpha, as a canvas of straight colour for the browser to lay over the
 * checkerboard: each colour divided by its alpha, as a PNG file of the key
 * holds it. */
function withAlpha(keyed, alpha) {
  const w = keyed.width, h = keyed.height, c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(alpha, 0, 0);
  const a = g.getImageData(0, 0, w, h).data;
  g.drawImage(keyed, 0, 0);
  const img = g.getImageData(0, 0, w, h), d = img.data;
  for (let i = 0; i < d.length; i += 4) {
    const al = a[i];
    if (al === 255) continue;
    for (let k = 0; k < 3; k++) d[i + k] = al ? Math.min(255, Math.floor((d[i + k] * 255 + (al >> 1)) / al)) : 0;
    d[i + 3] = al;
  }
  g.putImageData(img, 0, 0);
  return c;
}

function canvas() { return $('picture'); }

function frameScale() {
  if (panel.zoom !== 'fit') return 1;
  const k = fitFactor();
  let s = 1;
  for (const c of [8, 4, 2]) if (1 / c >= k) { s = c; break; }
  return s;
}

function fitFactor() {
  const c = canvas();
  return Math.min(c.width / panel.info.width, c.height / panel.info.height);
}

function factor() { return panel.zoom === 'fit' ? fitFactor() : panel.zoom * 1; }

function layout(centre) {
  const c = canvas();
  const dpr = window.devicePixelRatio || 1;
  c.width = Math.max(1, Math.round(c.clientWidth * dpr));
  c.height = Math.max(1, Math.round(c.clientHeight * dpr));
  const k = factor();
  if (panel.zoom === 'fit' || centre) {
    panel.ox = Math.round((c.width - panel.info.width * k) / 2);
    panel.oy = Math.round((c.height - panel.info.height * k) / 2);
  }
  clampPan();
}

function clampPan() {
  const c = canvas(), k = factor();
  const w = panel.info.width * k, h = panel.info.height * k;
  if (w <= c.width) panel.ox = Math.round((c.width - w) / 2);
  else panel.ox = Math.min(0, Math.max(c.width - w, panel.ox));
  if (h <= c.height) panel.oy = Math.round((c.height - h) / 2);
  else panel.oy = Math.min(0, Math.max(c.height - h, panel.oy));
}

function draw() {
  const c = canvas(), g = c.getContext('2d');
  g.fillStyle = '#111';
  g.fillRect(0, 0, c.width, c.height);
  if (!panel.keyed) return;
  const k = factor(), w = panel.info.width * k, h = panel.info.height * k;
  g.imageSmoothingEnabled = k < 1;
  if (panel.layered) {
    g.fillStyle = checkerPattern(g);
    g.fillRect(panel.ox, panel.oy, w, h);
    g.drawImage(panel.layered, panel.ox, panel.oy, w, h);
  } else {
    g.drawImage(panel.keyed, panel.ox, panel.oy, w, h);
  }
  if (panel.split && panel.source) {
    const at = Math.round(panel.ox + w * panel.splitAt);
    g.save();
    g.beginPath();
    g.rect(panel.ox, panel.oy, at - panel.ox, h);
    g.clip();
    g.drawImage(panel.source, panel.ox, panel.oy, w, h);
    g.restore();
    g.fillStyle = '#fff';
    g.fillRect(at, panel.oy, 1, h);
  }
  g.lineWidth = 1;
  g.setLineDash([4, 3]);
  for (const r of panel.regions.concat(panel.drag ? [panel.drag] : [])) {
    g.strokeStyle = r === panel.drag ? '#ff0' : '#f0f';
    g.strokeRect(panel.ox + r[0] * k + 0.5, panel.oy + r[1] * k + 0.5, r[2] * k, r[3] * k);
  }
  g.setLineDash([]);
}

/* Renders the frame with the current settings; while one render is on its
 * way, changes only mark that another is wanted, so a dragged slider
 * never queues up more than one. */
async function render() {
  if (panel.inflight) { panel.pending = true; return; }
  panel.inflight = true;
  const t0 = performance.now();
  try {
    const scale = frameScale();
    const p = await picture('api/render?frame=' + panel.frame + '&scale=' + scale);
    // the alpha only where it is not in the picture already: the composite over nothing
    const alpha = panel.checker && panel.info.transparent ?
      (await picture('api/alpha?frame=' + panel.frame + '&scale=' + scale)).bitmap : null;
    panel.keyed = p.bitmap;
    panel.layered = alpha ? withAlpha(p.bitmap, alpha) : null;
    panel.keyedScale = scale;
    $('timing').textContent = 'server ' + p.ms + ' ms, on screen ' + Math.round(performance.now() - t0) + ' ms';
    if (panel.split) await loadSource();
    draw();
    panel.renders++;
    panel.ready = true;
    showError('');
  } catch (e) {
    showError(e.message);
  } finally {
    panel.inflight = false;
  }
  if (panel.pending) { panel.pending = false; render(); }
}

async function loadSource() {
  const scale = frameScale(), key = panel.frame + '/' + scale;
  if (panel.sourceKey === key && panel.source) return;
  panel.source = (await picture('api/source?frame=' + panel.frame + '&scale=' + scale)).bitmap;
  panel.sourceKey = key;
}

/* ---- the U/V distribution ---- */

async function loadHistogram() {
  try {
    panel.hist = (await picture('api/histogram?frame=' + panel.frame)).bitmap;
  } catch (e) { showError(e.message); }
  drawHistogram();
}

function value(field) {
  const r = panel.info.rows.find((x) => x.field === field);
  return r ? r.number : 0;
}

function drawHistogram() {
  const c = $('histogram'), g = c.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, 256, 256);
  if (panel.hist) g.drawImage(panel.hist, 0, 0);
  const u = value('uclip') * 256, v = (1 - value('vclip')) * 256;
  g.strokeStyle = '#fff';
  g.lineWidth = 1;
  g.strokeRect(0.5, v + 0.5, u - 1, 256 - v - 1);
  g.fillStyle = '#fff';
  g.font = '10px sans-serif';
  g.fillText('uclip ' + value('uclip').toFixed(3) + ', vclip ' + value('vclip').toFixed(3), 4, 12);
  if (panel.cursor) {
    // a colour beyond the plane's 0..1 at its edge
    const clamp = (t) => Math.max(0, Math.min(1, t));
    const x = clamp(panel.cursor.U) * 256, y = (1 - clamp(panel.cursor.V)) * 256;
    g.strokeStyle = panel.cursor.kept ? '#f44' : '#4f4';
    g.beginPath();
    g.arc(x, y, 4, 0, 2 * Math.PI);
    g.stroke();
  }
}

/* ---- the controls, from the table ---- */

/* The grid a number's control steps on: 1 for whole numbers, else the
 * power of ten that cuts its range into at least 1000 steps (0.001 for
 * the key box's 0..1, 0.01 for 0..10). */
function gridOf(r) {
  if (r.kind === 'int') return 1;
  const span = r.max - r.min;
  const e = span > 0 ? Math.floor(Math.log10(span / 1000) + 1e-9) : -3;
  return e < 0 ? 1 / Math.pow(10, -e) : Math.pow(10, e);
}

/* A value on the grid, written with the grid's decimals. */
function onGrid(v, step) {
  const decimals = Math.max(0, Math.round(-Math.log10(step)));
  return String(Number((Math.round(Number(v) / step) * step).toFixed(decimals)));
}

function buildControls() {
  const form = $('controls');
  form.textContent = '';
  for (const r of panel.info.rows) {
    const box = document.createElement('div');
    box.className = 'ctl';
    box.dataset.field = r.field;
    const label = document.createElement('label');
    const name = document.createElement('span');
    name.textContent = r.label;
    const field = document.createElement('span');
    field.className = 'field';
    field.textContent = r.field;
    label.append(name, field);
    box.append(label);
    box.title = r.tip + '\n' + r.field + ' takes ' + r.allowed;
    let input;
    if ((r.kind === 'tog3' || r.kind === 'int') && r.states.length) {
      input = document.createElement('div');
      input.className = 'states';
      r.states.forEach((s, i) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = s;
        b.dataset.state = i;
        b.addEventListener('click', () => set(r.field, s));
        input.append(b);
      });
    } else if (r.kind === 'tog3') {
      input = document.createElement('div');
      input.className = 'states';
      for (let i = 0; i < 3; i++) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = String(i);
        b.dataset.state = i;
        b.addEventListener('click', () => set(r.field, String(i)));
        input.append(b);
      }
    } else if (r.kind === 'tog') {
      input = document.createElement('input');
      input.type = 'checkbox';
      input.addEventListener('change', () => set(r.field, input.checked ? 'on' : 'off'));
    } else if (r.kind === 'color') {
      input = document.createElement('span');
      const col = document.createElement('input');
      col.type = 'color';
      const alpha = document.createElement('input');
      alpha.type = 'number';
      alpha.min = 0; alpha.max = 255; alpha.step = 1;
      alpha.title = 'alpha, 0 to 255';
      const send = () => set(r.field, col.value + (Number(alpha.value) | 0).toString(16).padStart(2, '0'));
      col.addEventListener('input', send);
      alpha.addEventListener('change', send);
      input.append(col, alpha);
    } else {
      input = document.createElement('span');
      const range = document.createElement('input');
      range.type = 'range';
      range.min = r.min; range.max = r.max;
      const step = gridOf(r);
      range.step = step;
      const num = document.createElement('input');
      num.type = 'number';
      num.min = r.min; num.max = r.max; num.step = step;
      range.addEventListener('input', () => {
        const v = onGrid(range.value, step);
        num.value = v;
        set(r.field, v);
      });
      num.addEventListener('change', () => set(r.field, num.value));
      input.append(range, num);
    }
    input.classList.add('input');
    box.append(input);
    const tip = document.createElement('div');
    tip.className = 'tip';
    tip.textContent = r.tip;
    box.append(tip);
    form.append(box);
  }
  const show = panel.info.rows.find((x) => x.field === 'showchannel');
  const displays = $('displays');
  displays.textContent = '';
  if (show) {
    show.states.forEach((s, i) => {
      const b = document.createElement('button');
      b.textContent = s;
      b.id = 'display-' + s;
      b.dataset.state = i;
      b.title = 'display ' + i + ': ' + s;
      b.addEventListener('click', () => set('showchannel', s));
      displays.append(b);
    });
  }
}

/* Shows the values the server holds. */
function syncControls() {
  for (const r of panel.info.rows) {
    const box = document.querySelector('.ctl[data-field="' + r.field + '"]');
    if (!box) continue;
    for (const b of box.querySelectorAll('button[data-state]')) b.classList.toggle('on', Number(b.dataset.state) === r.number);
    const check = box.querySelector('input[type=checkbox]');
    if (check) check.checked = r.number !== 0;
    const col = box.querySelector('input[type=color]');
    if (col) {
      col.value = r.value.slice(0, 7).toLowerCase();
      box.querySelector('input[type=number]').value = parseInt(r.value.slice(7, 9) || 'ff', 16);
    } else {
      for (const i of box.querySelectorAll('input[type=range], input[type=number]')) {
        if (document.activeElement !== i) i.value = i.type === 'number' ? r.value : r.number;
      }
    }
  }
  for (const b of $('displays').querySelectorAll('button')) b.classList.toggle('on', Number(b.dataset.state) === value('showchannel'));
  syncRefine();
  drawHistogram();
}

/* The refine switch and its settings as the server holds them; the
 * settings are edited while it is on. */
function syncRefine() {
  const r = panel.info.refine;
  $('refine').checked = r.on;
  for (const [id, v] of [['refine-radius', r.radius], ['refine-eps', r.eps], ['refine-reach', r.reach]]) {
    const i = $(id);
    i.disabled = !r.on;
    if (document.activeElement !== i) i.value = v;
  }
  const soft = r.soft ? 'the soft matte' + (r.grain ? ', grain ' + r.grain : '') : '';
  $('refine-note').textContent = r.on && !r.applies ? 'this display shows the hard key; the refinement applies to the composite'
    : r.on && soft ? soft + ' (--refine=' + r.text + ')' : '';
}

/* Sends the switch, and the settings with it when it is on: the soft
 * matte's when the switch turns it back on, the guided filter's when one
 * of them changed. */
function sendRefine(ev) {
  if (!$('refine').checked) return set('refine', 'off');
  const r = panel.info.refine;
  if (r.soft && ev && ev.target === $('refine')) return set('refine', 'soft' + (r.grain ? ',grain=' + r.grain : ''));
  return set('refine', 'radius=' + $('refine-radius').value + ',eps=' + $('refine-eps').value +
    ',reach=' + $('refine-reach').value);
}

async function refreshResult() {
  try {
    $('preset').value = await (await call('api/preset')).text();
    $('command').value = await (await call('api/command')).text();
  } catch (e) { showError(e.message); }
}

function applyState(s) {
  panel.info = s;
  syncControls();
  refreshResult();
  if (panel.cursor) readPixel(panel.cursor.x, panel.cursor.y);
}

/* Sends one NAME=VALUE; the server checks it against the table. The
 * changes go one after another, in the order made, and only the answer to
 * the last one made is shown: an answer to an earlier one, shown while a
 * later change is on its way, would set the control back under the
 * user's hand (three quick arrow steps would come to two). */
const changes = { chain: Promise.resolve(), waiting: 0 };
function set(field, val) {
  changes.waiting++;
  changes.chain = changes.chain.then(() => sendChange(field, val));
  return changes.chain;
}

async function sendChange(field, val) {
  let state = null, error = null;
  try {
    const res = await call('api/set', { method: 'POST', body: field + '=' + val + '\n' });
    state = await res.json();
  } catch (e) {
    error = e;
  }
  const last = --changes.waiting === 0;
  if (error) {
    showError(error.message);
    if (last) syncControls();
  } else if (last) {
    applyState(state);
    render();
  }
}

/* ---- picking ---- */

function report(j) {
  const p = $('suggestion');
  if (!j.found) {
    p.textContent = j.warning;
    p.className = 'report warn';
    return;
  }
  p.textContent = 'backing ' + j.colour + ', ' + (100 * j.share).toFixed(1) + ' % of the frame; the box removes ' +
    (100 * j.removed).toFixed(2) + ' % of it and ' + (100 * j.lost).toFixed(2) + ' % of the rest. ' + j.set.join(' ') +
    (j.warning ? ' ' + j.warning : '');
  p.className = j.warning ? 'report warn' : 'report';
}

async function suggest(regions) {
  try {
    const res = await call('api/suggest', { method: 'POST', body: JSON.stringify({ frame: panel.frame, regions: regions }) });
    const j = await res.json();
    report(j);
    applyState(j.state);
    render();
  } catch (e) { showError(e.message); }
}

/* The key box and the soft matte found from the frame (auto_key), applied
 * on the server; the line of flags it applied is the read-out. */
async function autoKey() {
  const p = $('suggestion');
  try {
    const res = await call('api/auto', { method: 'POST', body: JSON.stringify({ frame: panel.frame }) });
    const j = await res.json();
    const warning = j.suggestion.warning;
    p.textContent = 'auto: ' + j.line + (warning ? ' ' + warning : '');
    p.className = warning ? 'report warn' : 'report';
    applyState(j.state);
    render();
  } catch (e) {
    p.textContent = e.message;
    p.className = 'report warn';
  }
}

function imageAt(ev) {
  const c = canvas(), r = c.getBoundingClientRect(), dpr = window.devicePixelRatio || 1, k = factor();
  return [((ev.clientX - r.left) * dpr - panel.ox) / k, ((ev.clientY - r.top) * dpr - panel.oy) / k];
}

function clampToFrame(p) {
  return [Math.max(0, Math.min(panel.info.width, p[0])), Math.max(0, Math.min(panel.info.height, p[1]))];
}

/* Y, U or V as the read-out shows it: the bounds are set from 0 to 1, and
 * a value past them (V up to 1.115 for pure red, down to -0.115 for cyan)
 * says so. */
function onAxis(name, v, bounds) {
  const t = name + ' ' + v.toFixed(3);
  return v < 0 || v > 1 ? t + ' (outside the 0..1 of ' + bounds + ')' : t;
}

let pixelBusy = false, pixelNext = null;
async function readPixel(x, y) {
  if (pixelBusy) { pixelNext = [x, y]; return; }
  pixelBusy = true;
  try {
    const j = await (await call('api/pixel?frame=' + panel.frame + '&x=' + x + '&y=' + y)).json();
    panel.cursor = j;
    const num = (v) => (Number.isInteger(v) ? String(v) : v.toFixed(3));
    const rgb = j.rgb.map(num).join(', ');
    $('pixel').textContent = x + ',' + y + '  RGB ' + rgb + '  ' + onAxis('Y', j.Y, 'ymin and ymax') + ' ' +
      onAxis('U', j.U, 'uclip') + ' ' + onAxis('V', j.V, 'vclip') + '  ' + j.verdict +
      (j.fails.length ? ' (' + j.fails.join(', ') + ')' : '') + ('alpha' in j ? '  alpha ' + num(j.alpha) : '') +
      (j.note ? '; ' + j.note : '');
    drawHistogram();
  } catch (e) { /* outside the frame */ }
  pixelBusy = false;
  if (pixelNext) { const n = pixelNext; pixelNext = null; readPixel(n[0], n[1]); }
}

function setupPointer() {
  const c = canvas();
  let panFrom = null;
  c.addEventListener('mousedown', (ev) => {
    if (panel.tool === 'pan' || ev.button === 1) {
      panFrom = [ev.clientX, ev.clientY, panel.ox, panel.oy];
      return;
    }
    const p = clampToFrame(imageAt(ev));
    panel.drag = [Math.floor(p[0]), Math.floor(p[1]), 0, 0];
    panel.dragFrom = p;
    panel.dragAdds = ev.shiftKey;
  });
  window.addEventListener('mousemove', (ev) => {
    if (panFrom) {
      const dpr = window.devicePixelRatio || 1;
      panel.ox = panFrom[2] + (ev.clientX - panFrom[0]) * dpr;
      panel.oy = panFrom[3] + (ev.clientY - panFrom[1]) * dpr;
      clampPan();
      draw();
      return;
    }
    if (panel.drag) {
      const p = clampToFrame(imageAt(ev)), a = panel.dragFrom;
      const x0 = Math.floor(Math.min(a[0], p[0])), y0 = Math.floor(Math.min(a[1], p[1]));
      const x1 = Math.ceil(Math.max(a[0], p[0])), y1 = Math.ceil(Math.max(a[1], p[1]));
      panel.drag = [x0, y0, x1 - x0, y1 - y0];
      draw();
    }
  });
  window.addEventListener('mouseup', () => {
    panFrom = null;
    if (!panel.drag) return;
    const r = panel.drag;
    panel.drag = null;
    if (r[2] >= 2 && r[3] >= 2) {
      panel.regions = panel.dragAdds ? panel.regions.concat([r]) : [r];
      suggest(panel.regions);
    }
    draw();
  });
  c.addEventListener('mousemove', (ev) => {
    const p = imageAt(ev), x = Math.floor(p[0]), y = Math.floor(p[1]);
    if (x >= 0 && y >= 0 && x < panel.info.width && y < panel.info.height) readPixel(x, y);
  });
}

/* ---- the header's controls ---- */

function setZoom(z) {
  panel.zoom = z;
  for (const [id, v] of [['zoom-fit', 'fit'], ['zoom-1', 1], ['zoom-2', 2]]) $(id).classList.toggle('on', v === z);
  layout(true);
  render();
}

function setTool(t) {
  panel.tool = t;
  $('tool-pick').classList.toggle('on', t === 'pick');
  $('tool-pan').classList.toggle('on', t === 'pan');
  canvas().classList.toggle('pan', t === 'pan');
}

async function start() {
  try {
    panel.info = await (await call('api/state')).json();
  } catch (e) {
    showError(e.message);
    return;
  }
  document.title = 'chromasieve tune: ' + panel.info.shot;
  $('shot').textContent = panel.info.shot;
  panel.frame = panel.info.first;
  const fr = $('frame');
  fr.min = panel.info.first;
  fr.max = panel.info.last;
  fr.value = panel.frame;
  $('frame-box').hidden = panel.info.last === panel.info.first;
  fr.addEventListener('input', () => {
    panel.frame = Number(fr.value);
    $('frame-no').textContent = fr.value;
    render();
    loadHistogram();
  });
  $('frame-no').textContent = panel.frame;
  buildControls();
  syncControls();
  refreshResult();
  $('zoom-fit').addEventListener('click', () => setZoom('fit'));
  $('zoom-1').addEventListener('click', () => setZoom(1));
  $('zoom-2').addEventListener('click', () => setZoom(2));
  $('tool-pick').addEventListener('click', () => setTool('pick'));
  $('tool-pan').addEventListener('click', () => setTool('pan'));
  $('split').addEventListener('change', () => { panel.split = $('split').checked; render(); });
  panel.checker = $('checker').checked;
  $('checker').addEventListener('change', () => { panel.checker = $('checker').checked; render(); });
  $('refine').addEventListener('change', sendRefine);
  $('refine-radius').addEventListener('change', sendRefine);
  $('refine-eps').addEventListener('change', sendRefine);
  $('refine-reach').addEventListener('change', sendRefine);
  $('find').addEventListener('click', () => { panel.regions = []; suggest([]); });
  $('auto').addEventListener('click', () => { panel.regions = []; autoKey(); });
  $('clear-regions').addEventListener('click', () => { panel.regions = []; draw(); });
  canvas().addEventListener('wheel', (ev) => {
    if (!panel.split) return;
    ev.preventDefault();
    panel.splitAt = Math.max(0, Math.min(1, panel.splitAt + (ev.deltaY > 0 ? 0.05 : -0.05)));
    draw();
  });
  setupPointer();
  window.addEventListener('resize', () => { layout(false); draw(); });
  layout(true);
  render();
  loadHistogram();
}

/* For tests and for people at the console: the RGBA bytes of the keyed
 * picture as the page last drew it, at the size it came in. */
panel.keyedPixels = function () {
  const b = panel.keyed, c = document.createElement('canvas');
  c.width = b.width;
  c.height = b.height;
  const g = c.getContext('2d');
  g.drawImage(b, 0, 0);
  const d = g.getImageData(0, 0, b.width, b.height).data;
  let s = '';
  for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
  return { width: b.width, height: b.height, rgba: btoa(s) };
};
/* The frame's part of the visible canvas, at 1:1 only, RGBA as shown. */
panel.viewPixels = function () {
  if (factor() !== 1) return null;
  const c = canvas(), w = Math.min(panel.info.width, c.width - panel.ox), h = Math.min(panel.info.height, c.height - panel.oy);
  const d = c.getContext('2d').getImageData(panel.ox, panel.oy, w, h).data;
  let s = '';
  for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
  return { width: w, height: h, rgba: btoa(s) };
};
/* Where a point of the frame is on the page, in CSS pixels. */
panel.onPage = function (x, y) {
  const r = canvas().getBoundingClientRect(), dpr = window.devicePixelRatio || 1, k = factor();
  return [r.left + (panel.ox + x * k) / dpr, r.top + (panel.oy + y * k) / dpr];
};
panel.idle = () => panel.ready && !panel.inflight && !panel.pending;

start();
