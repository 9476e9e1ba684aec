  // ---- the lists the hub answers with, checked (pure: Node's tests load this file on its own) ----

  // A path of the hub's own ("/recordings/...", "/events/..."), made relative so that the page
  // works behind a proxy that serves it under a prefix; null for anything else.
  function hubPath(url) {
    return typeof url === "string" && /^\/(recordings|events)\/[A-Za-z0-9._\/-]+$/.test(url) &&
      url.indexOf("..") < 0 ? url.slice(1) : null;
  }

  function timeOf(text) {
    var ms = typeof text === "string" ? Date.parse(text) : NaN;
    return isFinite(ms) ? ms : null;
  }

  // The events of a list from /events.json, checked: {id, start, end (null while it runs),
  // peak, thumbnail, clip (paths, or null)}.
  function eventsOf(data) {
    var list = data && Array.isArray(data.events) ? data.events : [];
    var events = [];
    list.forEach(function (e) {
      if (!e || typeof e.id !== "number") return;
      var start = timeOf(e.start);
      if (start === null) return;
      events.push({ id: e.id, start: start, end: timeOf(e.end),
                    peak: typeof e.peak === "number" ? e.peak : 0,
                    thumbnail: hubPath(e.thumbnail), clip: hubPath(e.clip) });
    });
    return events;
  }

  // The events of `first` and of `then`, each once (`first`'s word on one in both), newest first
  // as the hub lists them.
  function mergedEvents(first, then) {
    var ids = new Set(first.map(function (e) { return e.id; }));
    return first.concat(then.filter(function (e) { return !ids.has(e.id); })).sort(function (a, b) {
      return b.start - a.start || b.id - a.id;
    });
  }

  // The segments of a list from /camera/ID/recordings.json, checked and oldest first:
  // {start, end, url, recording (true for the one being written)}.
  function segmentsOf(data) {
    var list = data && Array.isArray(data.segments) ? data.segments : [];
    var segments = [];
    list.forEach(function (s) {
      var start = s ? timeOf(s.start) : null, end = s ? timeOf(s.end) : null, url = s ? hubPath(s.url) : null;
      if (start === null || end === null || url === null || end < start) return;
      segments.push({ start: start, end: end, url: url, recording: s.recording === true });
    });
    segments.sort(function (a, b) { return a.start - b.start; });
    return segments;
  }

  // The page has no `module`; Node's tests do.
  if (typeof module === "object") {
    module.exports = { hubPath: hubPath, timeOf: timeOf, eventsOf: eventsOf, mergedEvents: mergedEvents,
                       segmentsOf: segmentsOf };
  }
