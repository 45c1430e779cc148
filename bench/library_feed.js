// Put in front of a library bundle by library_bench.js: hands the page's
// downloads listener to the benchmark (window.__benchFeed), which then sends
// the lists, and keeps the native side's own lists away while it does. The
// host's module is frozen, so the bundle is given a stand-in that passes
// everything else on to it.
(function () {
  var real = window.QVNative;
  // (defined, not assigned: the prototype's own is read-only)
  var stand = Object.create(real, {
    addListener: {
      value: function (event, fn) {
        if (event !== "QVDownloadsChanged") return real.addListener(event, fn);
        window.__benchFeed = fn;
        return real.addListener(event, function (items) { if (!window.__benchFeeding) fn(items); });
      },
    },
  });
  window.QVNative = stand;
})();
