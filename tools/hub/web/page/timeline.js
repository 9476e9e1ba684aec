  // ---- the timeline of recordings ----

  function createHistory(view, card) {
    var section = element("section", "history");
    section.hidden = true;
    var head = element("div", "row");
    head.appendChild(element("h3", "", "Recordings"));
    var range = element("span", "muted range", "");
    head.appendChild(range);
    var zoom = element("span", "row push");
    var history = { section: section, range: range, span: DAY, end: null, segments: [], events: [],
                    shown: null, held: null, covered: null, selection: null, keyed: null, asked: 0, asking: 0, zoom: [] };
    view.history = history;
    zoom.appendChild(button("", "‹", "Earlier", function () { pan(view, -1); }));
    SPANS.forEach(function (span) {
      var b = button("", span.label, "Show " + span.label, function () { zoomTo(view, span.ms); });
      b.dataset.span = String(span.ms);
      history.zoom.push(b);
      zoom.appendChild(b);
    });
    zoom.appendChild(button("", "›", "Later", function () { pan(view, 1); }));
    head.appendChild(zoom);
    section.appendChild(head);

    var timeline = element("div", "timeline");
    timeline.tabIndex = 0;
    timeline.setAttribute("role", "slider");
    timeline.setAttribute("aria-label", "Recordings of " + view.id + ": click to play from that moment, drag to choose a range;" +
      " keys: Left and Right move the cursor (Shift: further), Home and End go to the start and the newest recording," +
      " Enter or Space plays from the cursor, Escape goes back to live");
    history.timeline = timeline;
    history.stretches = element("div");
    history.marks = element("div");
    history.selected = element("div", "selected");
    history.selected.hidden = true;
    history.cursor = element("div", "cursor");
    history.cursor.hidden = true;
    [history.stretches, history.selected, history.marks, history.cursor].forEach(function (layer) {
      timeline.appendChild(layer);
    });
    section.appendChild(timeline);
    history.ticks = element("div", "ticks");
    section.appendChild(history.ticks);

    var get = element("div", "row");
    history.chosen = element("span", "muted", "");
    get.appendChild(history.chosen);
    history.clip = element("a", "button small push", "Clip");
    history.clip.download = "";
    history.lapse = element("a", "button small", "Time-lapse");
    history.lapse.download = "";
    get.appendChild(history.clip);
    get.appendChild(history.lapse);
    section.appendChild(get);
    card.appendChild(section);
    takeClicks(timeline, view);
    takeKeys(timeline, view);
  }

  // The times the timeline shows: {from, to} in Unix milliseconds.
  function windowOf(history) {
    if (history.held) return history.held;
    var to = history.end === null ? Date.now() : history.end;
    return { from: to - history.span, to: to };
  }

  function zoomTo(view, span) {
    var history = view.history, shown = windowOf(history);
    var playback = view.playback;
    // Around what plays, when that is shown; else the same end.
    if (playback.mode === "recording" && playback.segment) {
      var at = playingTime(view);
      if (at >= shown.from && at <= shown.to) history.end = Math.min(at + span / 2, Date.now());
    }
    if (history.end !== null && history.end >= Date.now() - 1000) history.end = null;
    history.span = span;
    history.selection = null;
    refreshHistory(view);
  }

  function pan(view, direction) {
    var history = view.history;
    var end = windowOf(history).to + direction * history.span / 2;
    history.end = end >= Date.now() - 1000 ? null : end;
    refreshHistory(view);
  }

  // A click plays from that moment; a drag chooses the range to download. Clicks on an event's
  // mark are the mark's.
  function takeClicks(timeline, view) {
    var history = view.history, down = null;
    var timeAt = function (x) {
      var box = timeline.getBoundingClientRect(), shown = history.shown || windowOf(history);
      var share = Math.min(1, Math.max(0, (x - box.left) / box.width));
      return shown.from + share * (shown.to - shown.from);
    };
    timeline.addEventListener("pointerdown", function (event) {
      if (event.button !== 0 || event.target.classList.contains("mark")) return;
      down = { x: event.clientX, at: timeAt(event.clientX), dragged: false };
      // A timeline that follows the clock stands still under the pointer while it is down.
      history.held = history.shown || windowOf(history);
      timeline.setPointerCapture(event.pointerId);
    });
    timeline.addEventListener("pointermove", function (event) {
      if (!down) return;
      if (Math.abs(event.clientX - down.x) > 5) down.dragged = true;
      if (down.dragged) {
        var at = timeAt(event.clientX);
        history.selection = { from: Math.min(down.at, at), to: Math.max(down.at, at) };
        renderTimeline(view);
      }
    });
    var up = function (event) {
      if (!down) return;
      var was = down;
      down = null;
      history.held = null;
      if (event.type === "pointerup" && !was.dragged) playAt(view, was.at);
    };
    timeline.addEventListener("pointerup", up);
    timeline.addEventListener("pointercancel", up);
  }

  // The keys of the focused timeline move a cursor of their own (`keyed`, a time) by a tenth of
  // the labels' step, or by the whole step with Shift; Enter or Space plays from it as a click
  // there does. A cursor not yet moved starts where the recording plays, else at its newest
  // moment. Escape goes back to live when something plays, else it is the page's (the large
  // picture's).
  function takeKeys(timeline, view) {
    var history = view.history;
    timeline.addEventListener("keydown", function (event) {
      if (event.target !== timeline || event.altKey || event.ctrlKey || event.metaKey) return;
      var shown = history.shown || windowOf(history), now = Date.now();
      var newest = newestRecorded(view, now);
      if (newest === null) newest = Math.min(shown.to, now);
      var at = cursorTime(view);
      if (at === null) at = newest;
      var step = labelStep(history.span) / (event.shiftKey ? 1 : 10), to = null;
      if (event.key === "ArrowLeft") to = at - step;
      else if (event.key === "ArrowRight") to = at + step;
      else if (event.key === "Home") to = shown.from;
      else if (event.key === "End") to = newest;
      else if (event.key === "Enter" || event.key === " ") {
        history.keyed = null;  // the cursor follows what plays from now on
        playAt(view, at);
      } else if (event.key === "Escape" && view.playback.mode) {
        history.keyed = null;
        showLive(view);
      } else {
        return;
      }
      event.preventDefault();
      event.stopPropagation();
      if (to !== null) history.keyed = Math.max(shown.from, Math.min(to, shown.to, now));
      placeCursor(view);
    });
    timeline.addEventListener("blur", function () {
      history.keyed = null;
      placeCursor(view);
    });
  }

  // The newest moment recorded, as the timeline draws it; null when nothing is.
  function newestRecorded(view, now) {
    var segments = view.history.segments;
    return segments.length ? reachOf(view, segments[segments.length - 1], now) : null;
  }

  // Where a segment ends on the timeline: the one being written reaches to now.
  function reachOf(view, segment, now) {
    return segment.recording && cameraState(view) === "live" ? Math.max(segment.end, now) : segment.end;
  }

  // Asks the hub what it recorded in the window, and the camera's events then. A window that
  // follows the clock and whose segments are known asks only from its newest segment on (a day
  // of one-minute segments is 1440 of them). A hub that does not record answers 404: the card
  // then shows no timeline.
  function refreshHistory(view) {
    var history = view.history, shown = windowOf(history), asked = ++history.asking;
    history.asked = Date.now();
    renderTimeline(view);
    var known = history.covered, newest = history.segments[history.segments.length - 1];
    var since = history.end === null && known && known.from <= shown.from ?
      Math.max(shown.from, newest ? newest.start : known.to - SECOND) : shown.from;
    Promise.all([
      getJson(cameraPath(view.id, "recordings.json?from=" + iso(since) + "&to=" + iso(shown.to))),
      getJson("events.json?camera=" + encodeURIComponent(view.id) + "&from=" + iso(shown.from - HOUR) +
              "&to=" + iso(shown.to) + "&limit=1000")
    ]).then(function (answers) {
      if (asked !== history.asking || !cameras.has(view.id)) return;
      if (answers[0].status === 404) history.section.hidden = true;
      if (!answers[0].data) return;
      history.section.hidden = false;
      var fresh = segmentsOf(answers[0].data), urls = new Set();
      fresh.forEach(function (s) { urls.add(s.url); });
      var kept = since > shown.from ? history.segments.filter(function (s) {
        return s.start < since && s.end >= shown.from && !urls.has(s.url);
      }) : [];
      history.segments = kept.concat(fresh);
      history.covered = { from: shown.from, to: shown.to };
      history.events = eventsOf(answers[1].data);
      renderTimeline(view);
    });
  }

  function placeAt(node, from, to, shown) {
    var place = placeOf(from, to, shown);
    // However short, it shows: at least a few pixels wide, and inside at the right-hand end.
    node.style.left = "min(" + (place.left * 100).toFixed(3) + "%, calc(100% - 6px))";
    node.style.width = (place.width * 100).toFixed(3) + "%";
  }

  // The time the cursor shows: the keys', else what plays; null when there is none.
  function cursorTime(view) {
    var history = view.history, playback = view.playback;
    if (history.keyed !== null) return history.keyed;
    return playback.mode === "recording" && playback.segment ? playingTime(view) : null;
  }

  // The cursor, and the timeline's value as a slider (Unix ms) for the keys and screen readers.
  function placeCursor(view) {
    var history = view.history, shown = history.shown || windowOf(history);
    // A window that follows the clock moves on from under the keys' cursor: it stays at its start.
    if (history.keyed !== null) history.keyed = Math.max(history.keyed, shown.from);
    var at = cursorTime(view);
    history.cursor.hidden = at === null || at < shown.from || at > shown.to;
    history.cursor.classList.toggle("keyed", history.keyed !== null);
    if (!history.cursor.hidden) history.cursor.style.left = ((at - shown.from) / (shown.to - shown.from) * 100).toFixed(3) + "%";
    if (at === null) {
      history.timeline.removeAttribute("aria-valuenow");
      history.timeline.removeAttribute("aria-valuetext");
    } else {
      history.timeline.setAttribute("aria-valuenow", String(Math.round(at)));
      history.timeline.setAttribute("aria-valuetext", dayAndTime(at));
    }
  }

  function renderTimeline(view) {
    var history = view.history;
    if (history.section.hidden) return;
    var shown = windowOf(history), now = Date.now();
    history.shown = shown;  // what a click or the cursor is placed on, until the next drawing
    history.timeline.dataset.from = String(Math.round(shown.from));
    history.timeline.dataset.to = String(Math.round(shown.to));
    history.timeline.setAttribute("aria-valuemin", history.timeline.dataset.from);
    history.timeline.setAttribute("aria-valuemax", history.timeline.dataset.to);

    // What is recorded, neighbouring segments joined; the one being written reaches to now.
    var stretches = stretchesOf(history.segments, function (s) { return reachOf(view, s, now); }, history.span);
    history.stretches.replaceChildren();
    stretches.forEach(function (stretch) {
      if (stretch.to < shown.from || stretch.from > shown.to) return;
      var node = element("div", "recorded");
      node.title = "recorded " + dayAndTime(stretch.from) + " – " + dayAndTime(stretch.to);
      placeAt(node, stretch.from, stretch.to, shown);
      history.stretches.appendChild(node);
    });

    history.marks.replaceChildren();
    history.events.forEach(function (event) {
      var end = event.end !== null ? event.end : now;
      if (end < shown.from || event.start > shown.to) return;
      var mark = element("button", "mark");
      mark.type = "button";
      mark.dataset.event = String(event.id);
      mark.title = "motion at " + dayAndTime(event.start) + (event.end !== null ? ", " + duration(event.end - event.start) : ", going on");
      mark.setAttribute("aria-label", mark.title);
      placeAt(mark, event.start, end, shown);
      mark.addEventListener("click", function () { playEvent(view, event); });
      history.marks.appendChild(mark);
    });

    var selection = history.selection;
    history.selected.hidden = !selection;
    if (selection) placeAt(history.selected, selection.from, selection.to, shown);
    placeCursor(view);

    var step = labelStep(history.span);
    history.ticks.replaceChildren();
    // A label is half its width from its place: about 16 px, 24 with seconds.
    var edge = Math.max(0.03, (step < MINUTE ? 24 : 16) / Math.max(1, history.ticks.clientWidth));
    ticksOf(shown, history.span, step, edge).forEach(function (t) {
      var tick = element("span", "", clockTimeOf(t.time, step < MINUTE));
      tick.style.left = (t.share * 100).toFixed(3) + "%";
      history.ticks.appendChild(tick);
    });
    history.range.textContent = dayAndTime(shown.from) + " – " + (history.end === null ? "now" : dayAndTime(shown.to));
    history.zoom.forEach(function (b) {
      b.setAttribute("aria-pressed", b.dataset.span === String(history.span) ? "true" : "false");
    });
    offerRange(view, selection || { from: shown.from, to: Math.min(shown.to, now) }, stretches);
  }

  // The links that download what is recorded of a range (`stretches` are what the timeline
  // draws): as it was recorded (at most an hour), or as a time-lapse of about a minute (at most a
  // day), its speed from what is recorded, not from the range's length.
  function offerRange(view, range, stretches) {
    var history = view.history;
    var covered = coveredOf(stretches, range) || range;
    var length = covered.to - covered.from;
    var span = "from=" + iso(covered.from) + "&to=" + iso(covered.to);
    var speed = lapseSpeed(length);
    var recorded = covered === range ? "nothing recorded" :
      "recorded " + dayAndTime(covered.from) + " – " + dayAndTime(covered.to) + " (" + duration(length) + ")";
    history.chosen.textContent = (history.selection ? "chosen: " : "") + recorded;
    history.chosen.title = (history.selection ? "chosen " : "shown ") + dayAndTime(range.from) + " – " +
      dayAndTime(range.to) + " (" + duration(range.to - range.from) + ")";
    var offer = function (link, ok, href, why) {
      link.href = href;
      link.setAttribute("aria-disabled", ok ? "false" : "true");
      link.title = ok ? "" : why;
    };
    var some = covered !== range && length > 0;
    offer(history.clip, some && length <= LONGEST_CLIP, cameraPath(view.id, "clip.mp4?" + span),
          some ? "A clip is at most an hour: drag over the timeline to choose a shorter range" : "Nothing is recorded here");
    offer(history.lapse, some && length <= LONGEST_TIMELAPSE,
          cameraPath(view.id, "timelapse.mp4?" + span + "&speed=" + speed),
          some ? "A time-lapse is at most a day" : "Nothing is recorded here");
    history.lapse.textContent = "Time-lapse ×" + speed;
  }

