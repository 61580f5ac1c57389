// The end-to-end page: keeps what it hears so the driver can read it.
window.received = [];
window.firstPaint = null;
window.listenerId = window.__SHELL_IPC__.listen('test://tick', function (e) {
  window.received.push({ event: e.event, id: e.id, payload: e.payload, hidden: document.hidden });
});
requestAnimationFrame(function () {
  requestAnimationFrame(function () {
    window.firstPaint = performance.now();
    window.__SHELL_IPC__.invoke('painted', { at: window.firstPaint }).catch(function () {});
  });
});
document.addEventListener('DOMContentLoaded', function () {
  document.getElementById('status').textContent = 'lista';
});
