// Injected by the shell at document start into the top frame, before any of
// the page's own scripts. The page reaches the native side only through this
// object; the shell hashes this exact text into the page's script-src.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__TESSARO_INTERNALS__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.tessaro;
  var listeners = new Map();
  var channels = new Map();
  var nextListenerId = 1;
  var nextChannelId = 1;

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (!port) throw "the native bridge is not available";
      var message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = JSON.stringify({ name: String(name), raw: true });
      } else {
        message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
      }
      port.postMessage(message).then(function (reply) {
        var answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, "err")) reject(answer.err);
        else resolve(answer.ok);
      }, function (error) {
        reject(String(error && error.message ? error.message : error));
      });
    }).catch(function (error) {
      throw typeof error === "string" ? error : String(error && error.message ? error.message : error);
    });
  }

  function listen(event, handler) {
    event = String(event);
    var id = nextListenerId++;
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    // The native side only needs to know that someone listens (the close
    // request is held back only then); delivery is always by broadcast.
    invoke("plugin:event|listen", { event: event, handler: id }).catch(function () {});
    var active = true;
    return function () {
      if (!active) return;
      active = false;
      var current = listeners.get(event);
      if (current) {
        current.delete(id);
        if (current.size === 0) listeners.delete(event);
      }
      invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
    };
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  function registerChannel(callback) {
    var id = nextChannelId++;
    channels.set(id, callback);
    return id;
  }

  function unregisterChannel(id) {
    channels.delete(id);
  }

  function channel(id, index, value) {
    var callback = channels.get(id);
    if (!callback) return;
    try {
      callback(index, value);
    } catch (error) {
      console.error(error);
    }
  }

  Object.defineProperty(window, "__TESSARO_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      registerChannel: registerChannel,
      unregisterChannel: unregisterChannel,
      emit: emit,
      channel: channel,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
