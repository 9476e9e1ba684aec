  // ---- where things sit on the timeline (pure: Node's tests load this file on its own) ----

  var SECOND = 1000, MINUTE = 60 * SECOND, HOUR = 60 * MINUTE, DAY = 24 * HOUR;
  // The timeline's spans, widest first, and the step of its labels at each.
  var SPANS = [
    { ms: DAY, label: "24 h", step: 3 * HOUR },
    { ms: HOUR, label: "1 h", step: 10 * MINUTE },
    { ms: 10 * MINUTE, label: "10 min", step: 2 * MINUTE },
    { ms: MINUTE, label: "1 min", step: 10 * SECOND }
  ];
  // Segments less than this apart show as one stretch of recording.
  var JOINED = 1500;

  // The step of the timeline's labels when it shows `span`.
  function labelStep(span) {
    var step = SPANS[0].step;
    SPANS.forEach(function (s) { if (s.ms === span) step = s.step; });
    return step;
  }

  // What is recorded as {from, to} stretches, neighbouring segments (oldest first) joined when
  // closer than a two-thousandth of the `span` shown; `reach(segment)` is where one ends.
  function stretchesOf(segments, reach, span) {
    var stretches = [];
    segments.forEach(function (s) {
      var end = reach(s);
      var last = stretches[stretches.length - 1];
      if (last && s.start - last.to < Math.max(JOINED, span / 2000)) last.to = Math.max(last.to, end);
      else stretches.push({ from: s.start, to: end });
    });
    return stretches;
  }

  // Where `from`..`to` sits in the window `shown`, as shares of its width: {left, width}, cut at
  // the window's edges.
  function placeOf(from, to, shown) {
    var span = shown.to - shown.from;
    var left = Math.max(0, (from - shown.from) / span);
    var right = Math.min(1, (to - shown.from) / span);
    return { left: left, width: Math.max(0, right - left) };
  }

  // The labels of the window `shown` (`span` wide): {time, share} at each whole `step` of the
  // local clock, less those an edge would cut: closer to it than `edge` (a share of the width;
  // 3 % unless given, more on a narrow timeline, whose labels take more of it).
  function ticksOf(shown, span, step, edge) {
    var margin = typeof edge === "number" ? edge : 0.03;
    var ticks = [];
    var offset = -new Date(shown.from).getTimezoneOffset() * MINUTE;  // labels on the local clock
    for (var t = Math.ceil((shown.from + offset) / step) * step - offset; t <= shown.to; t += step) {
      var share = (t - shown.from) / span;
      if (share < margin || share > 1 - margin) continue;  // a label cut by the edge
      ticks.push({ time: t, share: share });
    }
    return ticks;
  }

  // The speed of a time-lapse of `length` ms: about a minute long.
  function lapseSpeed(length) {
    return Math.min(10000, Math.max(2, Math.round(length / MINUTE)));
  }

  // What of `range` ({from, to}) is recorded, by the `stretches` ({from, to}, oldest first): from
  // its first recorded moment to its last, {from, to}, or null when nothing is. A time-lapse of
  // the last day when six minutes were recorded covers those six minutes, and takes its speed from
  // them, not from the day.
  function coveredOf(stretches, range) {
    var covered = null;
    stretches.forEach(function (s) {
      var from = Math.max(s.from, range.from), to = Math.min(s.to, range.to);
      if (to <= from) return;
      if (!covered) covered = { from: from, to: to };
      covered.from = Math.min(covered.from, from);
      covered.to = Math.max(covered.to, to);
    });
    return covered;
  }

  // The page has no `module`; Node's tests do.
  if (typeof module === "object") {
    module.exports = { SECOND: SECOND, MINUTE: MINUTE, HOUR: HOUR, DAY: DAY, SPANS: SPANS,
                       labelStep: labelStep, stretchesOf: stretchesOf, placeOf: placeOf, ticksOf: ticksOf,
                       lapseSpeed: lapseSpeed, coveredOf: coveredOf };
  }
