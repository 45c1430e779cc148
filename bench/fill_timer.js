// Put in front of the library bundle by fill_bench.sh: times how the screen
// takes in a batch of addresses, and logs it through QVNative.log as
// "bench fill <how> <count> script=<ms> frame=<ms>": the script's own time
// (for a first launch, the screen's whole start with the batch; for a later
// launch, the batch's event) and the time until the next frame is drawn.
(function () {
  function report(how, count, t0) {
    var script = performance.now() - t0;
    requestAnimationFrame(function () {
      var frame = performance.now() - t0;
      QVNative.log("bench fill " + how + " " + count + " script=" + script.toFixed(1) + " frame=" + frame.toFixed(1));
    });
  }
  // The batch last timed: a first launch's batch comes again as events, which
  // the screen has taken already.
  var timed = null;
  var register = AppRegistry.registerComponent;
  AppRegistry.registerComponent = function (name, run) {
    register(name, function (root, props) {
      var t0 = performance.now();
      timed = props && props.urls;
      run(root, props);
      report("first", props && props.urls ? props.urls.length : 0, t0);
    });
  };
  var listen = Linking.addEventListener;
  Linking.addEventListener = function (type, fn) {
    return listen(type, function (ev) {
      if (ev.urls && ev.urls === timed) return fn(ev);
      timed = ev.urls;
      var t0 = performance.now();
      fn(ev);
      report("later", ev.urls ? ev.urls.length : 1, t0);
    });
  };
})();
