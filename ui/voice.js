// Voice panel: join a room, see who is there and who speaks, steer the own microphone,
// the devices and the per-person mix; and the watch window of a screen share.
import { WatchView } from './watch.js';

// The shortest time between two updates of the own level meter.
const LEVEL_PERIOD_MS = 250;

export const VOICE_EVENTS = [
  'voice://connection-state',
  'voice://participant-producer',
  'voice://participant-producer-closed',
  'voice://participant-seat',
  'voice://person-mix',
  'voice://reception',
  'voice://active-speakers',
  'voice://self-level',
  'voice://call-stats',
  'voice://self-state',
  'voice://self-screen-share',
  'voice://error',
];

// Windows that show one share: "panel-watch__<producer id>", or "...__own" for the own share.
export const WATCH_PREFIX = 'panel-watch__';

const $ = (id) => document.getElementById(id);

// Input types whose field takes typed text (a space among it).
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'email', 'password', 'tel', 'number']);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k in node) node[k] = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

// The call engine's message for each of its error codes (its display text without the detail),
// for a failed call whose reason the log does not give.
const ERROR_MESSAGES = {
  'voice.error.connect_failed': 'signaling connect failed',
  'voice.error.protocol': 'signaling protocol error',
  'voice.error.signaling_closed': 'signaling closed',
  'voice.error.server_rejected': 'server rejected',
  'voice.error.udp_blocked': 'ICE/DTLS handshake timed out, UDP path blocked',
  'voice.error.mic_unavailable': 'no input device / microphone permission denied',
  'voice.error.output_unavailable': 'no output device available',
  'voice.error.device': 'audio device error',
  'voice.error.device_switched': 'audio device error, switched to the system default',
  'voice.error.codec': 'audio codec error',
  'voice.error.not_in_call': 'not connected to a Drop',
  'voice.error.already_in_call': 'already connected to a Drop',
  'voice.error.disconnected': 'disconnected by the server',
  'voice.error.internal': 'internal error',
};

// A failed call: the engine's message (from its log line, else the one for the code) with the
// code. A call joined muted starts no capture, so without a microphone listening still works.
function callFailureText(code, reason) {
  const text = `${reason ?? ERROR_MESSAGES[code] ?? 'the call failed'} (${code})`;
  if (code === 'voice.error.mic_unavailable') return `${text}: there is no microphone; tick mute and join again to listen`;
  if (code === 'voice.error.device') return `${text}: no usable microphone or speaker; with a speaker, tick mute and join again to listen`;
  return text;
}

// What the page keeps across a reload of its window: the join fields (never the token), and
// the mute it last knew with the reason it showed.
const KEPT_JOIN = 'tavro.voice.join';
const KEPT_MUTED = 'tavro.voice.muted';

function kept(key) {
  try { return JSON.parse(sessionStorage.getItem(key)); } catch (_) { return null; }
}

function keep(key, value) {
  try { sessionStorage.setItem(key, JSON.stringify(value)); } catch (_) { /* not kept */ }
}

// The controller's log line of a failed call, before the reason.
const FAILED_CALL_LINE = 'voice call failed: ';

const UUID_TEXT = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// A person as the panel shows them: the state carries user ids only, shown short.
function personName(userId) {
  return userId.slice(0, 8);
}

function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err) return `${err.message} (${err.code})`;
  return String(err);
}

class VoicePanel {
  constructor(bridge, show) {
    this.bridge = bridge;
    this.show = show;
    this.state = 'idle';
    this.roomId = null;
    this.muted = false;
    this.sharing = false;
    this.spatial = false;
    this.inputDeviceId = null;
    this.outputDeviceId = null;
    this.participants = new Map();
    // A seat stays with its person for the whole call, also while they are away: the
    // engine tells it once, when it first places them.
    this.seats = new Map();
    this.rows = new Map();
    this.muteReason = '';
    this.mutedBeforeLoad = kept(KEPT_MUTED);
    this.mutedHere = false;
    this.speaking = new Map();
    this.ptt = false;
    this.talking = false;
    this.overlay = false;
  }

  async invoke(name, args = {}) {
    try {
      return await this.bridge.invoke(name, args);
    } catch (err) {
      this.showError(`${name}: ${errorText(err)}`);
      throw err;
    }
  }

  showError(text) {
    $('voice-error').textContent = text;
    this.show('error', text);
  }

  // The event of a failed call carries its code; the engine logged the reason just before.
  async showFailure(state, code) {
    let reason = null;
    try {
      const lines = await this.bridge.invoke('recent_log_lines', {});
      for (let i = lines.length - 1; i >= 0 && reason === null; i--) {
        const at = lines[i].indexOf(FAILED_CALL_LINE);
        if (at >= 0) reason = lines[i].slice(at + FAILED_CALL_LINE.length);
      }
    } catch (_) { /* the message for the code serves */ }
    this.showError(`call ${state}: ${callFailureText(code, reason)}`);
  }

  participant(userId) {
    let p = this.participants.get(userId);
    if (!p) {
      p = { userId, producers: new Map(), azimuthDeg: this.seats.get(userId) ?? null, volume: 1, mutedForMe: false, loss: null, poor: false };
      this.participants.set(userId, p);
    }
    return p;
  }

  // The controller's whole state, as after a window opens during a call.
  applySnapshot(s) {
    this.state = s.state;
    this.roomId = s.roomId;
    this.muted = s.muted;
    this.sharing = s.sharing;
    this.inputDeviceId = s.inputDeviceId;
    this.outputDeviceId = s.outputDeviceId;
    this.spatial = s.spatialAudio;
    this.participants.clear();
    this.seats.clear();
    for (const q of s.participants) {
      if (q.azimuthDeg !== null) this.seats.set(q.userId, q.azimuthDeg);
      const p = this.participant(q.userId);
      for (const pr of q.producers) p.producers.set(pr.producerId, { kind: pr.kind, paused: pr.paused });
      p.azimuthDeg = q.azimuthDeg;
      p.volume = q.volume;
      p.mutedForMe = q.mutedForMe;
    }
  }

  onEvent(event, payload) {
    switch (payload.type) {
      case 'connectionState':
        this.state = payload.state;
        this.roomId = payload.roomId;
        if (payload.errorCode) this.showFailure(payload.state, payload.errorCode);
        if (payload.state === 'idle' || payload.state === 'failed') {
          this.participants.clear();
          this.seats.clear();
          this.speaking.clear();
          this.sharing = false;
          this.muteReason = '';
          this.clearStats();
        }
        break;
      case 'participantProducer':
        this.participant(payload.userId).producers.set(payload.producerId, { kind: payload.kind, paused: payload.paused });
        break;
      case 'participantProducerClosed': {
        const p = this.participants.get(payload.userId);
        if (p) {
          p.producers.delete(payload.producerId);
          if (p.producers.size === 0) this.participants.delete(payload.userId);
        }
        break;
      }
      case 'participantSeat':
        this.seats.set(payload.userId, payload.azimuthDeg);
        this.participant(payload.userId).azimuthDeg = payload.azimuthDeg;
        break;
      case 'personMix': {
        const p = this.participant(payload.userId);
        p.volume = payload.volume;
        p.mutedForMe = payload.muted;
        break;
      }
      case 'reception':
        for (const l of payload.listeners) {
          const p = this.participants.get(l.userId);
          if (p) { p.loss = l.loss; p.poor = l.poor; }
        }
        break;
      case 'activeSpeakers': {
        // The dots change only when who speaks changes: for the same speakers only their
        // tooltips (which are not painted) follow the levels.
        const before = [...this.speaking.keys()].join(' ');
        this.speaking.clear();
        for (const s of payload.speakers) this.speaking.set(s.userId, s.volumeDbov);
        if ([...this.speaking.keys()].join(' ') !== before) break;
        for (const [userId, dbov] of this.speaking) {
          const dot = this.rows.get(userId)?.querySelector('.speaking');
          if (dot) dot.title = `${dbov} dBov`;
        }
        return;
      }
      case 'selfLevel':
        this.showLevel(payload);
        return;
      case 'callStats':
        this.showStats(payload);
        return;
      case 'selfState':
        this.muted = payload.muted;
        this.explainMute();
        break;
      case 'selfScreenShare':
        this.sharing = payload.active;
        break;
      case 'error':
        this.showError(`${payload.message} (${payload.code})`);
        return;
      default:
        return;
    }
    this.render();
  }

  showLevel({ dbov, speaking }) {
    // A software renderer repaints for every change of the meter, so it changes at most
    // four times a second (the latest level wins), in 3 dB steps, and only when the shown
    // value moves.
    this.pendingLevel = { dbov, speaking };
    if (this.levelTimer) return;
    const wait = Math.max(0, (this.levelShownAt ?? -Infinity) + LEVEL_PERIOD_MS - performance.now());
    this.levelTimer = setTimeout(() => requestAnimationFrame(() => {
      this.levelTimer = 0;
      this.levelShownAt = performance.now();
      const level = this.pendingLevel;
      // dBov: 0 is full scale, -127 silence.
      const value = Math.max(0, Math.round((127 + level.dbov) / 3) * 3);
      const meter = $('self-level');
      if (meter.value !== value) meter.value = value;
      this.showSelfSpeaking();
      this.publishOverlay();
    }), wait);
  }

  // The call as the overlay shows it (the HUD and the overlay window): the own row first.
  overlayState() {
    const level = (dbov) => Math.max(0, Math.min(1, (127 + dbov) / 127));
    const own = this.pendingLevel ?? { dbov: -127, speaking: false };
    const participants = [{ name: 'You', level: level(own.dbov), muted: this.muted, isSelf: true, speaking: own.speaking && !this.muted }];
    for (const p of this.participants.values()) {
      const q = {
        name: personName(p.userId),
        level: this.speaking.has(p.userId) ? level(this.speaking.get(p.userId)) : 0,
        muted: false,
        isSelf: false,
        speaking: this.speaking.has(p.userId),
        mutedForMe: p.mutedForMe,
      };
      // Directions only while voices come from them.
      if (this.spatial && this.seats.has(p.userId)) q.azimuth = this.seats.get(p.userId);
      participants.push(q);
    }
    const inCall = this.state === 'connected' || this.state === 'connecting';
    return { inCall, connecting: this.state === 'connecting', participants: inCall ? participants : [] };
  }

  // While the toggle is on, every change of the call reaches the overlay; turned off, it
  // is told once that there is nothing to show.
  publishOverlay(force = false) {
    if (!this.overlay && !force) return;
    const state = this.overlay ? this.overlayState() : { inCall: false, connecting: false, participants: [] };
    this.bridge.invoke('voice_overlay_publish', { state }).catch((err) => this.showError(`voice_overlay_publish: ${errorText(err)}`));
  }

  // The level is the microphone's, measured also while muted: the person speaks only when
  // the microphone is open too.
  showSelfSpeaking() {
    const speaking = Boolean(this.pendingLevel?.speaking) && !this.muted;
    const dot = $('self-speaking');
    if (dot.classList.contains('on') !== speaking) dot.classList.toggle('on', speaking);
  }

  clearStats() {
    $('call-stats').textContent = '';
  }

  showStats(s) {
    const num = (v, unit) => (v === null ? '–' : `${Math.round(v * 100) / 100}${unit}`);
    // Both the outgoing loss and the round-trip time come from the server's reports on what
    // was sent. Without a report in the last second (the outgoing loss is absent: muted, or
    // nothing reached the server) the round-trip time is that of an old packet, and is not
    // shown as if it were now.
    const reported = s.egressLoss !== null;
    const rtt = reported ? num(s.rttMs, ' ms') : '–';
    const out = reported ? num(s.egressLoss, '') : '– (nothing reported)';
    $('call-stats').textContent = `rtt ${rtt} · loss in ${num(s.ingressLoss, '')} out ${out} · ` +
      `frames ${s.frames}, concealed ${s.concealed}, reconstructed ${s.reconstructed}`;
  }

  render() {
    const state = $('voice-state');
    state.textContent = this.roomId ? `${this.state} · room ${this.roomId}` : this.state;
    state.dataset.state = this.state;
    const inCall = this.state === 'connected' || this.state === 'connecting';
    $('voice-join').disabled = inCall;
    $('voice-leave').disabled = !inCall;
    $('voice-mute').checked = this.muted;
    $('voice-mute-reason').textContent = this.muted ? this.muteReason : '';
    this.showSelfSpeaking();
    $('voice-spatial').checked = this.spatial;
    $('share-state').textContent = this.sharing ? 'sharing' : 'not sharing';
    $('input-device').value = this.inputDeviceId ?? '';
    $('output-device').value = this.outputDeviceId ?? '';
    for (const id of this.rows.keys()) if (!this.participants.has(id)) this.rows.delete(id);
    const list = $('people');
    const rows = [...this.participants.values()].map((p) => this.personRow(p));
    if (rows.length !== list.children.length || rows.some((r, i) => list.children[i] !== r)) list.replaceChildren(...rows);
    this.publishOverlay();
  }

  // One row per person, kept while the person is listed so that a slider being dragged
  // survives the updates around it.
  personRow(p) {
    let row = this.rows.get(p.userId);
    if (!row) {
      const volume = el('input', { type: 'range', min: '0', max: '2', step: '0.05', 'aria-label': 'volume' });
      volume.addEventListener('change', () => {
        this.invoke('voice_set_person_volume', { userId: p.userId, volume: Number(volume.value) }).catch(() => {});
      });
      const mute = el('input', { type: 'checkbox', 'aria-label': 'mute for me' });
      mute.addEventListener('change', () => {
        this.invoke('voice_set_person_muted', { userId: p.userId, muted: mute.checked }).catch(() => {});
      });
      row = el('li', { class: 'person' },
        el('span', { class: 'speaking' }),
        el('code', { textContent: personName(p.userId), title: p.userId }),
        el('span', { class: 'seat' }),
        el('span', { class: 'media' }),
        el('span', { class: 'reception' }),
        el('label', {}, 'volume ', volume),
        el('label', {}, mute, ' mute'),
        el('span', { class: 'watches' }));
      row.dataset.user = p.userId;
      row.parts = { volume, mute };
      this.rows.set(p.userId, row);
    }
    const speaking = this.speaking.has(p.userId);
    const dot = row.querySelector('.speaking');
    dot.classList.toggle('on', speaking);
    dot.title = speaking ? `${this.speaking.get(p.userId)} dBov` : 'quiet';
    row.dataset.speaking = String(speaking);
    row.querySelector('.seat').textContent = p.azimuthDeg === null ? 'no seat' : `seat ${Math.round(p.azimuthDeg)}°`;
    const kinds = [...p.producers.values()].map((pr) => pr.kind + (pr.paused ? ' (paused)' : ''));
    row.querySelector('.media').textContent = kinds.join(', ') || 'no media';
    row.querySelector('.reception').textContent = p.poor ? `poor reception (${Math.round(p.loss * 100)}% lost)` : '';
    const { volume, mute } = row.parts;
    if (document.activeElement !== volume && p.volume !== null) volume.value = String(p.volume);
    mute.checked = p.mutedForMe;
    const watches = [];
    for (const [producerId, pr] of p.producers) {
      if (pr.kind !== 'screen') continue;
      const b = el('button', { type: 'button', textContent: 'Watch', class: 'watch' });
      b.dataset.producer = producerId;
      b.addEventListener('click', () => openWatchWindow(this, producerId));
      watches.push(b);
    }
    const box = row.querySelector('.watches');
    const shown = [...box.children].map((b) => b.dataset.producer).join();
    if (shown !== watches.map((b) => b.dataset.producer).join()) box.replaceChildren(...watches);
    return row;
  }

  async loadDevices() {
    const lists = await this.invoke('voice_list_devices');
    const fill = (select, devices) => {
      select.replaceChildren(el('option', { value: '', textContent: 'System default' }),
        ...devices.map((d) => el('option', { value: d.id, textContent: d.label + (d.isDefault ? ' (default)' : '') })));
    };
    fill($('input-device'), lists.inputs);
    fill($('output-device'), lists.outputs);
    this.render();
  }

  async loadSources() {
    const sources = await this.invoke('voice_list_capture_sources');
    $('share-source').replaceChildren(...sources.map((s) => el('option', { value: s.id, textContent: s.name })));
  }

  // Push-to-talk: the microphone is open only while the talk button or the space bar is held.
  setTalking(on) {
    if (!this.ptt || on === this.talking) return;
    this.talking = on;
    $('voice-talk').classList.toggle('on', on);
    this.setMute(!on).catch(() => {});
  }

  // The join fields as the page left them before a reload; the room of a call the engine
  // holds wins.
  restoreJoin() {
    const join = kept(KEPT_JOIN);
    if (join && typeof join.gateway === 'string' && !$('voice-gateway').value) $('voice-gateway').value = join.gateway;
    if (join && typeof join.room === 'string' && !$('voice-room').value) $('voice-room').value = join.room;
    if (this.roomId) $('voice-room').value = this.roomId;
  }

  // A call that is muted although the page last knew it open (or muted for this reason
  // already), and not by this page since it loaded, was muted because the page went away:
  // the program mutes it then.
  explainMute() {
    const inCall = this.state === 'connected' || this.state === 'connecting';
    const before = this.mutedBeforeLoad;
    const reloaded = !before || !before.muted || Boolean(before.reason);
    if (!this.muted || !inCall) this.muteReason = '';
    else if (!this.mutedHere && reloaded) this.muteReason = 'muted because the page was reloaded';
    keep(KEPT_MUTED, { muted: this.muted, reason: this.muteReason });
  }

  setMute(muted) {
    this.mutedHere = true;
    return this.invoke('voice_set_mute', { muted });
  }

  wire() {
    $('voice-join-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const args = { roomId: $('voice-room').value.trim(), gatewayUrl: $('voice-gateway').value.trim(), token: $('voice-token').value };
      keep(KEPT_JOIN, { gateway: args.gatewayUrl, room: args.roomId });
      $('voice-error').textContent = '';
      if (!UUID_TEXT.test(args.roomId)) {
        this.showError('the room id is not a room id: it looks like 0f8fad5b-d9cb-469f-a165-70867728950e (New room makes one)');
        return;
      }
      this.invoke('voice_join', args).catch(() => {});
    });
    $('voice-new-room').addEventListener('click', () => { $('voice-room').value = crypto.randomUUID(); });
    $('voice-leave').addEventListener('click', () => this.invoke('voice_leave').catch(() => {}));
    $('voice-mute').addEventListener('change', (e) => this.setMute(e.target.checked).catch(() => {}));
    $('voice-spatial').addEventListener('change', (e) => {
      this.spatial = e.target.checked;
      this.invoke('voice_set_spatial_audio', { enabled: e.target.checked }).catch(() => {});
    });
    $('voice-ptt').addEventListener('change', (e) => {
      this.ptt = e.target.checked;
      this.talking = false;
      $('voice-talk').disabled = !this.ptt;
      this.setMute(this.ptt).catch(() => {});
    });
    const talk = $('voice-talk');
    talk.addEventListener('pointerdown', () => this.setTalking(true));
    for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) talk.addEventListener(ev, () => this.setTalking(false));
    // Space talks unless it types: in a text field. Elsewhere its own action (ticking a
    // focused check box, pressing a focused button) is held back.
    const typing = (e) => e.target instanceof HTMLTextAreaElement || e.target.isContentEditable ||
      (e.target instanceof HTMLInputElement && TEXT_INPUTS.has(e.target.type));
    const talkKey = (e) => e.code === 'Space' && this.ptt && !typing(e);
    window.addEventListener('keydown', (e) => { if (talkKey(e)) { e.preventDefault(); this.setTalking(true); } });
    window.addEventListener('keypress', (e) => { if (talkKey(e)) e.preventDefault(); });
    window.addEventListener('keyup', (e) => {
      if (e.code !== 'Space' || !this.ptt) return;
      if (!typing(e)) e.preventDefault();
      this.setTalking(false);
    });
    window.addEventListener('blur', () => this.setTalking(false));
    $('input-device').addEventListener('change', (e) => {
      this.inputDeviceId = e.target.value || null;
      this.invoke('voice_set_input_device', { deviceId: this.inputDeviceId }).catch(() => {});
    });
    $('output-device').addEventListener('change', (e) => {
      this.outputDeviceId = e.target.value || null;
      this.invoke('voice_set_output_device', { deviceId: this.outputDeviceId }).catch(() => {});
    });
    $('devices-refresh').addEventListener('click', () => this.loadDevices().catch(() => {}));
    $('share-start').addEventListener('click', () => this.invoke('voice_screen_share_start', { sourceId: $('share-source').value }).catch(() => {}));
    $('share-stop').addEventListener('click', () => this.invoke('voice_screen_share_stop').catch(() => {}));
    $('share-watch-own').addEventListener('click', () => openWatchWindow(this, 'own'));
    $('overlay-publish').addEventListener('change', (e) => {
      this.overlay = e.target.checked;
      this.publishOverlay(true);
    });
  }
}

// Voice notes: record one from the microphone, play it back at a rate, transcribe it.
class NotesPanel {
  constructor(bridge, show) {
    this.bridge = bridge;
    this.show = show;
  }

  state(text) {
    $('note-state').textContent = text;
  }

  async run(name, args, done) {
    try {
      const value = await this.bridge.invoke(name, args);
      if (done) done(value);
    } catch (err) {
      this.state(`${name}: ${errorText(err)}`);
      this.show('error', `${name}: ${errorText(err)}`);
    }
  }

  wire() {
    const on = (id, f) => $(id).addEventListener('click', f);
    on('note-record', () => this.run('voice_note_start', { deviceId: null }, () => this.state('recording')));
    on('note-stop', () => this.run('voice_note_stop', {}, (n) => this.state(`${(n.durationMs / 1000).toFixed(1)} s, ${n.sizeBytes} bytes`)));
    on('note-cancel', () => this.run('voice_note_cancel', {}, () => this.state('none')));
    on('note-play', () => this.run('voice_note_play', { url: 'draft', rate: $('note-rate').value, positionMs: 0, deviceId: null }, () => this.state('playing')));
    on('note-pause', () => this.run('voice_note_pause', {}, () => this.state('paused')));
    on('note-resume', () => this.run('voice_note_resume', {}, () => this.state('playing')));
    on('note-stop-playback', () => this.run('voice_note_stop_playback', {}, () => this.state('stopped')));
    $('note-rate').addEventListener('change', (e) => this.run('voice_note_set_rate', { rate: e.target.value }));
    on('note-transcribe', () => {
      $('note-text').textContent = 'transcribing…';
      this.run('voice_note_transcribe', { language: null }, (t) => {
        $('note-text').textContent = t && typeof t === 'object' && 'text' in t ? t.text : JSON.stringify(t);
      });
    });
  }

  async listen() {
    await this.bridge.listen('voice-note://finished', () => this.state('played'));
    await this.bridge.listen('voice-note://full', () => this.state('full: press Stop to keep it'));
    await this.bridge.listen('voice-note://failed', ({ payload }) => this.state(`failed: ${errorText(payload)}`));
  }
}

function openWatchWindow(panel, instanceId) {
  return panel.invoke('open_panel_window', { instanceId, section: 'watch', width: 960, height: 600 }).catch(() => {});
}

// The main panel; resolves once the page follows the call.
export async function startVoicePanel(bridge, show) {
  const panel = new VoicePanel(bridge, show);
  panel.wire();
  const notes = new NotesPanel(bridge, show);
  notes.wire();
  await notes.listen();
  for (const name of VOICE_EVENTS) await bridge.listen(name, ({ event, payload }) => panel.onEvent(event, payload));
  try {
    panel.applySnapshot(await panel.invoke('voice_get_state'));
  } catch (_) { /* shown */ }
  panel.restoreJoin();
  panel.explainMute();
  panel.render();
  await Promise.allSettled([panel.loadDevices(), panel.loadSources()]);
  return panel;
}

// A watch window: asks for the share's frames over a channel and draws them.
export async function startWatchWindow(bridge, label, show) {
  const target = label.slice(WATCH_PREFIX.length);
  const view = new WatchView($('watch-canvas'), $('watch-status'));
  const frames = bridge.channel((message) => view.push(message));
  const own = target === 'own';
  // Named after the sharer as the voice panel names them, in the window's title too.
  let title = own ? 'Your screen share' : 'Screen share';
  if (!own) {
    try {
      const sharer = (await bridge.invoke('voice_get_state', {})).participants
        .find((p) => p.producers.some((pr) => pr.producerId === target));
      if (sharer) title = `Screen of ${personName(sharer.userId)}`;
    } catch (_) { /* the title stays general */ }
  }
  $('watch-title').textContent = title;
  document.title = title;
  bridge.invoke('plugin:window|set_title', { value: title }).catch((err) => show('error', `title: ${errorText(err)}`));
  try {
    if (own) await bridge.invoke('voice_watch_own_share', { frames });
    else await bridge.invoke('voice_watch_screen_share', { producerId: target, frames });
  } catch (err) {
    show('error', `watch failed: ${errorText(err)}`);
    $('watch-status').textContent = `cannot watch: ${errorText(err)}`;
    return view;
  }
  $('watch-stop').addEventListener('click', async () => {
    try {
      if (own) await bridge.invoke('voice_unwatch_own_share', {});
      else await bridge.invoke('voice_unwatch_screen_share', { producerId: target });
    } finally {
      frames.close();
      view.close();
    }
  });
  // The share ended: the call is over or its producer closed.
  const over = ({ payload }) => {
    const ended = (payload.type === 'participantProducerClosed' && payload.producerId === target) ||
      (payload.type === 'connectionState' && payload.state !== 'connected') ||
      (own && payload.type === 'selfScreenShare' && !payload.active);
    if (ended) view.end();
  };
  for (const name of ['voice://participant-producer-closed', 'voice://connection-state', 'voice://self-screen-share']) await bridge.listen(name, over);
  return view;
}
