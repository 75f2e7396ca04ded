// Scopes for an in-test server shared by many tests at once (scripts/test-services starts one of
// each): every scope has its own state (database, scripted failures, held statements, settings
// and request log), so tests running side by side never see each other's scripts or requests.
// A request belongs to the scope whose name begins the identity it carries (a token, a user, an
// access key, a project: whatever the test chooses freely), the longest such name; a request whose
// identity no scope name begins belongs to the default scope "", as does everything on a server
// no test has scoped. The control requests name their scope:
//   POST /__control  {scope: "<name>", reset: true, ...settings}  (reset: the scope starts afresh)
//   POST /__control  {scope: "<name>", drop: true}                 (the scope ends: its state is freed)
//   GET  /__requests?scope=<name>                                   that scope's requests
export class Scopes {
  // `fresh(name)` makes a scope's state; every state gets `name` and `requests`.
  constructor(fresh) {
    this.fresh = fresh;
    this.all = new Map();
    this.named('');
  }

  named(name) {
    let s = this.all.get(name);
    if (!s) {
      s = { ...this.fresh(name), name, requests: [] };
      this.all.set(name, s);
    }
    return s;
  }

  drop(name) {
    this.all.get(name)?.db?.close?.();
    this.all.delete(name);
    if (name === '') this.named('');
  }

  reset(name) {
    this.drop(name);
    return this.named(name);
  }

  // The scope of a request that carries `identity`.
  of(identity) {
    let best = '';
    const text = String(identity ?? '');
    for (const name of this.all.keys()) if (name.length > best.length && text.startsWith(name)) best = name;
    return this.all.get(best);
  }

  // Answers the control requests (/__control, /__requests) with `send(status, body)`; `apply(scope,
  // settings)` takes a control's settings. False for any other request.
  control(url, body, apply, send) {
    if (url.pathname === '/__requests') {
      send(200, this.all.get(url.searchParams.get('scope') ?? '')?.requests ?? []);
      return true;
    }
    if (url.pathname !== '/__control') return false;
    const c = JSON.parse(body || '{}');
    const name = c.scope ?? '';
    if (c.drop) {
      this.drop(name);
      send(200, {});
      return true;
    }
    const scope = c.reset ? this.reset(name) : this.named(name);
    apply(scope, c);
    if (c.clearRequests) scope.requests = [];
    send(200, {});
    return true;
  }
}
