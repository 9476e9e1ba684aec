  // ---- the connection to the hub ----

  var socket = null;
  var retryDelay = 500;
  var retryAt = 0;

  function setLink(state, text) {
    link.dataset.state = state;
    linkText.textContent = text;
  }

  function connect() {
    var url = new URL("live", location.href);
    url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
    url.hash = "";
    setLink("connecting", "connecting");
    try {
      socket = new WebSocket(url.href);
    } catch (e) {
      retry();
      return;
    }
    socket.binaryType = "arraybuffer";
    socket.onopen = function () {
      hubOnline = true;
      retryDelay = 500;
      setLink("open", "connected");
      cameras.forEach(updateHealth);
      askAfresh();
    };
    socket.onmessage = function (event) {
      if (typeof event.data === "string") onText(event.data);
      else onFrame(event.data);
    };
    socket.onclose = function () {
      socket = null;
      hubOnline = false;
      cameras.forEach(updateHealth);
      retry();
    };
  }

  // Reconnects after a pause that doubles up to 10 s, with some jitter so that many pages do
  // not all knock at once when the hub comes back.
  function retry() {
    var delay = retryDelay * (0.8 + 0.4 * Math.random());
    retryDelay = Math.min(retryDelay * 2, 10000);
    retryAt = Date.now() + delay;
    setTimeout(connect, delay);
    tickLink();
  }

  function tickLink() {
    if (socket) return;
    var left = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
    setLink("closed", left > 0 ? "hub unreachable · retrying in " + left + " s" : "hub unreachable · retrying");
  }

  // Relative times move on between the hub's reports.
  setInterval(function () {
    tickLink();
    cameras.forEach(updateSeen);
  }, 1000);

  connect();
