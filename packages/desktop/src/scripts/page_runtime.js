// The page side of the bridge, run in the main world of every top-level page before the
// page's own scripts: window.__TAVRO_INTERNALS__ with invoke(command, args) -> Promise,
// listen(event, handler) -> Promise<unlisten> and channel(onmessage). The native side puts
// the page's labels, a JSON object, in place of the metadata placeholder.
(() => {
  if (window.top !== window || window.__TAVRO_INTERNALS__) return;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  // A channel for a command argument: serialises as its reference.
  const channel = (onmessage) => {
    const id = nextChannel++;
    const c = { id, onmessage, toJSON: () => `__CHANNEL__:${id}`, close: () => channels.delete(id) };
    channels.set(id, c);
    return c;
  };
  let nextId = 1;
  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  document.addEventListener('tavro-bridge-in', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (m.kind === 'answer') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (!m.ok) p.reject(m.error);
      else if ('bytes' in m) p.resolve(fromBase64(m.bytes).buffer);
      else p.resolve(m.value);
    } else if (m.kind === 'channel') {
      const c = channels.get(m.id);
      // A byte message waits natively until it is fetched (as an ArrayBuffer); every
      // message of a channel is handed on in arrival order.
      const value = 'blob' in m
        ? fetch(`${location.origin}/__channel/${m.blob}`).then((r) => (r.ok ? r.arrayBuffer() : undefined), () => undefined)
        : Promise.resolve(m.value);
      if (!c) return;
      c.queue = (c.queue || Promise.resolve()).then(() => value).then((v) => {
        if (v === undefined || typeof c.onmessage !== 'function') return;
        try { c.onmessage(v); } catch (err) { console.error(err); }
      });
    } else if (m.kind === 'event') {
      for (const h of listeners.get(m.event) || []) {
        try { h({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
      }
    }
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    const msg = { id, cmd };
    if (args instanceof ArrayBuffer) msg.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.payload = args;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('tavro-bridge-out', { detail: JSON.stringify(msg) }));
  });
  const listen = async (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    await invoke('plugin:event|listen', { event });
    return async () => {
      const set = listeners.get(event);
      if (!set) return;
      set.delete(handler);
      if (set.size === 0) { listeners.delete(event); await invoke('plugin:event|unlisten', { event }); }
    };
  };
  Object.defineProperty(window, '__TAVRO_INTERNALS__', {
    value: Object.freeze({ invoke, listen, channel, metadata: Object.freeze(%METADATA%) }),
    writable: false, configurable: false,
  });
})();
