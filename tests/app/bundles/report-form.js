// Reports what the built-in library screen's form shows, as a person would
// see it: the page-address box, the playlist box, the note under the form and
// the control with the focus, logged through QVNative.log whenever it changes.
// Given a title to play, it downloads what the playlist box holds under
// that title (types the title, clicks Download), clicks the title's Play button
// once it is downloaded and reports when its row shows a played position. Put
// in front of the built-in bundle.
(function () {
  var register = AppRegistry.registerComponent;
  AppRegistry.registerComponent = function (name, run) {
    register(name, function (root, props) {
      run(root, props);
      watch();
    });
  };

  function watch() {
    var last = "";
    var submitted = false, played = false, positioned = false;
    var play = "@PLAY@";
    setInterval(function () {
      var value = function (id) { var e = document.getElementById(id); return e ? e.value : ""; };
      var note = document.getElementById("message");
      var active = document.activeElement;
      var now = "ui form page=" + value("page") + " playlists=" + value("playlists").split("\n").join(",") +
        " focus=" + (active && active.id ? active.id : "-") + " note=" + (note ? note.textContent : "");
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
        if (!played) {
          played = true;
          QVNative.log("ui play " + play);
          row.querySelector("button.primary").click();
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
