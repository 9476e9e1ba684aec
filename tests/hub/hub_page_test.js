// The pure logic of frame-hub's page, loaded from the very files the hub's page is built from
// and run with Node's own test runner (`node --test`). The page in a browser is
// hub_browser_test.cc's.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const page = path.join(__dirname, "..", "..", "tools", "hub", "web", "page");
const labels = require(path.join(page, "time_labels.js"));
const lists = require(path.join(page, "hub_lists.js"));
const steps = require(path.join(page, "timeline_steps.js"));
const { SECOND, MINUTE, HOUR, DAY } = steps;

// Runs `body` with the local clock of time zone `zone` (Node reads TZ again when it changes).
function inZone(zone, body) {
  const was = process.env.TZ;
  process.env.TZ = zone;
  try {
    body();
  } finally {
    if (was === undefined) delete process.env.TZ;
    else process.env.TZ = was;
  }
}

const at = (text) => Date.parse(text);

test("the labels' step follows the span shown, the widest's for a span the page does not offer", () => {
  for (const [span, step] of [[DAY, 3 * HOUR], [HOUR, 10 * MINUTE], [10 * MINUTE, 2 * MINUTE],
                              [MINUTE, 10 * SECOND], [5 * MINUTE, 3 * HOUR]]) {
    assert.equal(steps.labelStep(span), step, `span ${span}`);
  }
});

test("a stretch of time is placed as shares of the window, cut at its edges", () => {
  const shown = { from: 1000, to: 2000 };
  for (const [from, to, left, width] of [
    [1250, 1500, 0.25, 0.25],  // inside
    [500, 1100, 0, 0.1],       // begins before the window
    [1900, 2500, 0.9, 0.1],    // ends after it
    [500, 2500, 0, 1],         // covers it
    [2100, 2200, 1.1, 0],      // after it: nothing to draw
    [100, 200, 0, 0],          // before it
  ]) {
    const place = steps.placeOf(from, to, shown);
    assert.ok(Math.abs(place.left - left) < 1e-9 && Math.abs(place.width - width) < 1e-9,
              `${from}..${to}: ${JSON.stringify(place)}`);
  }
});

test("neighbouring segments join into stretches, the closer the wider the span", () => {
  const reach = (s) => s.end;
  const segments = [{ start: 0, end: 60000 }, { start: 61000, end: 120000 }, { start: 125000, end: 180000 }];
  // A second apart joins at any span; five seconds apart only where that is under 1/2000 of it.
  assert.deepEqual(steps.stretchesOf(segments, reach, MINUTE), [{ from: 0, to: 120000 }, { from: 125000, to: 180000 }]);
  assert.deepEqual(steps.stretchesOf(segments, reach, DAY), [{ from: 0, to: 180000 }]);
  // Where a segment ends is reach's word (the one being written reaches to now); a segment inside
  // the stretch before it does not shorten it.
  const now = 500000;
  assert.deepEqual(steps.stretchesOf([{ start: 0, end: 100000 }, { start: 10000, end: 20000 },
                                      { start: 100500, end: 101000, recording: true }],
                                     (s) => (s.recording ? now : s.end), HOUR),
                   [{ from: 0, to: now }]);
  assert.deepEqual(steps.stretchesOf([], reach, HOUR), []);
});

test("the labels sit on whole steps of the local clock, none cut by an edge", () => {
  inZone("UTC", () => {
    const shown = { from: at("2027-01-04T12:05:00Z"), to: at("2027-01-04T13:05:00Z") };
    assert.deepEqual(steps.ticksOf(shown, HOUR, 10 * MINUTE).map((t) => labels.clockTimeOf(t.time)),
                     ["12:10", "12:20", "12:30", "12:40", "12:50", "13:00"]);
    const first = steps.ticksOf(shown, HOUR, 10 * MINUTE)[0];
    assert.ok(Math.abs(first.share - 5 / 60) < 1e-9);
    // 12:00 would sit a minute from the left edge, 13:00 a minute from the right: both cut.
    const edges = { from: at("2027-01-04T11:59:00Z"), to: at("2027-01-04T12:59:00Z") };
    assert.deepEqual(steps.ticksOf(edges, HOUR, 10 * MINUTE).map((t) => labels.clockTimeOf(t.time)),
                     ["12:10", "12:20", "12:30", "12:40", "12:50"]);
    const cut = { from: at("2027-01-04T12:01:00Z"), to: at("2027-01-04T13:00:30Z") };
    assert.equal(steps.ticksOf(cut, HOUR, 10 * MINUTE).at(-1).time, at("2027-01-04T12:50:00Z"));
  });
  // Half an hour off UTC: the three-hour labels of a day are the local clock's, not UTC's (06:00,
  // half an hour after the window's start, is cut by the edge).
  inZone("Asia/Kolkata", () => {
    const shown = { from: at("2027-01-04T00:00:00Z"), to: at("2027-01-05T00:00:00Z") };
    assert.deepEqual(steps.ticksOf(shown, DAY, 3 * HOUR).map((t) => labels.clockTimeOf(t.time)),
                     [ "09:00", "12:00", "15:00", "18:00", "21:00", "00:00", "03:00"]);
  });
});

test("a time-lapse lasts about a minute, between twice and ten thousand times as fast", () => {
  for (const [length, speed] of [[0, 2], [MINUTE, 2], [10 * MINUTE, 10], [HOUR, 60], [DAY, 1440],
                                 [30 * DAY, 10000]]) {
    assert.equal(steps.lapseSpeed(length), speed, `length ${length}`);
  }
});

test("durations and ages read as a person says them", () => {
  for (const [ms, text] of [[0, "0 s"], [59400, "59 s"], [59600, "1 min 0 s"], [125000, "2 min 5 s"],
                            [3600000, "1 h 0 min"], [90061000, "25 h 1 min"]]) {
    assert.equal(labels.duration(ms), text, `duration ${ms}`);
  }
  for (const [ms, text] of [[-5000, "0 s ago"], [59000, "59 s ago"], [60000, "1 min ago"],
                            [3599000, "59 min ago"], [3600000, "1 h 0 min ago"],
                            [47 * HOUR + 59 * MINUTE, "47 h 59 min ago"], [48 * HOUR, "2 days ago"]]) {
    assert.equal(labels.ago(ms), text, `ago ${ms}`);
  }
});

test("clock times are local, with the day only when it is not today", () => {
  inZone("America/New_York", () => {
    const t = at("2027-01-04T17:03:09Z");
    assert.equal(labels.clockTimeOf(t), "12:03");
    assert.equal(labels.clockTimeOf(t, true), "12:03:09");
    assert.equal(labels.clockTime(new Date(t)), "12:03:09");
    assert.equal(labels.dayAndTime(at("2019-02-03T04:05:06Z")), "2019-02-02 23:05:06");
    assert.equal(labels.dayAndTime(Date.now()), labels.clockTimeOf(Date.now(), true));
  });
  assert.equal(labels.iso(at("2027-01-04T17:03:09.250Z")), "2027-01-04T17:03:09.250Z");
});

test("only the hub's own paths are followed, made relative", () => {
  for (const [url, made] of [
    ["/recordings/cam1/2027-01-04/12-00-00.mp4", "recordings/cam1/2027-01-04/12-00-00.mp4"],
    ["/events/42/clip.mp4", "events/42/clip.mp4"],
    ["/events/../cameras.json", null],
    ["/recordings/a/..b", null],
    ["https://elsewhere.example/recordings/x.mp4", null],
    ["//elsewhere.example/recordings/x.mp4", null],
    ["/camera/x/snapshot.jpg", null],
    ["/recordings/x.mp4?a=1", null],
    ["/recordings/", null],
    ["javascript:alert(1)", null],
    [42, null], [null, null], [undefined, null],
  ]) {
    assert.equal(lists.hubPath(url), made, String(url));
  }
});

test("a list of events keeps only well-formed events, their paths checked", () => {
  const events = lists.eventsOf({ events: [
    { id: 3, start: "2027-01-04T12:00:00Z", end: "2027-01-04T12:00:10Z", peak: 0.5,
      thumbnail: "/events/3/thumbnail.jpg", clip: "/events/3/clip.mp4" },
    { id: 4, start: "2027-01-04T12:01:00Z", end: null, thumbnail: "https://x/events/4.jpg" },
    { id: "5", start: "2027-01-04T12:02:00Z" },
    { id: 6, start: "not a time" },
    null, 7,
  ] });
  assert.deepEqual(events, [
    { id: 3, start: at("2027-01-04T12:00:00Z"), end: at("2027-01-04T12:00:10Z"), peak: 0.5,
      thumbnail: "events/3/thumbnail.jpg", clip: "events/3/clip.mp4" },
    { id: 4, start: at("2027-01-04T12:01:00Z"), end: null, peak: 0, thumbnail: null, clip: null },
  ]);
  for (const data of [null, {}, { events: "no" }, "text"]) assert.deepEqual(lists.eventsOf(data), []);
});

test("a list of segments keeps well-formed ones, oldest first", () => {
  const segments = lists.segmentsOf({ segments: [
    { start: "2027-01-04T12:01:00Z", end: "2027-01-04T12:01:30Z", url: "/recordings/c/b.mp4", recording: true },
    { start: "2027-01-04T12:00:00Z", end: "2027-01-04T12:01:00Z", url: "/recordings/c/a.mp4", recording: "yes" },
    { start: "2027-01-04T12:03:00Z", end: "2027-01-04T12:02:00Z", url: "/recordings/c/backwards.mp4" },
    { start: "2027-01-04T12:04:00Z", end: "2027-01-04T12:05:00Z", url: "/elsewhere/c.mp4" },
    { start: "2027-01-04T12:04:00Z", url: "/recordings/c/no-end.mp4" },
    null,
  ] });
  assert.deepEqual(segments, [
    { start: at("2027-01-04T12:00:00Z"), end: at("2027-01-04T12:01:00Z"), url: "recordings/c/a.mp4", recording: false },
    { start: at("2027-01-04T12:01:00Z"), end: at("2027-01-04T12:01:30Z"), url: "recordings/c/b.mp4", recording: true },
  ]);
  assert.deepEqual(lists.segmentsOf({ segments: {} }), []);
});

test("pages of events merge each event once, the first page's word on it, newest first", () => {
  const e = (id, start, end) => ({ id, start, end });
  const newest = [e(9, 900, null), e(8, 800, 850), e(7, 700, 750)];
  // Two events that began together are listed the newer (the higher id) first.
  const older = [e(8, 800, 810), e(7, 700, 750), e(5, 600, 640), e(6, 600, 650)];
  assert.deepEqual(lists.mergedEvents(newest, older),
                   [e(9, 900, null), e(8, 800, 850), e(7, 700, 750), e(6, 600, 650), e(5, 600, 640)]);
  // The first page need not be in order; neither need be non-empty.
  assert.deepEqual(lists.mergedEvents([e(1, 100, 110)], [e(2, 200, 210)]), [e(2, 200, 210), e(1, 100, 110)]);
  assert.deepEqual(lists.mergedEvents([], [e(1, 100, 110)]), [e(1, 100, 110)]);
  assert.deepEqual(lists.mergedEvents([], []), []);
});

test("a time-lapse covers what is recorded of its range, and takes its speed from that", () => {
  const day = { from: 0, to: DAY };
  // Six minutes recorded at the end of a day: those six minutes, at six times (a minute of video).
  const late = [{ from: DAY - 6 * MINUTE, to: DAY }];
  assert.deepEqual(steps.coveredOf(late, day), { from: DAY - 6 * MINUTE, to: DAY });
  assert.equal(steps.lapseSpeed(6 * MINUTE), 6);
  for (const [stretches, range, covered] of [
    [[{ from: 0, to: 10 }, { from: 20, to: 30 }], { from: 5, to: 25 }, { from: 5, to: 25 }],  // cut at both ends
    [[{ from: 0, to: 10 }, { from: 20, to: 30 }], { from: 12, to: 18 }, null],                 // in a gap
    [[{ from: 0, to: 10 }], { from: 10, to: 20 }, null],                                       // touching only
    [[], day, null],
  ]) {
    assert.deepEqual(steps.coveredOf(stretches, range), covered, JSON.stringify([stretches, range]));
  }
});

test("on a narrow timeline the labels keep further from its edges", () => {
  inZone("UTC", () => {
    const shown = { from: at("2027-01-04T00:50:00Z"), to: at("2027-01-05T00:50:00Z") };
    const times = (edge) => steps.ticksOf(shown, DAY, 3 * HOUR, edge).map((t) => labels.clockTimeOf(t.time));
    // 03:00 sits 9 % from the left edge: kept at 3 %, cut when a label needs 10 % (a narrow phone).
    assert.equal(times()[0], "03:00");
    assert.equal(times(0.1)[0], "06:00");
  });
});

const forms = require(path.join(page, "live_forms.js"));

test("what the page asks of /live is one message in the hub's form, the same for the same view", () => {
  assert.equal(forms.watchMessage([]), "watch");
  const shown = [{ id: "porch", form: "raw" }, { id: "127.0.0.2", form: "h264" }, { id: "yard-1", form: "raw" }];
  assert.equal(forms.watchMessage(shown), "watch 127.0.0.2=h264 porch=raw yard-1=raw");
  assert.equal(forms.watchMessage(shown.slice().reverse()), forms.watchMessage(shown));
  // The list the page keeps is left as it was.
  assert.equal(shown[0].id, "porch");
});

test("an init's codec is named from its avcC box as Media Source Extensions take it", () => {
  // ... "avcC", version 1, profile 66 (baseline), constraints 0xc0, level 12.
  const init = Uint8Array.from([0, 0, 0, 20, 0x61, 0x76, 0x63, 0x43, 1, 66, 0xc0, 12, 0xff, 0xe1]);
  assert.equal(forms.codecOf(init), "avc1.42c00c");
  assert.equal(forms.codecOf(Uint8Array.from([0, 0, 0, 8, 0x66, 0x74, 0x79, 0x70, 1, 2, 3, 4])), null);
  // Cut short before its three bytes.
  assert.equal(forms.codecOf(init.subarray(0, 11)), null);
});

test("a meter counts what arrived in its last two seconds only, and the share of the camera's frames", () => {
  const meter = forms.newMeter();
  // Every third of the camera's frames.
  for (let t = 0; t < 3000; t += 100) forms.meterAdd(meter, t, 1000, 3 * t / 100);
  // 20 messages of 1000 bytes in the last 2 s, of 58 frames of the camera.
  assert.deepEqual(forms.meterRate(meter, 2900), { fps: 10, bits: 80000, share: 20 / 58 });
  assert.deepEqual(forms.meterRate(meter, 10000), { fps: 0, bits: 0, share: null });
  // Every frame; too few to tell; pieces without numbers (H.264) tell nothing.
  const every = forms.newMeter();
  for (let n = 1; n <= 10; n++) forms.meterAdd(every, n * 50, 10, n);
  assert.equal(forms.meterRate(every, 500).share, 1);
  const few = forms.newMeter();
  for (let n = 1; n <= 3; n++) forms.meterAdd(few, n * 50, 10, n * 10);
  assert.equal(forms.meterRate(few, 200).share, null);
  const pieces = forms.newMeter();
  for (let n = 1; n <= 10; n++) forms.meterAdd(pieces, n * 50, 10);
  assert.equal(forms.meterRate(pieces, 500).share, null);
  assert.equal(forms.bitRate(9.2e6), "9.2 Mbit/s");
  assert.equal(forms.bitRate(84400), "84 kbit/s");
});

test("the page's own choice: raw while the camera's frames arrive, H.264 when the hub skips them, raw tried again after a growing pause", () => {
  let state = forms.autoState(0);
  const step = (now, share) => (state = forms.autoForm(state, now, share));
  // Too early to judge, and nothing to judge by: raw.
  assert.equal(step(1000, 0.1).form, "raw");
  assert.equal(step(5000, null).form, "raw");
  // Every frame, or nearly: raw.
  assert.equal(step(5000, 1).form, "raw");
  assert.equal(step(6000, 0.85).form, "raw");
  // A fifth of them: H.264.
  assert.equal(step(7000, 0.2).form, "h264");
  assert.equal(step(7000 + forms.FIRST_PAUSE - 1, 1).form, "h264");
  // Raw again after the pause; short again: H.264 for twice as long.
  assert.equal(step(7000 + forms.FIRST_PAUSE, 1).form, "raw");
  const tried = state.since;
  assert.equal(step(tried + forms.JUDGE_AFTER, 0.2).form, "h264");
  assert.equal(step(tried + forms.JUDGE_AFTER + 2 * forms.FIRST_PAUSE - 1, 1).form, "h264");
  assert.equal(step(tried + forms.JUDGE_AFTER + 2 * forms.FIRST_PAUSE, 1).form, "raw");
  // Raw that holds brings the first pause back.
  const held = state.since;
  assert.equal(step(held + forms.HELD, 1).form, "raw");
  assert.equal(state.pause, forms.FIRST_PAUSE);
  // The pause stops growing at its longest.
  let long = { form: "h264", since: 0, pause: forms.LONGEST_PAUSE };
  long = forms.autoForm(long, forms.LONGEST_PAUSE, null);
  assert.deepEqual([long.form, long.pause], ["raw", forms.LONGEST_PAUSE]);
});
