  // ---- time as the page writes it (pure: Node's tests load this file on its own) ----

  function iso(ms) { return new Date(ms).toISOString(); }

  function two(n) { return (n < 10 ? "0" : "") + n; }

  function clockTime(date) {
    return two(date.getHours()) + ":" + two(date.getMinutes()) + ":" + two(date.getSeconds());
  }

  // Hours and minutes on the local clock, and the seconds when asked for.
  function clockTimeOf(ms, seconds) {
    var d = new Date(ms);
    return two(d.getHours()) + ":" + two(d.getMinutes()) + (seconds ? ":" + two(d.getSeconds()) : "");
  }

  // The local time with seconds, and the day before it unless that is today.
  function dayAndTime(ms) {
    var d = new Date(ms), now = new Date();
    var day = d.toDateString() === now.toDateString() ? "" :
      d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " ";
    return day + clockTimeOf(ms, true);
  }

  function duration(ms) {
    var s = Math.round(ms / 1000);
    if (s < 60) return s + " s";
    if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
    return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  }

  function ago(ms) {
    var s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + " s ago";
    var m = Math.floor(s / 60);
    if (m < 60) return m + " min ago";
    var h = Math.floor(m / 60);
    if (h < 48) return h + " h " + (m % 60) + " min ago";
    return Math.floor(h / 24) + " days ago";
  }

  // The page has no `module`; Node's tests do.
  if (typeof module === "object") {
    module.exports = { iso: iso, clockTime: clockTime, clockTimeOf: clockTimeOf, dayAndTime: dayAndTime,
                       duration: duration, ago: ago };
  }
