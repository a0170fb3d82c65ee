// Templates: the texts notifications are rendered from, edited beside a live preview.
import {api, deleteAfterConfirm, list} from "../api.js";
import {field, h, notice, replace, rowButton, table, when} from "../dom.js";

export const title = "Templates";

const SAMPLE_DATA = {event: "deploy", service: "checkout", status: "failed", version: "1.4.2"};
const what = t => "template " + t.name;

// "parse template: template: notify:3:7: ..." -> {line: 3, column: 7}; the renderer names the
// template "notify" and reports the line, and the column where it knows it.
export function errorPosition(message) {
  const m = /\bnotify:(\d+)(?::(\d+))?:/.exec(message);
  return m ? {line: Number(m[1]), column: m[2] ? Number(m[2]) : null} : null;
}

// Selects line `line` (1-based) of a textarea and scrolls it into view.
function selectLine(textarea, line) {
  const lines = textarea.value.split("\n");
  let start = 0;
  for (let i = 0; i < line - 1 && i < lines.length; i++) start += lines[i].length + 1;
  const end = start + (lines[line - 1] ?? "").length;
  textarea.focus();
  textarea.setSelectionRange(start, end);
}

export async function render(section) {
  const status = h("p", {class: "notice", hidden: true});
  const formSlot = h("div");
  const listSlot = h("div");
  const newButton = h("button", {type: "button", class: "primary", onclick: () => openForm()},
    "New template");
  replace(section,
    h("div", {class: "page-head"}, h("h1", {id: "page-title"}, title), newButton),
    status, formSlot, listSlot);

  function openForm(tpl) {
    const editing = Boolean(tpl);
    const name = h("input", {type: "text", required: true, value: tpl?.name ?? ""});
    const content = h("textarea", {class: "mono", rows: 10, spellcheck: "false",
      value: tpl?.content ?? "{{.service}}: deploy of {{.version}} {{.status}}"});
    const data = h("textarea", {class: "mono", rows: 10, spellcheck: "false",
      value: JSON.stringify(SAMPLE_DATA, null, 2)});
    const output = h("pre", {class: "preview-output", "aria-live": "polite", id: "preview-output"});
    const previewState = h("div", {class: "preview-state"});
    const formStatus = h("p", {class: "notice", hidden: true});
    const form = h("form", {class: "card", novalidate: true},
      h("h2", {}, editing ? "Edit template “" + tpl.name + "”" : "New template"),
      field("Name", name),
      h("div", {class: "editor"},
        h("div", {class: "editor-col"},
          field("Template", content, "Go-style template: {{.field}} inserts a value of the data."),
          field("Sample data (JSON)", data, "The data map a notification would carry.")),
        h("div", {class: "editor-col preview", role: "region", "aria-label": "Preview"},
          h("div", {class: "preview-head"}, h("h3", {}, "Preview"), previewState),
          output)),
      formStatus,
      h("div", {class: "actions"},
        h("button", {type: "submit", class: "primary"}, editing ? "Save" : "Create template"),
        h("button", {type: "button", class: "secondary", onclick: close}, "Cancel")));

    function close() {
      replace(formSlot);
      newButton.focus();
    }

    let timer = 0;
    let seq = 0;
    async function preview() {
      const mine = ++seq;
      let sample;
      try {
        sample = data.value.trim() === "" ? {} : JSON.parse(data.value);
      } catch (err) {
        showPreviewError("Sample data is not valid JSON: " + err.message);
        return;
      }
      if (sample === null || typeof sample !== "object" || Array.isArray(sample)) {
        showPreviewError("Sample data must be a JSON object.");
        return;
      }
      replace(previewState, h("span", {class: "hint"}, "Rendering…"));
      try {
        const res = await api("POST", "/templates/preview", {content: content.value, data: sample});
        if (mine !== seq) return;
        output.classList.remove("stale");
        output.hidden = false;
        replace(output, res?.content ?? "");
        replace(previewState, h("span", {class: "badge ok"}, "rendered"));
        content.removeAttribute("aria-invalid");
      } catch (err) {
        if (mine !== seq) return;
        if (err.missing) {
          output.hidden = true;
          replace(previewState, h("span", {class: "notice info inline", role: "status"},
            "Preview is not available: this service has no template preview endpoint yet."));
          return;
        }
        showPreviewError(err.message, errorPosition(err.message));
      }
    }
    function showPreviewError(message, pos) {
      output.classList.add("stale");
      content.setAttribute("aria-invalid", pos ? "true" : "false");
      const where = pos ? "Line " + pos.line + (pos.column ? ", column " + pos.column : "") : null;
      replace(previewState, h("div", {class: "notice error inline", role: "alert"},
        where ? h("strong", {}, where + ": ") : null, message,
        pos ? h("button", {type: "button", class: "small link", onclick: () =>
          selectLine(content, pos.line)}, "Go to line " + pos.line) : null));
    }
    const schedule = () => {
      clearTimeout(timer);
      timer = setTimeout(preview, 250);
    };
    content.addEventListener("input", schedule);
    data.addEventListener("input", schedule);

    form.addEventListener("submit", async e => {
      e.preventDefault();
      const missing = [[name, "a name"], [content, "a template text"]].filter(([el]) => el.value === "");
      if (missing.length) {
        notice(formStatus, "error", "A template needs " + missing.map(m => m[1]).join(" and ") + ".");
        missing[0][0].focus();
        return;
      }
      const body = {name: name.value, content: content.value};
      try {
        if (editing) await api("PUT", "/templates/" + tpl.id, body);
        else await api("POST", "/templates", body);
        notice(status, "ok", (editing ? "Saved" : "Created") + " template “" + body.name + "”.");
        replace(formSlot);
        await load();
      } catch (err) {
        notice(formStatus, "error", err.message);
      }
    });
    replace(formSlot, form);
    name.focus();
    preview();
  }

  function remove(tpl) {
    return deleteAfterConfirm({
      question: "Delete template “" + tpl.name + "”? Rules that use it stop " +
        "rendering.",
      path: "/templates/" + tpl.id,
      done: "Deleted template “" + tpl.name + "”.",
      status,
      reload: load,
    });
  }

  async function load() {
    const rows = await list("/templates");
    replace(listSlot, table([
      {label: "ID", cell: t => t.id, class: "num"},
      {label: "Name", cell: t => h("strong", {}, t.name)},
      {label: "Content", class: "wide", cell: t => h("pre", {class: "snippet"}, t.content)},
      {label: "Updated", cell: t => when(t.updated_at)},
      {label: "Actions", class: "actions-cell", cell: t => h("div", {class: "row-actions"},
        rowButton("Edit", what(t), () => openForm(t)),
        rowButton("Delete", what(t), () => remove(t), "danger"))},
    ], rows, {empty: "No templates yet.", caption: title}));
  }

  await load();
}
