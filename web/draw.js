// Pictures: a take's level from its peaks (min and max per column, made
// off the page's thread), with the playing position; level meters read
// from analysers on the page's thread. Meters are pictures, not live
// regions: a screen reader reads them when asked, it is not talked at.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

export function drawPeaks(canvas, peaks, { at = -1, stale = false } = {}) {
  const w = canvas.width = Math.max(1, Math.round(canvas.clientWidth * devicePixelRatio)) || 600;
  const h = canvas.height = Math.max(1, Math.round(canvas.clientHeight * devicePixelRatio)) || 80;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#3a3d40';
  g.beginPath(); g.moveTo(0, h / 2); g.lineTo(w, h / 2); g.stroke();
  if (!peaks) return;
  const { lo, hi } = peaks, cols = lo.length;
  g.fillStyle = stale ? '#8a7a5c' : '#e3a53c';
  for (let px = 0; px < w; px++) {
    const a = Math.floor(px * cols / w), b = Math.max(a + 1, Math.floor((px + 1) * cols / w));
    let l = 0, u = 0;
    for (let c = a; c < b && c < cols; c++) { if (lo[c] < l) l = lo[c]; if (hi[c] > u) u = hi[c]; }
    l = Math.max(-1, l); u = Math.min(1, u);
    g.fillRect(px, h / 2 - u * h / 2, 1, Math.max(1, (u - l) * h / 2));
  }
  if (at >= 0 && at <= 1) {
    g.fillStyle = '#eceae4';
    g.fillRect(Math.round(at * (w - 1)), 0, Math.max(1, devicePixelRatio), h);
  }
}

// Meters: an analyser on each node given, drawn every frame while the
// context runs. Returns a stop function.
export function meters(ctx, pairs) {
  const live = pairs.filter(([node]) => node).map(([node, meter, text]) => {
    const a = new AnalyserNode(ctx, { fftSize: 2048 });
    node.connect(a);
    return { a, buf: new Float32Array(2048), meter, text, shown: '' };
  });
  let running = true;
  const show = (m, db) => {
    m.meter.value = Math.max(-60, db);
    const t = db === -Infinity ? '−∞ dB' : `${db.toFixed(0).replace('-', '−')} dB`;
    if (t !== m.shown) { m.text.textContent = t; m.shown = t; }
  };
  const tick = () => {
    if (!running || ctx.state === 'closed') { for (const m of live) show(m, -Infinity); return; }
    for (const m of live) {
      m.a.getFloatTimeDomainData(m.buf);
      let p = 0;
      for (const x of m.buf) { const v = Math.abs(x); if (v > p) p = v; }
      show(m, p > 0 ? 20 * Math.log10(p) : -Infinity);
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return () => { running = false; for (const m of live) show(m, -Infinity); };
}
