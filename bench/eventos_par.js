// Peer of the relay benchmark: a Node.js `ws` server that sends every client the same chain-event
// text the service builds, fed with 16-byte notification bodies over one TCP connection.
// Prints "listo WS_PORT FEED_PORT" once both listen on loopback.
//   NODE_PATH=/usr/share/nodejs node bench/eventos_par.js
'use strict';
const net = require('net');
const { WebSocketServer } = require('ws');

const saludo = '{"canales":["bloque","tx","amenaza","swap"],"nota":"eventos en vivo desde ZMQ del nodo; no hay historico","tipo":"conectado"}';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
wss.on('connection', (ws) => ws.send(saludo));

const feed = net.createServer((s) => {
  s.setNoDelay(true);
  let pendiente = Buffer.alloc(0);
  s.on('data', (d) => {
    pendiente = pendiente.length ? Buffer.concat([pendiente, d]) : d;
    while (pendiente.length >= 16) {
      const cuerpo = pendiente.subarray(0, 16);
      pendiente = pendiente.subarray(16);
      const texto = '{"bytes":16,"hex":"' + cuerpo.toString('hex') + '","tipo":"bloque","ts":' +
        Math.floor(Date.now() / 1000) + '}';
      for (const c of wss.clients) if (c.readyState === 1) c.send(texto);
    }
  });
  s.on('error', () => {});
});
wss.on('listening', () => {
  feed.listen(0, '127.0.0.1', () => console.log(`listo ${wss.address().port} ${feed.address().port}`));
});
