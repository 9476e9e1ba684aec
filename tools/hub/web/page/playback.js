  // ---- what the hub keeps: recordings and motion events ----

  var LONGEST_CLIP = HOUR, LONGEST_TIMELAPSE = DAY;  // what the hub makes at most
  var EVENTS_LISTED = 20;  // the newest events listed, and how many more "Older events" lists
  // A recording played this close behind the camera has caught up with it: the live picture goes
  // on from there. Twice the longest wait for a fragment of the segment being written.
  var CAUGHT_UP = 2 * SECOND;

  // JSON from the hub: {status, data}, data null unless the answer was 200 and JSON.
  function getJson(path) {
    return fetch(path, { cache: "no-store" }).then(function (response) {
      if (!response.ok) return { status: response.status, data: null };
      return response.json().then(
        function (data) { return { status: response.status, data: data }; },
        function () { return { status: 0, data: null }; });
    }, function () { return { status: 0, data: null }; });
  }

  function button(className, text, title, onClick) {
    var node = element("button", "button small" + (className ? " " + className : ""), text);
    node.type = "button";
    if (title) node.title = title;
    node.addEventListener("click", onClick);
    return node;
  }

  // ---- playing what is kept, in the card ----

  function createPlayback(view, card) {
    var box = element("div", "playback");
    box.hidden = true;
    var video = element("video");
    video.muted = true;
    video.playsInline = true;
    video.controls = true;
    video.preload = "auto";
    box.appendChild(video);
    var bar = element("div", "playbar");
    var what = element("span", "what", "");
    bar.appendChild(what);
    bar.appendChild(button("live-button", "Live", "Back to the live picture", function () { showLive(view); }));
    box.appendChild(bar);
    card.appendChild(box);
    var playback = { box: box, video: video, what: what, mode: null, segment: null, event: null,
                     opened: null, reopened: 0, startAt: 0 };
    view.playback = playback;

    video.addEventListener("loadedmetadata", function () {
      if (playback.startAt > 0) video.currentTime = Math.min(playback.startAt, Math.max(0, video.duration - 0.05));
      playback.startAt = 0;
      video.play().catch(function () {});
    });
    video.addEventListener("timeupdate", function () { showPlaying(view); });
    video.addEventListener("ended", function () { if (playback.mode === "recording") playNext(view); });
    video.addEventListener("error", function () {
      if (playback.mode) what.textContent = "cannot play this: " + (video.error ? video.error.message || "error " + video.error.code : "error");
    });
  }

  // Plays `url` in the card from `offset` seconds on. A file open already is sought in when that
  // lies in what was read of it. A `growing` one (the segment being written) is read afresh each
  // time it is opened, under an address of its own (the hub ignores the query): Chromium keeps a
  // media file's bytes by address, and would play the length it read first.
  function startPlayback(view, mode, url, offset, growing) {
    var playback = view.playback;
    playback.mode = mode;
    view.card.classList.add("playing");
    showBadge(view);
    playback.box.hidden = false;
    var video = playback.video;
    if (playback.opened === url && video.readyState >= 1 && offset <= video.duration) {
      video.currentTime = offset;
      video.play().catch(function () {});
    } else {
      playback.opened = url;
      playback.startAt = offset;
      video.src = growing ? url + "?read=" + Date.now() : url;
    }
  }

  // The recording at `time`: the segment that holds it, else the next one after it. The segment
  // being written reaches to now, as the timeline draws it; past it is the live picture.
  function playAt(view, time) {
    var segments = view.history.segments, now = Date.now();
    var segment = null;
    for (var i = 0; i < segments.length && !segment; i++) {
      if ((segments[i].recording ? Math.max(segments[i].end, now) : segments[i].end) > time) segment = segments[i];
    }
    if (!segment) {
      if (time > now - CAUGHT_UP && cameraState(view) === "live") showLive(view);
      return;
    }
    view.playback.segment = segment;
    view.playback.event = null;
    view.playback.reopened = 0;
    startPlayback(view, "recording", segment.url, Math.max(0, time - segment.start) / 1000, segment.recording);
    showPlaying(view);
  }

  // At a segment's end the next one follows; the list is asked again when it does not know one.
  // At the end of what was read of a segment still being written, it is read again from where it
  // ended, since it has grown meanwhile; within CAUGHT_UP of the camera, the live picture is what
  // follows.
  function playNext(view) {
    var playback = view.playback, done = playback.segment;
    if (!done) return;
    var reached = done.start + playback.video.currentTime * 1000;
    var after = function (segments) {
      for (var i = 0; i < segments.length; i++) {
        if (segments[i].start >= done.start + 500 && segments[i].url !== done.url) return segments[i];
      }
      return null;
    };
    var next = after(view.history.segments);
    var go = function (segment) {
      if (playback.segment !== done || playback.mode !== "recording") return;  // the user moved on
      if (segment) {
        playback.segment = segment;
        startPlayback(view, "recording", segment.url, 0, segment.recording);
      } else if (done.recording && Date.now() - reached < CAUGHT_UP) {
        showLive(view);
      } else if (done.recording) {
        // At once when it has grown since it was last opened; else once its next fragment is
        // written (one a second).
        var grown = reached > (playback.reopened || 0) + SECOND / 2;
        playback.reopened = reached;
        setTimeout(function () {
          if (playback.segment !== done || playback.mode !== "recording") return;
          playback.opened = null;
          startPlayback(view, "recording", done.url, Math.max(0, reached - done.start) / 1000, true);
        }, grown ? 0 : SECOND);
      } else {
        playback.what.textContent = "end of the recording at " + dayAndTime(reached);
      }
    };
    if (next) { go(next); return; }
    getJson(cameraPath(view.id, "recordings.json?from=" + iso(reached - SECOND) + "&to=" + iso(Date.now())))
      .then(function (answer) {
        var segments = segmentsOf(answer.data);
        var found = after(segments);
        if (!found) for (var i = 0; i < segments.length; i++) if (segments[i].url === done.url) done.recording = segments[i].recording;
        go(found);
      });
  }

  function playEvent(view, event) {
    if (event.clip) {
      view.playback.segment = null;
      view.playback.event = event;
      startPlayback(view, "event", event.clip, 0, false);
      view.playback.what.textContent = "motion at " + dayAndTime(event.start) +
        (event.end !== null ? " · " + duration(event.end - event.start) : "");
      renderTimeline(view);
    } else if (!view.history.section.hidden) {
      playAt(view, event.start);  // a running event: its clip comes when it ends
    }
  }

  function showPlaying(view) {
    var playback = view.playback;
    if (playback.mode !== "recording" || !playback.segment) return;
    playback.what.textContent = "recorded " + dayAndTime(playingTime(view));
    placeCursor(view);
  }

  // The wall time of the frame the video shows.
  function playingTime(view) {
    var playback = view.playback;
    return playback.segment.start + playback.video.currentTime * 1000;
  }

  function showLive(view) {
    var playback = view.playback;
    playback.mode = null;
    playback.segment = playback.event = playback.opened = null;
    playback.video.pause();
    playback.video.removeAttribute("src");
    playback.video.load();
    playback.box.hidden = true;
    view.card.classList.remove("playing");
    showBadge(view);
    renderTimeline(view);
  }

