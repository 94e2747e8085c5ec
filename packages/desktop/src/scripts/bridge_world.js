// The isolated script world's half of the bridge, injected into the top frame only: the one
// holder of the native message handler. It forwards requests only when its own document has
// the application's origin, and talks to the page's main world through DOM events on the top
// document, which cross-origin frames cannot reach. The native side fills in the origin (as a
// JS string) and the handler's name.
(() => {
  if (window.top !== window || location.origin !== %ORIGIN%) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.%HANDLER%;
  if (!handler) return;
  document.addEventListener('tavro-bridge-out', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  }, true);
  window.__tavro_deliver = (text) => {
    document.dispatchEvent(new CustomEvent('tavro-bridge-in', { detail: text }));
  };
})();
