// Drives the built-in library screen like a person would: fills in the add
// form, submits it and waits for the new row to show the download as done.
// Put in front of the built-in bundle; reports through QVNative.log.
(function () {
  var register = AppRegistry.registerComponent;
  AppRegistry.registerComponent = function (name, run) {
    register(name, function (root, props) {
      run(root, props);
      drive();
    });
  };

  function drive() {
    document.getElementById("page").value = "https://example.com/watch/form";
    document.getElementById("playlists").value = "  @PLAYLIST@\n";
    document.getElementById("title").value = "Form video";
    document.querySelector("form").requestSubmit();
    var reported = {};
    var timer = setInterval(function () {
      var rows = document.querySelectorAll(".item");
      rows.forEach(function (row) {
        var title = row.querySelector(".title").textContent;
        var status = row.className.replace("item status-", "");
        var key = title + " " + status;
        if (reported[key]) return;
        reported[key] = true;
        QVNative.log("ui row " + key + " | " + row.querySelector(".meta").textContent);
        if (status === "done") {
          clearInterval(timer);
          var note = document.getElementById("message").textContent;
          QVNative.log("ui done, note: " + note);
        }
      });
    }, 100);
  }
})();
