// Building the page without markup: every value goes in as a text node or a property, never
// through an HTML parser, so text from the API (a template holding "<script>") stays text.

// h("button", {class: "primary", onclick: fn, type: "button"}, "Save", child, ...)
// Props: "class", "text", "on<event>" (a listener), "dataset" (an object), boolean and
// string attributes (false/null/undefined leave the attribute out), and "value"/"checked"
// set as properties. Children: nodes, texts, numbers; arrays are flattened, null skipped.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (name === "class") el.className = value;
    else if (name === "text") el.textContent = String(value);
    else if (name === "dataset") Object.assign(el.dataset, value);
    else if (name === "value" || name === "checked") el[name] = value;
    else if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else el.setAttribute(name, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replace(el, ...children) {
  clear(el);
  append(el, children);
  return el;
}

let uid = 0;
// A labelled form field: the label is tied to the control, hints and errors are announced.
export function field(label, control, hint) {
  if (!control.id) control.id = "f" + ++uid;
  const parts = [h("label", {for: control.id}, label), control];
  if (hint) {
    const hintEl = h("small", {class: "hint", id: control.id + "-hint"}, hint);
    control.setAttribute("aria-describedby", hintEl.id);
    parts.push(hintEl);
  }
  return h("div", {class: "field"}, parts);
}

// A table whose cells carry their column name, so narrow screens can show each row as a card.
// columns: [{label, cell: row => node|text, class?}]
export function table(columns, rows, {empty = "Nothing here yet.", caption} = {}) {
  if (!rows || rows.length === 0) return h("p", {class: "empty"}, empty);
  return h("div", {class: "table-wrap"},
    h("table", {},
      caption ? h("caption", {class: "visually-hidden"}, caption) : null,
      h("thead", {}, h("tr", {}, columns.map(c => h("th", {scope: "col", class: c.class}, c.label)))),
      h("tbody", {}, rows.map(row => h("tr", {},
        columns.map(c => h("td", {class: c.class, dataset: {label: c.label}}, c.cell(row))))))));
}

export function badge(text, kind) {
  return h("span", {class: "badge " + (kind || "")}, text);
}

// "2026-12-15T07:58:51.123Z" -> "2026-12-15 07:58:51" in the browser's zone; zero time -> "—".
export function when(text) {
  if (!text || text.startsWith("0001-01-01")) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const p = n => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// A message line under a form or table: kind "ok", "error" or "info".
export function notice(el, kind, ...text) {
  el.className = "notice " + kind;
  el.setAttribute("role", kind === "error" ? "alert" : "status");
  replace(el, ...text);
  el.hidden = text.length === 0;
}

// Asks a yes/no question in a modal dialog; resolves true when confirmed. The dialog keeps
// focus inside it and Escape cancels.
export function confirmDialog(message, confirmLabel = "Delete") {
  return new Promise(resolve => {
    const cancel = h("button", {type: "button", class: "secondary"}, "Cancel");
    const ok = h("button", {type: "button", class: "danger"}, confirmLabel);
    const dlg = h("dialog", {class: "confirm", "aria-labelledby": "confirm-text"},
      h("p", {id: "confirm-text"}, message),
      h("div", {class: "actions"}, cancel, ok));
    const done = answer => {
      dlg.close();
      dlg.remove();
      resolve(answer);
    };
    cancel.addEventListener("click", () => done(false));
    ok.addEventListener("click", () => done(true));
    dlg.addEventListener("cancel", e => {
      e.preventDefault();
      done(false);
    });
    document.body.appendChild(dlg);
    dlg.showModal();
    cancel.focus();
  });
}

// Copies text to the clipboard; falls back to selecting it in `input` where the Clipboard API
// is not offered (plain http on a host other than localhost).
export async function copyText(text, input) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    if (input) {
      input.focus();
      input.select();
      try {
        return document.execCommand("copy");
      } catch {
        return false;
      }
    }
    return false;
  }
}

// A small button of a table row; its accessible name says what it acts on ("Edit rule 4").
export function rowButton(label, what, onclick, kind = "") {
  return h("button", {type: "button", class: "small " + kind, "aria-label": label + " " + what,
    onclick}, label);
}
