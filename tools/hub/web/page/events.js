  // ---- the camera's motion events ----

  function createEvents(view, card) {
    var section = element("section", "events");
    section.hidden = true;
    var head = element("div", "row");
    head.appendChild(element("h3", "", "Motion events"));
    section.appendChild(head);
    var list = element("ul", "event-list");
    section.appendChild(list);
    var older = button("older", "Older events", "List the events before these", function () { listOlder(view); });
    older.hidden = true;
    section.appendChild(older);
    var none = element("p", "none", "No motion events yet.");
    section.appendChild(none);
    card.appendChild(section);
    // listed: what the list shows, newest first; extended: whether older ones were asked for;
    // more: whether the hub may have older ones than those listed.
    view.events = { section: section, list: list, older: older, none: none, asking: 0, retries: 0, timer: 0,
                    listed: [], extended: false, more: false };
  }

  // The newest events. An event that has ended gets its thumbnail at once and its clip a moment
  // later: the list is asked again until every ended event has both. A hub that keeps no events
  // answers 404: the card then shows no list. Once older events are listed, the newest join them
  // rather than replace them.
  function refreshEvents(view) {
    var events = view.events, asked = ++events.asking;
    clearTimeout(events.timer);
    getJson("events.json?camera=" + encodeURIComponent(view.id) + "&limit=" + EVENTS_LISTED).then(function (answer) {
      if (asked !== events.asking || !cameras.has(view.id)) return;
      if (answer.status === 404) events.section.hidden = true;
      if (!answer.data) return;
      events.section.hidden = false;
      var listed = eventsOf(answer.data);
      if (events.extended) {
        events.listed = mergedEvents(listed, events.listed);
      } else {
        events.listed = listed;
        events.more = listed.length === EVENTS_LISTED;
      }
      showEvents(view);
      // The timeline's marks play what the list knows of them: a clip made since, an end.
      var byId = new Map();
      listed.forEach(function (e) { byId.set(e.id, e); });
      view.history.events = view.history.events.map(function (e) { return byId.get(e.id) || e; });
      renderTimeline(view);
      var unfinished = listed.some(function (e) { return e.end !== null && (!e.clip || !e.thumbnail); });
      if (unfinished && events.retries++ < 15) events.timer = setTimeout(function () { refreshEvents(view); }, 2000);
    });
  }

  // The page of events before the oldest listed. The hub's `to` takes those that started up to
  // and at its millisecond: the listed ones that share it come again and are asked for on top of
  // the page, so that none that shares it is skipped, and they are listed once.
  function listOlder(view) {
    var events = view.events, oldest = events.listed[events.listed.length - 1];
    if (!oldest) return;
    var again = events.listed.filter(function (e) { return e.start === oldest.start; }).length;
    var limit = Math.min(1000, EVENTS_LISTED + again);
    events.extended = true;  // a refresh of the newest meanwhile keeps what is listed
    events.older.disabled = true;
    getJson("events.json?camera=" + encodeURIComponent(view.id) + "&to=" + iso(oldest.start) + "&limit=" + limit).then(function (answer) {
      events.older.disabled = false;
      if (!cameras.has(view.id) || !answer.data) return;
      var older = eventsOf(answer.data);
      events.more = older.length === limit;
      events.listed = mergedEvents(events.listed, older);
      showEvents(view);
    });
  }

  function showEvents(view) {
    var events = view.events, listed = events.listed;
    events.none.hidden = listed.length > 0;
    events.older.hidden = !events.more;
    events.list.replaceChildren();
    listed.forEach(function (event) {
      var item = element("li");
      var choice = element("button");
      choice.type = "button";
      choice.dataset.event = String(event.id);
      choice.dataset.clip = event.clip ? "ready" : "pending";
      choice.title = event.clip ? "Play this event" : event.end === null ? "Going on: play the recording from its start" : "Its clip is being made";
      if (event.thumbnail) {
        var picture = element("img");
        picture.alt = "motion at " + dayAndTime(event.start);
        picture.src = event.thumbnail;
        picture.width = 120;
        picture.height = 90;
        choice.appendChild(picture);
      } else {
        choice.appendChild(element("span", "pending", event.end === null ? "motion now" : "…"));
      }
      choice.appendChild(element("span", "", dayAndTime(event.start)));
      choice.appendChild(element("span", "muted", (event.end !== null ? duration(event.end - event.start) : "going on") +
        " · " + (event.peak * 100).toFixed(1) + " %"));
      choice.addEventListener("click", function () { playEvent(view, event); });
      item.appendChild(choice);
      events.list.appendChild(item);
    });
  }

  // The badge follows the hub's word; each change of it brings the list and the timeline's marks
  // up to date (an event has started or ended).
  function updateMotion(view, moving) {
    view.motion.hidden = !(moving && hubOnline);
    if (view.moving === moving) return;
    view.moving = moving;
    view.events.retries = 0;
    refreshEvents(view);
    refreshHistory(view);
  }

  // The timeline follows the clock, and what the hub keeps is asked again from time to time (more
  // often the shorter the span).
  setInterval(function () {
    cameras.forEach(function (view) {
      var history = view.history;
      if (Date.now() - history.asked > Math.min(MINUTE, Math.max(2 * SECOND, history.span / 30))) refreshHistory(view);
      else if (history.end === null) renderTimeline(view);
    });
  }, 1000);

