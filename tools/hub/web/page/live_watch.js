  // ---- asking the hub for the cameras in view only ----

  // A card's picture counts as shown while some of it is in the window: a card scrolled away,
  // hidden behind another shown large, or playing a recording instead of its live picture is not
  // (an element not displayed never intersects). A hidden tab shows nothing.
  var inView = new Set();
  var watchObserver = typeof IntersectionObserver === "function" ? new IntersectionObserver(function (entries) {
    entries.forEach(function (entry) {
      var id = entry.target.dataset.camera;
      if (entry.isIntersecting) inView.add(id);
      else inView.delete(id);
    });
    askLater();
  }) : null;

  // The screen holds the picture, whether a canvas (raw) or a video (H.264).
  function watchCard(view) {
    var screen = view.canvas.parentNode;
    screen.dataset.camera = view.id;
    if (watchObserver) watchObserver.observe(screen);
    else inView.add(view.id);
    askLater();
  }

  function unwatchCard(view) {
    if (watchObserver) watchObserver.unobserve(view.canvas.parentNode);
    inView.delete(view.id);
    askLater();
  }


  var lastAsked = null;
  var askTimer = null;

  // What the page shows, sent once its view has settled for a moment (a scroll moves many cards
  // in and out) and only when it changed: the hub closes a page that asks too often.
  function askLater() {
    if (askTimer === null) askTimer = setTimeout(ask, 100);
  }

  function askNow() {
    if (askTimer !== null) clearTimeout(askTimer);
    ask();
  }

  function ask() {
    askTimer = null;
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    var shown = [];
    if (!document.hidden) {
      cameras.forEach(function (view) {
        if (inView.has(view.id) && !view.restarting) shown.push({ id: view.id, form: view.form });
      });
    }
    var message = watchMessage(shown);
    if (message === lastAsked) return;
    lastAsked = message;
    socket.send(message);
  }

  // A new connection knows nothing of what the page asked before.
  function askAfresh() {
    lastAsked = null;
    ask();
  }

  document.addEventListener("visibilitychange", askLater);
