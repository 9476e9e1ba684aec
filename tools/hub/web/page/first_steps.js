  // ---- what a user needs before a camera appears: where to send, and who was heard ----

  var senders = document.getElementById("senders");

  // The hub's port and this machine's addresses (`receiving` in /cameras.json) as the empty page
  // says them, with the frame-sender command to try; and the senders heard that made no frame
  // yet. `data` is the body of /cameras.json.
  function showReceiving(data) {
    var receiving = data && typeof data.receiving === "object" && data.receiving ? data.receiving : {};
    var port = typeof receiving.port === "number" ? receiving.port : 2015;
    var addresses = Array.isArray(receiving.addresses) ?
      receiving.addresses.filter(function (a) { return typeof a === "string"; }) : [];
    if (addresses.length === 0) addresses = [location.hostname];
    var others = addresses.filter(function (a) { return a.indexOf("127.") !== 0; });
    var here = addresses.filter(function (a) { return a.indexOf("127.") === 0; });
    var target = others.length ? others[0] : addresses[0];
    empty.replaceChildren();
    empty.appendChild(element("p", "lead", "No camera yet."));
    var where = "The hub waits for frames on UDP port " + port + " of this machine" +
      (others.length ? ": " + others.join(", ") + (here.length ? " (" + here[0] + " from this machine itself)" : "") :
       ": " + addresses.join(", ")) + ". A camera appears with its first complete frame.";
    var whereLine = element("p", "", where);
    whereLine.id = "receiving";
    empty.appendChild(whereLine);
    empty.appendChild(element("p", "", "To try it, on this machine or another:"));
    empty.appendChild(element("code", "", "frame-sender --host " + target + (port !== 2015 ? " --port " + port : "")));
    empty.appendChild(element("p", "muted", "Nothing shows? frame-probe, run where the hub runs (with the hub stopped), " +
      "says what arrives on the port and why no frame is made: see \"My camera does not appear\" in the hub's manual (docs/frame-hub.md)."));
    showSenders(data);
  }

  // "Heard, no frame yet: 192.168.1.77 (3 datagrams, 12 s ago)", for each sender listed.
  function showSenders(data) {
    var list = data && data.senders_without_frame && Array.isArray(data.senders_without_frame.listed) ?
      data.senders_without_frame.listed : [];
    senders.replaceChildren();
    senders.hidden = list.length === 0;
    if (!list.length) return;
    senders.appendChild(element("span", "", "Heard, but no frame yet: "));
    list.slice(0, 8).forEach(function (s, i) {
      if (!s || typeof s.address !== "string") return;
      var seen = typeof s.last_seen === "string" ? Date.parse(s.last_seen) : NaN;
      var count = typeof s.datagrams === "number" ? s.datagrams : 0;
      var item = element("span", "sender", (i ? ", " : "") + s.address + " (" + count +
        (count === 1 ? " datagram" : " datagrams") + (isNaN(seen) ? "" : ", " + ago(Date.now() - seen)) + ")");
      item.title = "A frame is 39 datagrams from one address: this sender has sent datagrams to the port " +
        "that made no complete frame yet (a camera starting, another format, or datagrams lost on the way)";
      senders.appendChild(item);
    });
    if (list.length > 8) senders.appendChild(element("span", "", " and " + (list.length - 8) + " more"));
  }
