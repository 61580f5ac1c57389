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

// Benchmark mode (asked by the test program): sequential round trips, timed here.
window.__SHELL_IPC__.invoke('bench_config', {}).then(function (config) {
  if (!config || !config.roundTrips) return;
  var times = [];
  var i = 0;
  var begun = performance.now();
  function next() {
    var t = performance.now();
    window.__SHELL_IPC__.invoke('echo', { i: i }).then(function () {
      times.push(performance.now() - t);
      if (++i < config.roundTrips) next();
      else window.__SHELL_IPC__.invoke('bench_result', { roundTripsMs: times, totalMs: performance.now() - begun });
    });
  }
  next();
});
