  // ---- a camera's masks and zones, drawn over its picture and kept by the hub ----

  // Points are the picture's own pixels (0,0 to 160,120), whatever size the card shows it at.
  var SVG = "http://www.w3.org/2000/svg";

  function svgNode(tag, attributes) {
    var node = document.createElementNS(SVG, tag);
    for (var key in attributes) node.setAttribute(key, attributes[key]);
    return node;
  }

  function createAreasEditor(view, card, actions) {
    var open = element("button", "button areas-open", "Areas");
    open.type = "button";
    open.title = "Draw this camera's zones and masks over its picture";
    actions.insertBefore(open, actions.firstChild);

    var overlay = svgNode("svg", { "class": "areas", viewBox: "0 0 " + COLS + " " + ROWS,
                                   preserveAspectRatio: "none" });
    overlay.style.display = "none";
    view.canvas.parentNode.appendChild(overlay);

    var panel = element("div", "areas-panel");
    panel.hidden = true;
    var kind = element("select", "areas-kind");
    ["zone", "mask"].forEach(function (k) { var o = element("option", "", k); o.value = k; kind.appendChild(o); });
    var name = element("input", "areas-name");
    name.placeholder = "zone's name";
    name.maxLength = 32;
    var fresh = element("button", "button areas-new", "New");
    var remove = element("button", "button areas-delete", "Delete");
    var only = element("input", "areas-only");
    only.type = "checkbox";
    var onlyLabel = element("label", "", " events only in zones");
    onlyLabel.insertBefore(only, onlyLabel.firstChild);
    var save = element("button", "button areas-save", "Save");
    var close = element("button", "button areas-close", "Close");
    var yaml = element("a", "button areas-yaml", "YAML");
    yaml.href = cameraPath(view.id, "areas.yml");
    yaml.target = "_blank";
    var status = element("span", "areas-status", "");
    [fresh, remove, save, close].forEach(function (b) { b.type = "button"; });
    [kind, name, fresh, remove, onlyLabel, save, close, yaml, status].forEach(function (n) { panel.appendChild(n); });
    card.insertBefore(panel, view.canvas.parentNode.nextSibling);

    var shapes = [];  // { kind: "zone" | "mask", name, points: [[x, y], ...] }
    var chosen = -1;
    var dragging = null;

    // Over what shows the picture now: the canvas, or the H.264 player in its place.
    function place() {
      var c = view.player ? view.player.video : view.canvas;
      overlay.style.left = c.offsetLeft + "px";
      overlay.style.top = c.offsetTop + "px";
      overlay.style.width = c.offsetWidth + "px";
      overlay.style.height = c.offsetHeight + "px";
    }

    function pointOf(event) {
      var box = overlay.getBoundingClientRect();
      var x = Math.round((event.clientX - box.left) * COLS / box.width);
      var y = Math.round((event.clientY - box.top) * ROWS / box.height);
      return [Math.max(0, Math.min(COLS, x)), Math.max(0, Math.min(ROWS, y))];
    }

    function draw() {
      while (overlay.firstChild) overlay.removeChild(overlay.firstChild);
      shapes.forEach(function (shape, index) {
        var text = shape.points.map(function (p) { return p[0] + "," + p[1]; }).join(" ");
        overlay.appendChild(svgNode("polygon", {
          points: text, "class": "area " + shape.kind + (index === chosen ? " chosen" : ""),
          "data-index": index }));
        if (index !== chosen) return;
        shape.points.forEach(function (p, at) {
          overlay.appendChild(svgNode("circle", { cx: p[0], cy: p[1], r: 2.5, "class": "handle",
                                                  "data-point": at }));
        });
      });
      var shape = shapes[chosen];
      if (shape) { kind.value = shape.kind; name.value = shape.name; }
      name.disabled = kind.value === "mask";
    }

    function show(text) { status.textContent = text; }

    function load() {
      show("reading…");
      fetch(cameraPath(view.id, "areas"), { cache: "no-store" }).then(function (answer) {
        if (!answer.ok) throw new Error(answer.status + " " + answer.statusText);
        return answer.json();
      }).then(function (areas) {
        shapes = (areas.masks || []).map(function (points) { return { kind: "mask", name: "", points: points }; });
        Object.keys(areas.zones || {}).forEach(function (key) {
          shapes.push({ kind: "zone", name: key, points: areas.zones[key] });
        });
        only.checked = !!areas["zones-only"];
        chosen = -1;
        draw();
        show("");
      }).catch(function (error) { show("could not read the areas: " + error.message); });
    }

    function body() {
      var areas = { masks: [], zones: {}, "zones-only": only.checked };
      for (var i = 0; i < shapes.length; i++) {
        var shape = shapes[i];
        if (shape.points.length < 3) throw new Error("each area needs 3 points at least");
        if (shape.kind === "mask") { areas.masks.push(shape.points); continue; }
        if (!/^[A-Za-z0-9._-]{1,32}$/.test(shape.name)) throw new Error("a zone needs a name of A-Z a-z 0-9 . _ -");
        if (areas.zones[shape.name]) throw new Error("two zones are named " + shape.name);
        areas.zones[shape.name] = shape.points;
      }
      return JSON.stringify(areas);
    }

    overlay.addEventListener("click", function (event) { event.stopPropagation(); event.preventDefault(); });
    overlay.addEventListener("pointerdown", function (event) {
      event.stopPropagation();
      event.preventDefault();
      var target = event.target;
      if (target.classList.contains("handle")) {
        dragging = Number(target.getAttribute("data-point"));
        overlay.setPointerCapture(event.pointerId);
        return;
      }
      if (target.tagName === "polygon" && Number(target.getAttribute("data-index")) !== chosen) {
        chosen = Number(target.getAttribute("data-index"));
        return draw();
      }
      if (chosen < 0) {
        shapes.push({ kind: kind.value, name: kind.value === "zone" ? name.value : "", points: [] });
        chosen = shapes.length - 1;
      }
      if (shapes[chosen].points.length >= 64) return show("64 points at most");
      shapes[chosen].points.push(pointOf(event));
      draw();
    });
    overlay.addEventListener("pointermove", function (event) {
      if (dragging === null || chosen < 0) return;
      shapes[chosen].points[dragging] = pointOf(event);
      draw();
    });
    overlay.addEventListener("pointerup", function () { dragging = null; });

    kind.addEventListener("change", function () {
      if (shapes[chosen]) shapes[chosen].kind = kind.value;
      draw();
    });
    name.addEventListener("input", function () { if (shapes[chosen]) shapes[chosen].name = name.value; });
    fresh.addEventListener("click", function () { chosen = -1; name.value = ""; draw(); show("click on the picture"); });
    remove.addEventListener("click", function () {
      if (chosen >= 0) shapes.splice(chosen, 1);
      chosen = -1;
      draw();
    });
    save.addEventListener("click", function () {
      var text;
      try { text = body(); } catch (error) { return show(error.message); }
      show("saving…");
      fetch(cameraPath(view.id, "areas"), {
        method: "PUT", headers: { "Content-Type": "application/json" }, body: text
      }).then(function (answer) {
        return answer.text().then(function (said) {
          if (!answer.ok) throw new Error(said.trim() || answer.status);
          show("saved");
        });
      }).catch(function (error) { show(error.message); });
    });
    function shut() {
      panel.hidden = true;
      overlay.style.display = "none";
      card.classList.remove("editing-areas");
    }
    close.addEventListener("click", shut);
    open.addEventListener("click", function () {
      if (!panel.hidden) return shut();
      panel.hidden = false;
      overlay.style.display = "";
      card.classList.add("editing-areas");
      place();
      load();
    });
    window.addEventListener("resize", function () { if (!panel.hidden) place(); });
  }
