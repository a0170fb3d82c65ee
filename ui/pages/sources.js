// Sources: the systems that post notifications, each with its own API key.
import {api, deleteAfterConfirm, list} from "../api.js";
import {badge, confirmDialog, copyText, field, h, notice, replace, rowButton, table, when} from "../dom.js";

export const title = "Sources";

const PARSE_MODES = ["json", "regex", "text", "json_event"];
const what = s => "source " + s.name;

export async function render(section) {
  const status = h("p", {class: "notice", hidden: true});
  const keyPanel = h("div", {class: "key-panel", hidden: true});
  const formSlot = h("div");
  const listSlot = h("div");
  const newButton = h("button", {type: "button", class: "primary", onclick: () => openForm()},
    "New source");
  replace(section,
    h("div", {class: "page-head"}, h("h1", {id: "page-title"}, title), newButton),
    status, keyPanel, formSlot, listSlot);

  // The key of a new or rotated source: the service shows it this once and keeps only a digest.
  function showKey(source, what) {
    const input = h("input", {type: "text", readonly: true, value: source.api_key,
      class: "mono", "aria-label": "API key of " + source.name});
    const copied = h("span", {class: "hint", role: "status"});
    const copy = h("button", {type: "button", class: "primary"}, "Copy");
    copy.addEventListener("click", async () => {
      copied.textContent = (await copyText(source.api_key, input)) ? "Copied."
        : "Select the key and copy it by hand.";
    });
    const dismiss = h("button", {type: "button", class: "secondary"}, "Done");
    dismiss.addEventListener("click", () => {
      keyPanel.hidden = true;
      replace(keyPanel);
      newButton.focus();
    });
    replace(keyPanel,
      h("h2", {}, what + " for “", source.name, "”"),
      h("p", {}, "This key is shown only once: copy it now and give it to the sending system " +
        "as its bearer token."),
      h("div", {class: "copy-row"}, input, copy, dismiss), copied);
    keyPanel.hidden = false;
    copy.focus();
  }

  function openForm(source) {
    const editing = Boolean(source);
    const name = h("input", {type: "text", required: true, value: source?.name ?? ""});
    const mode = h("select", {}, PARSE_MODES.map(m => h("option", {value: m}, m)));
    mode.value = source?.parse_mode || "json";
    if (editing && !PARSE_MODES.includes(source.parse_mode)) {
      mode.appendChild(h("option", {value: source.parse_mode}, source.parse_mode || "(empty)"));
      mode.value = source.parse_mode;
    }
    const pattern = h("input", {type: "text", class: "mono", value: source?.parse_pattern ?? ""});
    const active = h("input", {type: "checkbox", checked: !editing || source.status === 1});
    const formStatus = h("p", {class: "notice", hidden: true});
    const form = h("form", {class: "card", novalidate: true},
      h("h2", {}, editing ? "Edit source “" + source.name + "”" : "New source"),
      h("div", {class: "grid"},
        field("Name", name),
        field("Parse mode", mode, "json: a JSON body with an event member; regex: named groups " +
          "of the pattern; text: the body as it is; json_event: any JSON body, the event found " +
          "by the pattern."),
        field("Parse pattern", pattern, "regex: a regular expression; json_event: body:PATH, " +
          "header:NAME or query:NAME.")),
      h("label", {class: "check"}, active, " Active (its key is accepted)"),
      formStatus,
      h("div", {class: "actions"},
        h("button", {type: "submit", class: "primary"}, editing ? "Save" : "Create source"),
        h("button", {type: "button", class: "secondary", onclick: close}, "Cancel")));
    function close() {
      replace(formSlot);
      newButton.focus();
    }
    form.addEventListener("submit", async e => {
      e.preventDefault();
      if (name.value.trim() === "") {
        notice(formStatus, "error", "A source needs a name.");
        name.focus();
        return;
      }
      // An update overwrites every field, so the form always sends all of them.
      const body = {name: name.value, parse_mode: mode.value, parse_pattern: pattern.value,
        status: active.checked ? 1 : 0};
      try {
        if (editing) {
          await api("PUT", "/sources/" + source.id, body);
          notice(status, "ok", "Saved source “" + body.name + "”.");
        } else {
          // A create turns status 0 into 1; an inactive source is switched off afterwards.
          const created = await api("POST", "/sources", body);
          if (!active.checked) await api("PUT", "/sources/" + created.id, body);
          notice(status, "ok", "Created source “" + created.name + "”.");
          showKey(created, "API key");
        }
        replace(formSlot);
        await load();
      } catch (err) {
        notice(formStatus, "error", err.message);
      }
    });
    replace(formSlot, form);
    name.focus();
  }

  async function setActive(source, on) {
    try {
      await api("PUT", "/sources/" + source.id, {name: source.name, parse_mode: source.parse_mode,
        parse_pattern: source.parse_pattern ?? "", status: on ? 1 : 0});
      notice(status, "ok", (on ? "Enabled" : "Disabled") + " source “" + source.name + "”.");
      await load();
    } catch (err) {
      notice(status, "error", err.message);
    }
  }

  async function rotate(source) {
    if (!await confirmDialog("Issue a new API key for “" + source.name + "”? The current key " +
      "stops working at once.", "Rotate key")) return;
    try {
      const updated = await api("POST", "/sources/" + source.id + "/rotate-key");
      showKey(updated, "New API key");
    } catch (err) {
      notice(status, "error", err.message);
    }
  }

  function remove(source) {
    return deleteAfterConfirm({
      question: "Delete source “" + source.name + "”? Its key stops working.",
      path: "/sources/" + source.id,
      done: "Deleted source “" + source.name + "”.",
      status,
      reload: load,
    });
  }

  async function load() {
    const rows = await list("/sources");
    replace(listSlot, table([
      {label: "ID", cell: s => s.id, class: "num"},
      {label: "Name", cell: s => h("strong", {}, s.name)},
      {label: "Parse mode", cell: s => s.parse_mode},
      {label: "Pattern", cell: s => s.parse_pattern ? h("code", {}, s.parse_pattern) : "—"},
      {label: "Status", cell: s => s.status === 1 ? badge("active", "ok") : badge("inactive", "off")},
      {label: "Created", cell: s => when(s.created_at)},
      {label: "Actions", class: "actions-cell", cell: s => h("div", {class: "row-actions"},
        rowButton("Edit", what(s), () => openForm(s)),
        rowButton(s.status === 1 ? "Disable" : "Enable", what(s), () => setActive(s, s.status !== 1)),
        rowButton("Rotate key", what(s), () => rotate(s)),
        rowButton("Delete", what(s), () => remove(s), "danger"))},
    ], rows, {empty: "No sources yet. Create one to issue an API key.", caption: title}));
  }

  await load();
}
