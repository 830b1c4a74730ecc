// The page offline: every file it needs is kept at the first visit, and
// afterwards each is asked of the network first (so a new build is seen at
// once) and taken from the keep when there is no network.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
const KEEP = 'kestrum-page-v1';
const PAGE = ['./', 'index.html', 'style.css', 'icon.svg', 'manifest.webmanifest',
  'app.js', 'audio.js', 'board.js', 'controls.js', 'decode.js', 'draw.js', 'face.js', 'kestrum.js', 'live.js',
  'midi.js', 'playback.js', 'riff.js', 'settings.js', 'take.js', 'tuner.js', 'wav.js', 'worklet.js', 'render-worker.js',
  'dist/kestrum-wasm.wasm', 'dist/kestrum-wasm.mjs', 'dist/controls.js', 'dist/board.json'];

self.addEventListener('install', (e) => {
  e.waitUntil((async () => {
    const keep = await caches.open(KEEP);
    await keep.addAll(PAGE);
    // the board's patch, abstractions and the data it reads, as the build lists them
    const made = await (await fetch('dist/board.json')).json();
    await keep.addAll([made.patch, ...made.files, ...(made.data || [])].map((f) => `dist/${f}`));
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (e) => {
  e.waitUntil((async () => {
    for (const k of await caches.keys()) if (k !== KEEP) await caches.delete(k);
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  if (e.request.method !== 'GET' || url.origin !== location.origin) return;
  e.respondWith((async () => {
    const keep = await caches.open(KEEP);
    try {
      const r = await fetch(e.request);
      if (r.ok) keep.put(e.request, r.clone());
      return r;
    } catch (err) {
      const kept = await keep.match(e.request, { ignoreSearch: true });
      if (kept) return kept;
      throw err;
    }
  })());
});
