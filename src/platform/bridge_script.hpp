// The script that the shell injects into the main window's pages at document start: it defines
// window.__TESSARY__, the page's side of the command bridge.
//
//   invoke(name, args) → Promise        one command; resolves with the reply value, rejects with
//                                       the error value
//   listen(name, handler) → Promise<unlisten>   events sent by the backend; the handler gets
//                                       {event, payload}
//   new Channel(onmessage)              a channel for a call: put it into the arguments, it is
//                                       sent as {"channel": <number>}; it is dropped when that
//                                       call's reply arrives (the backend sends a channel's
//                                       messages before the reply, in order; later ones are late)
//
// The shell calls resolve(id, ok, text), emit(name, text) and channel(id, text) with JSON texts
// carried as strings, so that a value never runs as code in the page.
#pragma once

namespace tessary::platform {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__TESSARY__ || window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tessary;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  // The channels written into the arguments of the call being sent.
  let carried = null;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      channels.set(this.id, this);
    }
    toJSON() {
      if (carried) carried.push(this.id);
      return { channel: this.id };
    }
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      if (!handler) {
        reject('The command bridge is not available.');
        return;
      }
      let text;
      const used = [];
      carried = used;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        for (const c of used) channels.delete(c);
        reject(String(error));
        return;
      } finally {
        carried = null;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject, channels: used });
      handler.postMessage(JSON.stringify({ id, name: String(name), args: text }));
    });
  }

  function resolve(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    for (const c of call.channels) channels.delete(c);
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  }

  function listen(name, fn) {
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (event) => fn(event);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function emit(name, text) {
    const set = listeners.get(name);
    if (!set) return;
    const payload = JSON.parse(text);
    for (const fn of [...set]) {
      try { fn({ event: name, payload }); } catch (error) { console.error(error); }
    }
  }

  function channel(id, text) {
    const target = channels.get(id);
    if (target && target.onmessage) target.onmessage(JSON.parse(text));
  }

  Object.defineProperty(window, '__TESSARY__', {
    value: Object.freeze({ invoke, listen, Channel, resolve, emit, channel }),
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace tessary::platform
