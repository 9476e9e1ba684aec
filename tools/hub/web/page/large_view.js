  // ---- one camera large ----

  function largeId() {
    var hash = location.hash.slice(1);
    if (!hash) return null;
    try { return decodeURIComponent(hash); } catch (e) { return null; }
  }

  function toggleLarge(id) {
    if (largeId() === id) {
      if (history.state && history.state.large) history.back();
      else history.replaceState(null, "", location.pathname + location.search);
      showLarge();
    } else {
      history.pushState({ large: true }, "", "#" + encodeURIComponent(id));
      showLarge();
    }
  }

  // The large picture at the largest whole multiple of the frame that fits the window, so that
  // every pixel stays a square of the same size, and never smaller than in the grid (4x, or the
  // full width where that is less); below 2x, as large as fits.
  function sizeLarge(view) {
    var room = view.card.getBoundingClientRect();
    var top = view.canvas.getBoundingClientRect().top - room.top;
    var across = Math.max(0.5, Math.min(document.documentElement.clientWidth - 56, 1920) / COLS);
    var down = (window.innerHeight - top - 150) / ROWS;
    var fit = Math.max(Math.min(across, down), Math.min(across, 4));
    var scale = fit >= 2 ? Math.floor(fit) : fit;
    view.canvas.style.width = Math.floor(COLS * scale) + "px";
  }

  function showLarge() {
    var id = largeId();
    var chosen = id !== null ? cameras.get(id) : null;
    document.body.classList.toggle("single", !!chosen);
    cameras.forEach(function (view) {
      var large = view === chosen;
      view.card.classList.toggle("focused", large);
      view.canvas.parentNode.title = large ? "Back to all cameras" : "Show large";
      view.canvas.style.width = "";
      if (large) sizeLarge(view);
      if (view.player) view.player.video.style.width = view.canvas.style.width || "640px";
    });
  }

  window.addEventListener("popstate", showLarge);
  window.addEventListener("hashchange", showLarge);
  window.addEventListener("resize", showLarge);
  document.addEventListener("keydown", function (event) {
    var id = largeId();
    if (event.key === "Escape" && id !== null) toggleLarge(id);
  });

