  // ---- what the page asks of /live, and in which form it shows a camera (pure: Node's tests
  // load this file on its own) ----

  // The request for the cameras shown now, as the hub reads it: "watch" then " ID=FORM" for
  // each, in the order of their ids (so that the same view is the same message). `shown` is a
  // list of {id, form}, form "raw" or "h264".
  function watchMessage(shown) {
    var sorted = shown.slice().sort(function (a, b) { return a.id < b.id ? -1 : a.id > b.id ? 1 : 0; });
    return "watch" + sorted.map(function (entry) { return " " + entry.id + "=" + entry.form; }).join("");
  }

  // The codec of an H.264 stream's init segment (ftyp and moov) as Media Source Extensions name
  // it, "avc1." and the profile, its constraints and the level from the avcC box, in hex; null
  // when the init has none.
  function codecOf(init) {
    for (var i = 4; i + 8 <= init.length; i++) {
      // "avcC", then configurationVersion 1.
      if (init[i] === 0x61 && init[i + 1] === 0x76 && init[i + 2] === 0x63 && init[i + 3] === 0x43 &&
          init[i + 4] === 1) {
        var hex = "avc1.";
        for (var k = 5; k <= 7; k++) hex += (init[i + k] < 16 ? "0" : "") + init[i + k].toString(16);
        return hex;
      }
    }
    return null;
  }

  // What arrives of a camera over the last WINDOW ms: its messages' times and sizes, as the
  // frames a second and the bits a second they make, and for raw frames their numbers (the hub
  // counts every frame of the camera), as the share of the camera's frames that arrived, or
  // null while too few did to tell.
  var WINDOW = 2000;
  function newMeter() {
    return { times: [], bytes: [], numbers: [], total: 0 };
  }
  function meterAdd(meter, now, size, number) {
    meter.times.push(now);
    meter.bytes.push(size);
    meter.numbers.push(typeof number === "number" ? number : null);
    meter.total += size;
    meterTrim(meter, now);
  }
  function meterTrim(meter, now) {
    while (meter.times.length > 0 && meter.times[0] <= now - WINDOW) {
      meter.times.shift();
      meter.numbers.shift();
      meter.total -= meter.bytes.shift();
    }
  }
  function meterRate(meter, now) {
    meterTrim(meter, now);
    var numbers = meter.numbers.filter(function (n) { return n !== null; });
    var share = null;
    if (numbers.length >= 4) {
      var span = Math.max.apply(null, numbers) - Math.min.apply(null, numbers) + 1;
      share = Math.min(1, numbers.length / span);
    }
    return { fps: meter.times.length * 1000 / WINDOW, bits: meter.total * 8 * 1000 / WINDOW, share: share };
  }
  function meterClear(meter) {
    meter.times = [];
    meter.bytes = [];
    meter.numbers = [];
    meter.total = 0;
  }

  // The form a camera shows in when the page chooses by itself: raw while its frames arrive at
  // the camera's rate; H.264 once, shown raw for a while (JUDGE_AFTER), less than SHORT of the
  // camera's frames arrive (the hub skipped the others, the link being too slow for them); raw
  // again to try after a pause that doubles each time raw falls short (from FIRST_PAUSE to
  // LONGEST_PAUSE), and is back to the first once raw has held for HELD. `state` is
  // {form, since, pause}; `share` the share of the camera's frames that arrive raw now
  // (meterRate), null when that cannot be told.
  var JUDGE_AFTER = 3000, SHORT = 0.8, FIRST_PAUSE = 20000, LONGEST_PAUSE = 320000, HELD = 60000;
  function autoState(now) {
    return { form: "raw", since: now, pause: FIRST_PAUSE };
  }
  function autoForm(state, now, share) {
    if (state.form === "raw") {
      var judged = now - state.since >= JUDGE_AFTER && share !== null;
      if (judged && share < SHORT)
        return { form: "h264", since: now, pause: state.pause };
      if (now - state.since >= HELD && state.pause !== FIRST_PAUSE)
        return { form: "raw", since: state.since, pause: FIRST_PAUSE };
      return state;
    }
    if (now - state.since >= state.pause)
      return { form: "raw", since: now, pause: Math.min(state.pause * 2, LONGEST_PAUSE) };
    return state;
  }

  // A bit rate as the card says it: "9.2 Mbit/s", "84 kbit/s".
  function bitRate(bits) {
    if (bits >= 1e6) return (bits / 1e6).toFixed(1) + " Mbit/s";
    return Math.round(bits / 1e3) + " kbit/s";
  }

  // The page has no `module`; Node's tests do.
  if (typeof module === "object") {
    module.exports = { watchMessage: watchMessage, codecOf: codecOf, newMeter: newMeter, meterAdd: meterAdd,
                       meterRate: meterRate, meterClear: meterClear, autoState: autoState, autoForm: autoForm,
                       bitRate: bitRate, JUDGE_AFTER: JUDGE_AFTER, FIRST_PAUSE: FIRST_PAUSE,
                       LONGEST_PAUSE: LONGEST_PAUSE, HELD: HELD };
  }
