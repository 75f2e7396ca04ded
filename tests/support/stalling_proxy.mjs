// A TCP proxy for tests that sits before a database server and can stop answering: while it is
// stalled, new connections are accepted and then left silent (nothing forwarded, nothing closed),
// so a client's connection attempt hangs until its own deadline.
import net from 'node:net';

export async function startStallingProxy(targetHost, targetPort) {
  let stalled = false;
  const sockets = new Set();
  const server = net.createServer((client) => {
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => {});
    if (stalled) return;  // held open, never answered
    const upstream = net.connect(targetPort, targetHost);
    sockets.add(upstream);
    upstream.on('close', () => { sockets.delete(upstream); client.destroy(); });
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
  });
  // Both loopback families, so that "localhost" reaches it whichever address it resolves to.
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port: 0, host: '::', ipv6Only: false }, resolve);
  });
  return {
    port: server.address().port,
    stall() { stalled = true; },
    resume() { stalled = false; },
    // Ends every connection, held ones included, so that waiting clients fail at once.
    dropAll() { for (const s of sockets) s.destroy(); },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
