// Reports the built-in library screen's rows (title, status, error and
// buttons) and where the form's boxes and its Download button are (their
// centres in the window), logged through QVNative.log whenever they change,
// so a test can click and type there as a person would. Put in front of the
// built-in bundle.
(function () {
  var register = AppRegistry.registerComponent;
  AppRegistry.registerComponent = function (name, run) {
    register(name, function (root, props) {
      run(root, props);
      watch();
    });
  };

  function centre(id) {
    var r = document.getElementById(id).getBoundingClientRect();
    return Math.round(r.left + r.width / 2) + "," + Math.round(r.top + r.height / 2);
  }
  function text(row, selector) {
    var e = row.querySelector(selector);
    return e ? e.textContent : "";
  }

  function watch() {
    var lastAt = "", lastRows = "";
    setInterval(function () {
      var at = "ui at page=" + centre("page") + " playlists=" + centre("playlists") + " start=" + centre("start");
      if (at !== lastAt) {
        lastAt = at;
        QVNative.log(at);
      }
      var rows = Array.prototype.map.call(document.querySelectorAll(".item"), function (row) {
        var buttons = Array.prototype.map.call(row.querySelectorAll(".actions button"), function (b) {
          return b.textContent;
        });
        return text(row, ".title") + " | " + row.className.replace("item status-", "") + " | " +
          text(row, ".meta.error") + " | " + buttons.join(",");
      }).join(" ;; ");
      if (rows !== lastRows) {
        lastRows = rows;
        QVNative.log("ui rows " + rows);
      }
    }, 100);
  }
})();
