// Watch view: draws a screen share from its frame messages.
//
// A frame message is one key-frame byte, a big-endian 90 kHz timestamp (4 bytes) and one
// H.264 access unit in Annex B form. The page decodes the access units with WebCodecs.

// The codec text of an H.264 stream from the SPS in an Annex B access unit, or null.
export function codecFromAccessUnit(bytes) {
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] !== 0 || bytes[i + 1] !== 0) continue;
    let start = -1;
    if (bytes[i + 2] === 1) start = i + 3;
    else if (bytes[i + 2] === 0 && bytes[i + 3] === 1) start = i + 4;
    if (start < 0 || start + 3 >= bytes.length) continue;
    if ((bytes[start] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return `avc1.${hex(bytes[start + 1])}${hex(bytes[start + 2])}${hex(bytes[start + 3])}`;
    }
    i = start - 1;
  }
  return null;
}

// Splits a frame message; null for messages the view ignores (shorter than 6 bytes).
export function parseFrameMessage(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 6) return null;
  const view = new DataView(buffer);
  return {
    key: view.getUint8(0) === 1,
    timestamp: view.getUint32(1, false),
    data: new Uint8Array(buffer, 5),
  };
}

// Decoded frames waiting beyond this many make the view skip to the next key frame.
const MAX_QUEUE = 8;

export class WatchView {
  constructor(canvas, status) {
    this.canvas = canvas;
    this.status = status;
    this.context = canvas.getContext('2d');
    this.decoder = null;
    this.codec = null;
    this.needKey = true;
    this.lastTimestamp = null;
    this.mediaTime = 0;
    this.stats = { messages: 0, bytes: 0, ignored: 0, decoded: 0, skipped: 0, errors: 0 };
    this.lastError = null;
    this.drawnAtError = 0;
    this.ended = false;
    this.problem = typeof VideoDecoder === 'function' ? null : 'this web view has no video decoder';
    this.showStatus();
  }

  // One frame message from the channel.
  push(buffer) {
    const frame = parseFrameMessage(buffer);
    if (!frame) {
      this.stats.ignored++;
      return;
    }
    this.stats.messages++;
    this.stats.bytes += buffer.byteLength;
    // The 90 kHz clock wraps at 2^32; the view counts media time on from the first frame.
    if (this.lastTimestamp !== null) this.mediaTime += (frame.timestamp - this.lastTimestamp) >>> 0;
    this.lastTimestamp = frame.timestamp;
    if (!this.problem) this.decode(frame);
    if (this.stats.messages % 15 === 1) this.showStatus();
  }

  decode(frame) {
    if (this.needKey && !frame.key) {
      this.stats.skipped++;
      return;
    }
    if (frame.key && !this.decoder) {
      const codec = codecFromAccessUnit(frame.data);
      if (!codec) {
        this.stats.skipped++;
        return;
      }
      this.open(codec);
    }
    if (!this.decoder || this.decoder.state !== 'configured') return;
    if (!frame.key && this.decoder.decodeQueueSize > MAX_QUEUE) {
      this.needKey = true;
      this.stats.skipped++;
      return;
    }
    try {
      this.decoder.decode(new EncodedVideoChunk({
        type: frame.key ? 'key' : 'delta',
        timestamp: Math.round(this.mediaTime * 1e6 / 90000),
        data: frame.data,
      }));
      this.needKey = false;
    } catch (err) {
      this.fail(err);
    }
  }

  open(codec) {
    this.codec = codec;
    this.decoder = new VideoDecoder({
      output: (picture) => this.draw(picture),
      error: (err) => this.fail(err),
    });
    // No description: the chunks stay in Annex B form.
    this.decoder.configure({ codec, optimizeForLatency: true });
  }

  draw(picture) {
    if (this.canvas.width !== picture.displayWidth || this.canvas.height !== picture.displayHeight) {
      this.canvas.width = picture.displayWidth;
      this.canvas.height = picture.displayHeight;
    }
    this.context.drawImage(picture, 0, 0);
    picture.close();
    this.stats.decoded++;
    // The first picture after a failure: the fresh decoder works.
    if (this.lastError && this.stats.decoded === this.drawnAtError + 1) this.showStatus();
  }

  // A decoder failure: the next key frame starts a fresh decoder.
  fail(err) {
    this.stats.errors++;
    this.lastError = String(err && err.message ? err.message : err);
    this.drawnAtError = this.stats.decoded;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.needKey = true;
    this.showStatus();
  }

  showStatus() {
    const s = this.stats;
    const parts = [`${s.messages} frames`, `${(s.bytes / 1e6).toFixed(1)} MB`, `${s.decoded} drawn`];
    if (this.codec) parts.push(this.codec);
    if (this.canvas.width && s.decoded) parts.push(`${this.canvas.width}×${this.canvas.height}`);
    const decoder = this.decoderState();
    parts.push(decoder);
    if (s.errors && !decoder.startsWith('decoder failed')) parts.push(`${s.errors} decode error${s.errors === 1 ? '' : 's'}, recovered`);
    this.status.textContent = parts.join(' · ');
    Object.assign(this.status.dataset, { frames: s.messages, drawn: s.decoded, codec: this.codec || '', decoder });
  }

  // The share is over: the state says so instead of what the decoder did last.
  end() {
    this.ended = true;
    this.showStatus();
  }

  // What the decoder does now: a failure shows until a picture is drawn after it.
  decoderState() {
    if (this.ended) return 'share ended';
    if (this.problem) return this.problem;
    if (this.lastError && this.stats.decoded === this.drawnAtError) return `decoder failed: ${this.lastError}`;
    if (!this.decoder) return this.stats.messages ? 'waiting for a key frame' : 'waiting for frames';
    if (this.decoder.state !== 'configured') return `decoder ${this.decoder.state}`;
    return this.stats.decoded ? 'decoding' : 'decoder starting';
  }

  close() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.showStatus();
  }
}
