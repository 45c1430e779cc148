// Reports what the built-in library screen's form shows, as a person would
// see it: the page-address box, the playlist box, the note under the form, the
// control with the focus, the language chosen and the title box, logged
// through QVNative.log whenever it changes; and every key the page gets.
// Once the screen runs it asks for the library and logs the answer's length
// ("ui listed N").
// Given a title to play, it downloads what the playlist box holds under
// that title (types the title, clicks Download), reports where the title's
// Play button is once it is downloaded (the test clicks it), and when its row
// shows a played position. Put in front of the built-in bundle.
(function () {
  var register = AppRegistry.registerComponent;
  AppRegistry.registerComponent = function (name, run) {
    register(name, function (root, props) {
      run(root, props);
      watch();
    });
  };

  function focusName(active) {
    if (!active) return "-";
    if (active.id) return active.id;
    if (active.tagName === "BUTTON") return "button:" + active.textContent;
    return "-";
  }

  function watch() {
    var last = "";
    var submitted = false, located = false, positioned = false;
    var play = "@PLAY@";
    document.addEventListener("keydown", function (e) { QVNative.log("ui key " + e.key); }, true);
    QVNative.list().then(function (items) { QVNative.log("ui listed " + items.length); });
    setInterval(function () {
      var value = function (id) { var e = document.getElementById(id); return e ? e.value : ""; };
      var note = document.getElementById("message");
      var now = "ui form page=" + value("page") + " playlists=" + value("playlists").split("\n").join(",") +
        " focus=" + focusName(document.activeElement) + " note=" + (note ? note.textContent : "") +
        " | lang=" + value("lang") + " title=" + value("title");
      if (now !== last) {
        last = now;
        QVNative.log(now);
      }
      if (!play) return;
      if (!submitted && value("playlists")) {
        submitted = true;
        document.getElementById("title").value = play;
        document.getElementById("start").click();
      }
      document.querySelectorAll(".item.status-done").forEach(function (row) {
        if (row.querySelector(".title").textContent !== play) return;
        if (!located) {
          located = true;
          var r = row.querySelector("button.primary").getBoundingClientRect();
          QVNative.log("ui play button at " + Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2));
        }
        var meta = row.querySelector(".meta").textContent;
        if (!positioned && meta.indexOf("▶") >= 0) {
          positioned = true;
          QVNative.log("ui played " + meta);
        }
      });
    }, 100);
  }
})();
