/*
 * Supplies the script that gives the page its command channel. It defines a frozen, non-writable
 * window.__SHELL_IPC__ with invoke, listen and unlisten, plus window.__SHELL_IPC_PUSH__ for events
 * the shell sends. invoke posts JSON text {cmd, args} to the __shell_ipc__ message handler and
 * expects a JSON reply with ok plus value or error. listen keeps each handler under a page-local
 * number, and the shell's pushes name that number in their targets.
 */
#include "core_commands.hpp"

// The page side of the command channel, injected into the top frame at document start.
std::string shell::detail::ipc_page_script()
{
    // The __SHELL_IPC__ check makes a second run in the same document do nothing. A failed listen
    // removes its handler again. unlisten drops the handler before the shell answers, so it gets
    // no more events even if the request fails. A handler that throws is logged, and the other
    // targets still run.
    return R"JS(
(function () {
  'use strict';
  if (window.__SHELL_IPC__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__shell_ipc__;
  var callbacks = new Map();
  var byId = new Map();
  var nextHandler = 1;
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the shell is not reachable from this page');
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function listen(event, handler) {
    var number = nextHandler++;
    callbacks.set(number, handler);
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: number }).then(
      function (id) { byId.set(id, number); return id; },
      function (error) { callbacks.delete(number); throw error; });
  }
  function unlisten(event, id) {
    var number = byId.get(id);
    byId.delete(id);
    if (number !== undefined) callbacks.delete(number);
    return invoke('plugin:event|unlisten', { event: event, eventId: id }).then(function () {});
  }
  function push(message) {
    message.targets.forEach(function (target) {
      var handler = callbacks.get(target.handler);
      if (handler) {
        try { handler({ event: message.event, id: target.id, payload: message.payload }); }
        catch (e) { console.error(e); }
      }
    });
  }
  var seal = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__SHELL_IPC__', Object.assign({ value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten }) }, seal));
  Object.defineProperty(window, '__SHELL_IPC_PUSH__', Object.assign({ value: push }, seal));
})();
)JS";
}
