// Stand-in UI: calls every application command and shows answers and events.
import { startVoicePanel, startWatchWindow, WATCH_PREFIX } from './voice.js';

const bridge = window.__TAVRO_INTERNALS__;

// Example arguments of commands, one row each; the console lists every command of the
// router's table (a command without an example gets a row with no arguments).
const EXAMPLES = {
  deep_link_summary: [{ url: 'tavro://room/lobby?mode=call' }],
  log_from_webview: [{ level: 'info', message: 'hello from the page' }],
  set_window_opaque: [{ opaque: true }],
  open_panel_window: [{ instanceId: '1', section: 'notes' }],
  close_panel_window: [{ instanceId: '1' }],
  focus_panel_window: [{ instanceId: '1' }],
  set_branded_cursor: [{ enabled: true }],
  flatten_markup: [{
    sourcePngBase64: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
    markup: { shapes: [{ kind: 'step', at: { x: 0.5, y: 0.5 }, colour: '#34C759', size: 0.1 }] },
  }],
  voice_join: [{ roomId: '00000000-0000-4000-8000-000000000000', gatewayUrl: 'wss://voice.example/voice', token: '' }],
  voice_set_mute: [{ muted: true }],
  voice_set_input_device: [{ deviceId: null }],
  voice_set_output_device: [{ deviceId: null }],
  voice_set_spatial_audio: [{ enabled: true }],
  voice_set_person_volume: [{ userId: '00000000-0000-4000-8000-000000000000', volume: 1 }],
  voice_set_person_muted: [{ userId: '00000000-0000-4000-8000-000000000000', muted: true }],
  voice_screen_share_start: [{ sourceId: 'display:portal' }],
  voice_unwatch_screen_share: [{ producerId: '00000000-0000-4000-8000-000000000000' }],
  voice_capture_source_preview: [{ sourceId: 'display:portal', maxSide: 256 }],
  voice_overlay_publish: [{ state: { inCall: true, connecting: false, participants: [
    { name: 'Me', level: 0.4, muted: false, isSelf: true, speaking: true }] } }],
  voice_overlay_set_layer: [{ enabled: false }],
  voice_overlay_inject: [{ windowTitle: '' }],
  voice_note_start: [{ deviceId: null }],
  voice_note_play: [{ url: 'draft', rate: 'normal', positionMs: 0, deviceId: null }],
  voice_note_seek: [{ positionMs: 0 }],
  voice_note_set_rate: [{ rate: 'oneAndAHalf' }],
  voice_note_transcribe: [{ language: null }],
  layout_get: [{ identity: 'me' }],
  layout_set: [
    { identity: 'me', mutation: { kind: 'tree', value: { dock: [] }, baseRevision: 0 } },
    { identity: 'me', mutation: { kind: 'panelState', instanceId: '1', value: { open: true } } }],
  pick_files: [{ request: { multiple: true, extensions: ['png', 'jpg'] } }],
  read_picked_bytes: [{ path: '/tmp/shot.png' }],
  session_save: [{ refreshToken: 'token', deviceId: null }],
};

// Events the page always listens to.
const EVENTS = ['deep-link', 'panel:close', 'layout:changed', 'update://downloading', 'update://ready'];

const logList = document.getElementById('log');

function show(kind, text) {
  const li = document.createElement('li');
  li.className = kind;
  li.textContent = text;
  logList.prepend(li);
}

// Mirrors a line into the native log so it can be followed from outside.
function report(text) {
  return bridge.invoke('log_from_webview', { level: 'info', message: text }).catch(() => {});
}

async function call(name, args) {
  try {
    const value = await bridge.invoke(name, args);
    const text = value instanceof ArrayBuffer ? `${value.byteLength} bytes` : JSON.stringify(value);
    show('answer', `${name} -> ${text}`);
    return value;
  } catch (err) {
    show('error', `${name} failed: ${JSON.stringify(err)}`);
    throw err;
  }
}

function commandRow(name, args) {
  const row = document.createElement('div');
  row.className = 'command';
  row.dataset.command = name;
  const label = document.createElement('code');
  label.textContent = name;
  const input = document.createElement('input');
  input.value = JSON.stringify(args);
  input.setAttribute('aria-label', `${name} arguments`);
  const button = document.createElement('button');
  button.textContent = 'Invoke';
  button.addEventListener('click', () => {
    let parsed;
    try { parsed = JSON.parse(input.value || '{}'); } catch (e) { show('error', `bad JSON: ${e.message}`); return; }
    call(name, parsed).catch(() => {});
  });
  row.append(label, input, button);
  return row;
}

// Events whose payload is a list of links.
const LINK_EVENTS = ['deep-link', 'deep-link://new-url'];

// Links reach the log only in the native summary form (scheme, host, one
// "/<redacted>" per path segment, query parameter names), never in full.
function summaries(urls) {
  if (!Array.isArray(urls)) return Promise.resolve('<not a list of links>');
  return Promise.all(urls.map((url) => bridge.invoke('deep_link_summary', { url: String(url) })
    .catch(() => '<unavailable>')));
}

async function listenTo(name) {
  await bridge.listen(name, async ({ event, payload }) => {
    show('event', `${event} ${JSON.stringify(payload)}`);
    const logged = LINK_EVENTS.includes(event) ? await summaries(payload) : payload;
    await report(`event ${event} ${JSON.stringify(logged)}`);
    if (event === 'deep-link') {
      const urls = await bridge.invoke('deep_link_launch_urls', {});
      await report(`deep_link_launch_urls ${JSON.stringify(await summaries(urls))}`);
    }
  });
  const li = document.createElement('li');
  li.textContent = name;
  document.getElementById('listening').append(li);
}

async function start() {
  if (!bridge) {
    document.getElementById('bridge').textContent = 'bridge: unavailable';
    return;
  }
  const { windowLabel } = bridge.metadata;
  // A watch window's label carries the producer's id, which is nothing to a person.
  document.getElementById('label').textContent = windowLabel.startsWith(WATCH_PREFIX) ? 'screen share' : windowLabel;
  if (windowLabel.startsWith(WATCH_PREFIX)) {
    document.body.classList.add('watching');
    document.getElementById('watch').hidden = false;
  }
  const commands = document.getElementById('commands');
  try {
    for (const name of await bridge.invoke('command_names', {})) {
      for (const args of EXAMPLES[name] ?? [{}]) commands.append(commandRow(name, args));
    }
  } catch (err) {
    show('error', `command_names failed: ${JSON.stringify(err)}`);
  }
  document.getElementById('listen-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const name = document.getElementById('listen-name').value.trim();
    if (name) listenTo(name).catch((err) => show('error', `listen failed: ${JSON.stringify(err)}`));
  });
  for (const name of EVENTS) await listenTo(name);
  await bridge.invoke('set_window_opaque', { opaque: true });
  await bridge.invoke('plugin:window|show', {});
  const badge = document.getElementById('bridge');
  badge.textContent = 'bridge: ready';
  badge.classList.add('ok');
  const urls = await call('deep_link_launch_urls', {});
  await report(`ui ready in ${windowLabel}, launch links ${JSON.stringify(await summaries(urls))}`);
  if (windowLabel.startsWith(WATCH_PREFIX)) await startWatchWindow(bridge, windowLabel, show);
  else await startVoicePanel(bridge, show);
}

start().catch((err) => show('error', `start failed: ${JSON.stringify(err)}`));
