  // ---- what the page asks of /live, and in which form it shows a camera (pure: Node's tests
  // load this file on its own) ----

  // The request for the cameras shown now, as the hub reads it: "watch" then " ID=FORM" for
  // each, in the order of their ids (so that the same view is the same message). `shown` is a
  // list of {id, form}, form "raw" or "h264".
  function watchMessage(shown) {
    var sorted = shown.slice().sort(function (a, b) { return a.id < b.id ? -1 : a.id > b.id ? 1 : 0; });
    return "watch" + sorted.map(function (entry) { return " " + entry.id + "=" + entry.form; }).join("");
  }

  // The page has no `module`; Node's tests do.
  if (typeof module === "object") {
    module.exports = { watchMessage: watchMessage };
  }
