// A QUIC alert service on an independent QUIC stack (@matrixai/quic, quiche inside),
// so that our client and our own service cannot agree on a mistake.
//
//   node alert_service.mjs PORT CERT_PEM_FILE KEY_PEM_FILE
//
// Reports on stdout, one JSON object per line: listening (with the port, PORT 0
// picks one), auth (the client's first line), pong (the next line), closed (how
// the client closed). On the client's control stream it answers the
// authentication line with {"status":"ok"}, then sends one frame per
// unidirectional stream: an Alert, a NewsContext, a Status and a Ping.

import fs from 'node:fs';
import { webcrypto } from 'node:crypto';
import { QUICServer, events } from '@matrixai/quic';
import Logger, { LogLevel } from '@matrixai/logger';

const [portArg, certFile, keyFile] = process.argv.slice(2);

function say(record) {
  process.stdout.write(JSON.stringify(record) + '\n');
}

const MESSAGES = [
  '{"type":"Alert","data":{"timestamp":"2024-03-01T14:30:00-05:00","symbol":"ABCD",' +
    '"alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",' +
    '"price":3.5,"move_amount":0.25,"move_percent":7.7,"volume":1200000,' +
    '"volume_display":"1.2M","volume_ratio":3.1,"tier":"A","tier_display":"A",' +
    '"details":"new high","recommendation":"TAKE","confidence_score":0.8,"reasoning":["r1"]}}',
  '{"type":"NewsContext","data":{"symbol":"WXYZ","timestamp":"2024-03-01T14:30:00Z",' +
    '"has_breaking_news":true,"articles":[],"lookback_minutes":60,"keywords":["fda"]}}',
  '{"type":"Status","data":{"connected":false}}',
  '{"type":"Ping"}',
];

function frame(text) {
  const payload = Buffer.from(text, 'utf8');
  const out = Buffer.alloc(4 + payload.length);
  out.writeUInt32BE(payload.length, 0);
  payload.copy(out, 4);
  return out;
}

// Lines of a readable stream, newline removed.
function lineReader(readable) {
  const reader = readable.getReader();
  let pending = Buffer.alloc(0);
  return async () => {
    for (;;) {
      const nl = pending.indexOf(0x0a);
      if (nl >= 0) {
        const line = pending.subarray(0, nl).toString('utf8');
        pending = pending.subarray(nl + 1);
        return line;
      }
      const { value, done } = await reader.read();
      if (done) return null;
      pending = Buffer.concat([pending, Buffer.from(value)]);
    }
  };
}

const hmacKey = await webcrypto.subtle.generateKey({ name: 'HMAC', hash: 'SHA-256' }, true, [
  'sign',
  'verify',
]);
const crypto = {
  key: await webcrypto.subtle.exportKey('raw', hmacKey),
  ops: {
    // Must be an ArrayBuffer, not a Buffer: otherwise the Retry carries a 32-byte
    // connection ID that QUIC v1 drops and the handshake stalls.
    sign: async (_key, data) => webcrypto.subtle.sign('HMAC', hmacKey, data),
    verify: async (_key, data, sig) => webcrypto.subtle.verify('HMAC', hmacKey, sig, data),
  },
};

const server = new QUICServer({
  crypto,
  logger: new Logger('alert_service', LogLevel.WARN),
  config: {
    cert: fs.readFileSync(certFile, 'utf8'),
    key: fs.readFileSync(keyFile, 'utf8'),
    applicationProtos: ['vantrelle-alerts'],
    verifyPeer: false,
  },
});

server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
  const conn = evt.detail;
  conn.addEventListener(events.EventQUICConnectionError.name, (err) => {
    const data = err.detail.data ?? {};
    say({
      event: 'closed',
      error: err.detail.constructor.name,
      isApp: data.isApp ?? null,
      code: data.errorCode ?? null,
      reason: data.reason ? Buffer.from(data.reason).toString('utf8') : null,
    });
  });
  conn.addEventListener(events.EventQUICConnectionStream.name, async (streamEvt) => {
    const control = streamEvt.detail;
    const nextLine = lineReader(control.readable);
    const writer = control.writable.getWriter();
    say({ event: 'auth', line: await nextLine() });
    await writer.write(Buffer.from('{"status":"ok"}\n'));
    for (const message of MESSAGES) {
      const uni = conn.newStream('uni');
      const w = uni.writable.getWriter();
      await w.write(frame(message));
      await w.close();
    }
    say({ event: 'pong', line: await nextLine() });
  });
});

await server.start({ host: '127.0.0.1', port: Number(portArg) });
say({ event: 'listening', port: server.port });

process.on('SIGTERM', async () => {
  await server.stop({ force: true });
  process.exit(0);
});
