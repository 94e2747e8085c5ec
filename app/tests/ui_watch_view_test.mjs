// The stand-in UI's watch view (ui/watch.js) under node with a stand-in WebCodecs decoder:
// the status shows what the decoder does now. A failure shows until the fresh decoder that
// follows it draws a picture; then the view says it decodes and counts the recovered error.
//
//   node ui_watch_view_test.mjs <path of ui/watch.js>
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';

const { WatchView } = await import(pathToFileURL(process.argv[2]).href);

// The decoders the view made, newest last; the test plays their callbacks.
const decoders = [];
globalThis.VideoDecoder = class {
  constructor({ output, error }) {
    this.output = output;
    this.error = error;
    this.state = 'unconfigured';
    this.decodeQueueSize = 0;
    this.chunks = 0;
    decoders.push(this);
  }
  configure() { this.state = 'configured'; }
  decode() { this.chunks++; }
  close() { this.state = 'closed'; }
};
globalThis.EncodedVideoChunk = class { constructor(init) { Object.assign(this, init); } };

const picture = () => ({ displayWidth: 320, displayHeight: 240, close() {} });
const canvas = { width: 0, height: 0, getContext: () => ({ drawImage() {} }) };
const status = { textContent: '', dataset: {} };

// A frame message: key flag, 90 kHz timestamp, an access unit (SPS first in a key frame).
function frame(key, timestamp) {
  const au = key ? [0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x65, 0x88] : [0, 0, 0, 1, 0x41, 0x9a];
  const bytes = new Uint8Array(5 + au.length);
  bytes[0] = key ? 1 : 0;
  new DataView(bytes.buffer).setUint32(1, timestamp, false);
  bytes.set(au, 5);
  return bytes.buffer;
}

const view = new WatchView(canvas, status);
assert.equal(status.dataset.decoder, 'waiting for frames');
view.push(frame(false, 0));
assert.equal(status.dataset.decoder, 'waiting for a key frame', status.textContent);

view.push(frame(true, 3000));
assert.equal(decoders.length, 1);
assert.equal(decoders[0].chunks, 1);
decoders[0].output(picture());
view.showStatus();
assert.equal(status.dataset.decoder, 'decoding', status.textContent);
assert.match(status.textContent, /avc1\.42c01e/);

// The decoder fails: the view says so while nothing new is drawn.
decoders[0].error(new Error('Decode error'));
assert.equal(decoders[0].state, 'closed');
assert.equal(status.dataset.decoder, 'decoder failed: Decode error', status.textContent);
view.push(frame(false, 6000));
assert.equal(status.dataset.decoder, 'decoder failed: Decode error', status.textContent);

// The next key frame starts a fresh decoder; its first picture ends the failure.
for (let i = 0; i < 20; i++) view.push(frame(i === 0, 9000 + 3000 * i));
assert.equal(decoders.length, 2);
assert.equal(decoders[1].chunks, 20);
decoders[1].output(picture());
assert.equal(status.dataset.decoder, 'decoding', status.textContent);
assert.doesNotMatch(status.textContent, /Decode error/);
assert.match(status.textContent, /1 decode error, recovered/);
for (let i = 0; i < 40; i++) view.push(frame(false, 70000 + 3000 * i));
assert.doesNotMatch(status.textContent, /Decode error/);
assert.equal(status.dataset.drawn, 2);

// The share ends: the state reads so, not what the decoder did last.
view.end();
assert.equal(status.dataset.decoder, 'share ended', status.textContent);
assert.doesNotMatch(status.textContent, /decoding/);
assert.match(status.textContent, /^63 frames · .* · share ended/);

// A view without WebCodecs names the problem.
delete globalThis.VideoDecoder;
const bare = new WatchView(canvas, status);
bare.push(frame(true, 0));
assert.equal(status.dataset.decoder, 'this web view has no video decoder');
console.log('watch view test: ok');
