  // ---- a camera in H.264: its MP4 from /live played through Media Source Extensions ----

  // ManagedMediaSource where MediaSource is missing (Safari on iPhone).
  var SourceKind = typeof MediaSource === "function" ? MediaSource
    : typeof ManagedMediaSource === "function" ? ManagedMediaSource : null;
  var h264Playable = SourceKind !== null;
  // Whether the hub offers H.264: its first message says so.
  var h264Offered = false;

  // A text message: the hub's offer, else the cameras' health.
  function onText(text) {
    if (text.lastIndexOf('{"live":', 0) === 0) {
      var offer;
      try { offer = JSON.parse(text); } catch (e) { return; }
      h264Offered = !!(offer && offer.live && offer.live.h264 === true);
      cameras.forEach(applyForm);
      return;
    }
    onCameras(text);
  }

  // How far the picture may lag the newest frame received before it jumps there, and how much of
  // what was played is kept (the rest is removed, so the buffer never grows).
  var BEHIND = 0.3, KEPT = 2;
  // Appends that may wait for the SourceBuffer; past that, the stream starts again.
  var MOST_WAITING = 90;

  function createFormSwitch(view, card) {
    view.choice = "auto";
    view.auto = autoState(Date.now());
    view.form = "raw";
    view.meter = newMeter();
    var row = element("div", "live-form");
    view.formText = element("span", "form-text", "");
    row.appendChild(view.formText);
    var choose = element("select", "form-choice");
    choose.title = "How the live picture comes: raw pixels, exact but 9.2 Mbit/s at 30 fps; H.264, a hundredth of that; or chosen by the page from what the link carries";
    [["auto", "Auto"], ["raw", "Raw"], ["h264", "H.264"]].forEach(function (option) {
      var item = element("option", "", option[1]);
      item.value = option[0];
      if (option[0] === "h264" && !h264Playable) item.disabled = true;
      choose.appendChild(item);
    });
    choose.addEventListener("change", function () {
      view.choice = choose.value;
      view.auto = autoState(Date.now());
      applyForm(view);
    });
    view.formChoice = choose;
    row.appendChild(choose);
    card.appendChild(row);
  }

  function wantedForm(view) {
    var form = view.choice === "auto" ? view.auto.form : view.choice;
    return form === "h264" && (!h264Playable || !h264Offered) ? "raw" : form;
  }

  // Shows the camera in the form chosen; asks the hub for it when it changed.
  function applyForm(view) {
    var form = wantedForm(view);
    if (form === view.form) return;
    view.form = form;
    meterClear(view.meter);
    if (form === "h264") startPlayer(view);
    else stopPlayer(view);
    askLater();
  }

  // Once a second: the page's own choice, and what the card says of the form and its bit rate.
  function judgeForms() {
    var now = Date.now();
    cameras.forEach(function (view) {
      if (!view.meter) return;
      var rate = meterRate(view.meter, now);
      if (view.choice === "auto" && inView.has(view.id) && !document.hidden)
        view.auto = autoForm(view.auto, now, view.form === "raw" ? rate.share : null);
      applyForm(view);
      var text = (view.form === "h264" ? "H.264" : "raw") + " · " + bitRate(rate.bits);
      view.formText.textContent = text;
      view.card.dataset.form = view.form;
    });
  }
  setInterval(judgeForms, 1000);

  // A raw frame of the camera arrived: its size and number.
  function noteRaw(view, size, number) {
    if (view.meter && view.form === "raw") meterAdd(view.meter, Date.now(), size, number);
  }

  function startPlayer(view) {
    stopPlayer(view);
    var video = element("video", "live-video");
    video.muted = true;
    video.playsInline = true;
    video.autoplay = true;
    // ManagedMediaSource plays only where the video cannot go to another screen.
    video.disableRemotePlayback = true;
    video.style.cssText = "display:block;width:" + (view.canvas.style.width || "640px") +
      ";max-width:100%;height:auto;aspect-ratio:4/3;margin:0 auto;image-rendering:pixelated;background:#000";
    var player = { video: video, source: null, buffer: null, codec: null, waiting: [], started: false };
    view.player = player;
    video.addEventListener("playing", function () {
      view.drawn++;
      updateNote(view);
    });
    // In the canvas's place (its style shows it whatever its hidden attribute says).
    view.canvas.style.display = "none";
    view.canvas.parentNode.insertBefore(video, view.canvas);
  }

  function stopPlayer(view) {
    var player = view.player;
    if (!player) return;
    view.player = null;
    player.video.removeAttribute("src");
    player.video.load();
    player.video.remove();
    if (player.url) URL.revokeObjectURL(player.url);
    view.canvas.style.display = "";
  }

  // Binary message of a piece: [0][kind: 1 init, 2 fragment][L][id: L bytes][the piece].
  function onPiece(bytes) {
    if (bytes.length < 4) return;
    var kind = bytes[1], length = bytes[2];
    if (length === 0 || bytes.length < 3 + length) return;
    var id = String.fromCharCode.apply(null, bytes.subarray(3, 3 + length));
    var view = cameras.get(id);
    if (!view || !view.player) return;
    var piece = bytes.slice(3 + length);
    meterAdd(view.meter, Date.now(), bytes.length);
    if (kind === 1) startStream(view, piece);
    else if (kind === 2 && view.player.codec) append(view, piece);
  }

  // An init: the stream's start (again, after the hub dropped what waited for the page).
  function startStream(view, init) {
    var player = view.player;
    var codec = codecOf(init);
    if (!codec) return;
    if (player.buffer && codec === player.codec) {
      append(view, init);
      return;
    }
    if (player.source) {
      // Another stream: a player of its own.
      startPlayer(view);
      player = view.player;
    }
    var type = 'video/mp4; codecs="' + codec + '"';
    if (!SourceKind.isTypeSupported(type)) return;
    player.codec = codec;
    player.waiting = [init];
    var source = new SourceKind();
    player.source = source;
    source.addEventListener("sourceopen", function () {
      if (view.player !== player) return;
      var buffer = source.addSourceBuffer(type);
      // The fragments one after the other, whatever their times: the picture never waits in a
      // gap the camera left.
      buffer.mode = "sequence";
      player.buffer = buffer;
      buffer.addEventListener("updateend", function () { settle(view, player); });
      settle(view, player);
    });
    player.url = URL.createObjectURL(source);
    player.video.src = player.url;
  }

  // The stream again from the hub's next key frame, in a new player: the camera is left out of
  // one request and back in the next, which makes the hub start it afresh.
  function restartStream(view) {
    startPlayer(view);
    view.restarting = true;
    askNow();
    setTimeout(function () {
      view.restarting = false;
      askLater();
    }, 300);
  }

  function append(view, piece) {
    var player = view.player;
    if (player.waiting.length >= MOST_WAITING) {
      // The decoder cannot keep up.
      restartStream(view);
      return;
    }
    player.waiting.push(piece);
    settle(view, player);
  }

  // Appends what waits, keeps the buffer short and the picture at the live edge.
  function settle(view, player) {
    var buffer = player.buffer;
    if (!buffer || buffer.updating || view.player !== player) return;
    var video = player.video;
    var ranges = buffer.buffered;
    if (ranges.length > 0) {
      var end = ranges.end(ranges.length - 1);
      if (!player.started || end - video.currentTime > BEHIND) {
        player.started = true;
        video.currentTime = Math.max(ranges.start(ranges.length - 1), end - 0.05);
      }
      if (video.paused) video.play().catch(function () {});
      var start = ranges.start(0);
      if (video.currentTime - KEPT > start + 1) {
        buffer.remove(start, video.currentTime - KEPT);
        return;
      }
    }
    if (player.waiting.length === 0) return;
    try {
      buffer.appendBuffer(player.waiting.shift());
    } catch (e) {
      // A full buffer (QuotaExceededError) or a source gone.
      restartStream(view);
    }
  }
