  // ---- a camera's card: its picture and figures, and what every part of the page shares ----

  // The frame as the wire carries it: 160x120 RGB565 words, low byte first.
  var COLS = 160, ROWS = 120, FRAME_BYTES = COLS * ROWS * 2;

  var grid = document.getElementById("grid");
  var empty = document.getElementById("empty");
  var count = document.getElementById("count");
  var link = document.getElementById("link");
  var linkText = document.getElementById("link-text");

  var cameras = new Map();  // id -> camera view, in the order the hub first reported them
  var hubOnline = false;

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function cameraPath(id, rest) {
    return "camera/" + encodeURIComponent(id) + "/" + rest;
  }

  // A figure of the card: `label` in words a user knows, `meaning` (its precise sense, and its
  // name in /cameras.json) a hover away.
  function addStat(list, label, meaning) {
    var box = element("div");
    box.title = meaning;
    box.appendChild(element("dt", "", label));
    var value = element("dd", "", "–");
    box.appendChild(value);
    list.appendChild(box);
    return value;
  }

  function createCamera(id) {
    var view = { id: id, info: null, pending: null, drawn: 0 };
    var card = element("article", "camera");
    card.dataset.state = "live";
    card.dataset.camera = id;
    var header = element("header");
    view.name = element("h2", "", id);
    view.address = element("span", "address", "");
    view.badge = element("span", "badge", "live");
    header.appendChild(view.name);
    header.appendChild(view.address);
    header.appendChild(view.badge);
    view.motion = element("span", "badge motion", "motion");
    view.motion.hidden = true;
    view.motion.title = "A motion event runs on this camera now";
    header.appendChild(view.motion);
    card.appendChild(header);

    var screen = element("button", "screen");
    screen.type = "button";
    screen.title = "Show large";
    screen.setAttribute("aria-label", "Show " + id + " large");
    view.canvas = element("canvas");
    view.canvas.width = COLS;
    view.canvas.height = ROWS;
    view.context = view.canvas.getContext("2d", { alpha: false });
    view.context.fillStyle = "#000";
    view.context.fillRect(0, 0, COLS, ROWS);
    view.image = view.context.createImageData(COLS, ROWS);
    screen.appendChild(view.canvas);
    view.note = element("div", "note");
    view.noteText = element("span", "", "waiting for frames");
    view.note.appendChild(view.noteText);
    screen.appendChild(view.note);
    screen.addEventListener("click", function () { toggleLarge(id); });
    card.appendChild(screen);
    createFormSwitch(view, card);
    createPlayback(view, card);

    var health = element("dl", "health");
    view.fps = addStat(health, "fps", "Frames completed in the last second (fps)");
    view.frames = addStat(health, "frames", "Frames completed since the camera was first heard (frames)");
    view.broken = addStat(health, "incomplete",
      "Frames begun but never completed, and so not shown: a datagram lost, late or damaged on the way (broken)");
    view.gap = addStat(health, "longest pause",
      "The longest time between two of the camera's datagrams since it was first heard (longest_gap_ms)");
    view.drops = addStat(health, "dropped here",
      "Datagrams this machine dropped while the camera sent, the hub's receive buffer full: the network " +
      "delivered them (kernel_drops; n/a where the system does not count them)");
    card.appendChild(health);

    var footer = element("footer");
    view.seen = element("span", "seen", "");
    footer.appendChild(view.seen);
    view.clients = element("span", "clients", "");
    view.clients.title = "Watching now: live pages that show this camera, its MJPEG streams and its RTSP players";
    footer.appendChild(view.clients);
    var actions = element("div", "actions");
    var back = element("button", "button back", "Back");
    back.type = "button";
    back.addEventListener("click", function () { toggleLarge(id); });
    actions.appendChild(back);
    var snapshot = element("a", "button", "Snapshot");
    snapshot.href = cameraPath(id, "snapshot.png");
    snapshot.addEventListener("click", function () {
      snapshot.download = id + "-" + new Date().toISOString().replace(/[:.]/g, "-") + ".png";
    });
    actions.appendChild(snapshot);
    footer.appendChild(actions);
    card.appendChild(footer);
    createAreasEditor(view, card, actions);
    createHistory(view, card);
    createEvents(view, card);

    view.card = card;
    grid.appendChild(card);
    cameras.set(id, view);
    watchCard(view);
    showCount();
    if (largeId() === id) showLarge();
    return view;
  }

  // A camera the hub no longer lists: evicted to make room for another, or one a restarted hub
  // has not heard yet (it comes back with its first frame).
  function removeCamera(view) {
    cameras.delete(view.id);
    unwatchCard(view);
    stopPlayer(view);
    view.card.remove();
    showCount();
    if (largeId() === view.id) showLarge();
  }

  function showCount() {
    empty.hidden = cameras.size > 0;
    count.textContent = cameras.size === 0 ? "" : cameras.size + (cameras.size === 1 ? " camera" : " cameras");
  }

  function cameraView(id) {
    return cameras.get(id) || createCamera(id);
  }

  // ---- frames ----

  // Exactly as OpenCV's COLOR_BGR5652BGR: each channel's bits shifted into the high end of its
  // byte, the low bits zero (no bit replication), so that the page shows what the viewer shows.
  function drawFrame(view, bytes) {
    var out = view.image.data;
    for (var i = 0, o = 0; i < FRAME_BYTES; i += 2, o += 4) {
      var word = bytes[i] | (bytes[i + 1] << 8);
      out[o] = (word >> 8) & 0xf8;
      out[o + 1] = (word >> 3) & 0xfc;
      out[o + 2] = (word << 3) & 0xf8;
      out[o + 3] = 255;
    }
    view.context.putImageData(view.image, 0, 0);
    view.drawn++;
  }

  var drawScheduled = false;
  function drawPending() {
    drawScheduled = false;
    cameras.forEach(function (view) {
      if (!view.pending) return;
      var bytes = view.pending;
      view.pending = null;
      drawFrame(view, bytes);
      updateNote(view);
    });
  }

  // Binary message: [L][id: L ASCII bytes][frame number: uint32 LE][FRAME_BYTES of RGB565].
  // Only the newest frame of each camera is drawn, once per display refresh.
  function onFrame(buffer) {
    var bytes = new Uint8Array(buffer);
    if (bytes.length < 1) return;
    if (bytes[0] === 0) return onPiece(bytes);
    var length = bytes[0];
    if (length === 0 || bytes.length !== 1 + length + 4 + FRAME_BYTES) return;
    var id = String.fromCharCode.apply(null, bytes.subarray(1, 1 + length));
    var view = cameraView(id);
    var at = 1 + length;
    noteRaw(view, bytes.length, (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24) >>> 0);
    view.pending = bytes.subarray(1 + length + 4);
    if (!drawScheduled) {
      drawScheduled = true;
      requestAnimationFrame(drawPending);
    }
  }

  // ---- health ----

  function number(value, digits) {
    if (typeof value !== "number" || !isFinite(value)) return "–";
    return digits ? value.toFixed(digits) : String(Math.round(value));
  }

  function setStat(node, text, bad) {
    node.textContent = text;
    node.classList.toggle("bad", !!bad);
  }

  function cameraState(view) {
    if (!hubOnline) return "offline";
    if (view.info && view.info.state === "no signal") return "no signal";
    return "live";
  }

  function updateNote(view) {
    var state = cameraState(view);
    var text = "";
    if (state === "offline") text = "hub unreachable";
    else if (state === "no signal") text = "no signal";
    else if (view.drawn === 0) text = "waiting for frames";
    view.noteText.textContent = text;
    view.note.hidden = text === "";
  }

  function updateSeen(view) {
    var info = view.info;
    var seen = info && typeof info.last_seen === "string" ? new Date(info.last_seen) : null;
    if (seen && isNaN(seen.getTime())) seen = null;
    var state = cameraState(view);
    var text;
    if (!seen) text = state === "live" ? "" : "never seen";
    else if (state === "live") text = "last frame " + clockTime(seen);
    else text = "last seen " + clockTime(seen) + " · " + ago(Date.now() - seen.getTime());
    view.seen.textContent = text;
    view.seen.title = seen ? seen.toString() : "";
  }

  function updateHealth(view) {
    var info = view.info || {};
    var state = cameraState(view);
    view.card.dataset.state = state;
    showBadge(view);
    var name = typeof info.name === "string" && info.name !== "" ? info.name : view.id;
    view.name.textContent = name;
    view.name.title = name;
    var address = typeof info.address === "string" ? info.address : "";
    view.address.textContent = address !== name ? address : "";
    setStat(view.fps, number(info.fps, 1));
    setStat(view.frames, number(info.frames));
    setStat(view.broken, number(info.broken), info.broken > 0);
    setStat(view.gap, typeof info.longest_gap_ms === "number" ? number(info.longest_gap_ms, 1) + " ms" : "–",
            info.longest_gap_ms > 100);
    setStat(view.drops, info.kernel_drops === null ? "n/a" : number(info.kernel_drops), info.kernel_drops > 0);
    updateSeen(view);
    updateNote(view);
    updateClients(view, info.clients);
    updateMotion(view, info.motion === true);
  }

  // The badge says what the card shows: the camera's state, or what plays instead of it.
  function showBadge(view) {
    var mode = view.playback ? view.playback.mode : null;
    view.badge.textContent = mode === "recording" ? "playback" : mode === "event" ? "event clip" : cameraState(view);
    view.badge.title = mode ? "A recording plays, not the live picture: Live goes back to it" : "";
  }

  // Who watches the camera, e.g. "watching: 1 browser · 2 MJPEG · 1 RTSP" (kinds without a client
  // left out).
  function updateClients(view, clients) {
    var parts = [];
    if (clients && typeof clients === "object") {
      if (clients.live > 0) parts.push(clients.live + (clients.live === 1 ? " browser" : " browsers"));
      if (clients.mjpeg > 0) parts.push(clients.mjpeg + " MJPEG");
      if (clients.rtsp > 0) parts.push(clients.rtsp + " RTSP");
    }
    view.clients.textContent = parts.length ? "watching: " + parts.join(" · ") : "";
  }

  // Text message: the body of /cameras.json.
  function onCameras(text) {
    var data;
    try { data = JSON.parse(text); } catch (e) { return; }
    var list = Array.isArray(data) ? data : data && Array.isArray(data.cameras) ? data.cameras : null;
    if (!list) return;
    if (!Array.isArray(data)) showReceiving(data);
    var listed = new Set();
    list.forEach(function (info) {
      if (!info || typeof info.id !== "string" || info.id === "") return;
      var view = cameraView(info.id);
      view.info = info;
      listed.add(info.id);
      updateHealth(view);
    });
    cameras.forEach(function (view) {
      if (!listed.has(view.id)) removeCamera(view);
    });
  }

