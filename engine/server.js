// The sample engine shipped as the seed bundle. The launcher runs it with
// HOSTNAME, PORT and KESTRUNE_BUNDLE_VERSION set, waits for /api/health to
// name this product and version, and asks it to leave through /api/shutdown.
'use strict';

const http = require('http');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number(process.env.PORT || 47231);
const bundleVersion = process.env.KESTRUNE_BUNDLE_VERSION || '';

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The page runs inside the launcher's window, where the shell injects
// window.__SHELL__; in a plain browser it only shows the version.
const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrune</title>
<style>
  body { font: 15px system-ui, sans-serif; margin: 3rem auto; max-width: 32rem; color: #222; }
  h1 { font-size: 1.4rem; margin: 0 0 .25rem; }
  .muted { color: #666; }
  .notice { margin-top: 1.5rem; padding: .75rem 1rem; border: 1px solid #ccc; border-radius: 6px; }
  .error { color: #b00020; white-space: pre-wrap; overflow-wrap: anywhere; }
  button { margin-top: .5rem; }
  [hidden] { display: none; }
</style>
</head>
<body>
<h1>Kestrune</h1>
<p class="muted">Engine bundle <span id="version">${escapeHtml(bundleVersion)}</span></p>
<p id="status" class="muted"></p>
<div id="bundle-update" class="notice" hidden>
  <div>Version <span id="bundle-update-version"></span> is ready.</div>
  <button id="apply">Refresh now</button>
  <div id="apply-error" class="error"></div>
</div>
<div id="app-update" class="notice" hidden>
  <div>Kestrune <span id="app-update-version"></span> is installed.</div>
  <button id="restart">Restart to update</button>
  <div id="restart-error" class="error"></div>
</div>
<script>
(() => {
  const shell = window.__SHELL__;
  if (!shell) return;
  const $ = (id) => document.getElementById(id);

  function offerBundle(version) {
    $('bundle-update-version').textContent = version;
    $('bundle-update').hidden = false;
    $('status').textContent = '';
  }
  function offerApp(version) {
    $('app-update-version').textContent = version;
    $('app-update').hidden = false;
  }
  // On success the launcher reloads this window or relaunches itself, so
  // only a failure ever comes back here.
  function runCommand(name, button, errorBox) {
    button.disabled = true;
    errorBox.textContent = '';
    shell.core.invoke(name).catch((error) => {
      errorBox.textContent = String(error);
      button.disabled = false;
    });
  }

  shell.core.invoke('ota_status').then((status) => {
    if (status.pendingVersion) offerBundle(status.pendingVersion);
    // The update event may have come first; it wins over "Up to date".
    else if ($('bundle-update').hidden) $('status').textContent = 'Up to date';
  }, (error) => { $('status').textContent = String(error); });

  shell.event.listen('kestrune://update-ready', (event) => offerBundle(event.payload.version));
  shell.event.listen('kestrune://app-update-ready', (event) => offerApp(event.payload.version));
  $('apply').addEventListener('click', () => runCommand('apply_pending_update', $('apply'), $('apply-error')));
  $('restart').addEventListener('click', () => runCommand('restart_to_update', $('restart'), $('restart-error')));
})();
</script>
</body>
</html>
`;

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// The port is open to every local program, and through a cross-site form or
// a rebound DNS name to every web page the user has open. Only requests
// addressed to this server by its own address are served, and of those the
// ones that change something only when they come from this server's own
// pages or carry no Origin at all (the launcher sends none).
const ownAuthority = `${host}:${port}`;
const ownOrigin = `http://${ownAuthority}`;
const safeMethods = new Set(['GET', 'HEAD', 'OPTIONS']);

function refused(req) {
  if (req.headers.host !== ownAuthority) return true;
  const origin = req.headers.origin;
  return !safeMethods.has(req.method) && origin !== undefined && origin !== ownOrigin;
}

const server = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  if (refused(req)) {
    sendJson(res, 403, { error: 'forbidden' });
  } else if (req.method === 'GET' && path === '/api/health') {
    sendJson(res, 200, { data: { app: 'kestrune', bundleVersion } });
  } else if (req.method === 'POST' && path === '/api/shutdown') {
    sendJson(res, 200, { data: { stopping: true } });
    res.on('finish', () => {
      console.log('shutdown requested');
      process.exit(0);
    });
  } else if (req.method === 'GET' && path === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page);
  } else {
    sendJson(res, 404, { error: 'not found' });
  }
});

server.listen(port, host, () => {
  console.log(`Kestrune engine ${bundleVersion} listening on http://${host}:${port}`);
});
