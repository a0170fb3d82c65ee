// Rules: which template and channels an event of a source goes to, and under what conditions.
import {api, deleteAfterConfirm, list} from "../api.js";
import {badge, field, h, notice, replace, rowButton, table, when} from "../dom.js";

export const title = "Rules";

const OPS = [
  ["eq", "equals"], ["ne", "differs from"], ["contains", "contains"],
  ["gt", ">"], ["gte", "≥"], ["lt", "<"], ["lte", "≤"],
  ["exists", "exists"], ["not_exists", "does not exist"],
];
const NO_VALUE = new Set(["exists", "not_exists"]);
const what = r => "rule " + r.id;

function conditionText(c) {
  return c.field + " " + c.op + (NO_VALUE.has(c.op) ? "" : " “" + (c.value ?? "") + "”");
}

export async function render(section) {
  const status = h("p", {class: "notice", hidden: true});
  const formSlot = h("div");
  const listSlot = h("div");
  const newButton = h("button", {type: "button", class: "primary", onclick: () => openForm()},
    "New rule");
  replace(section,
    h("div", {class: "page-head"}, h("h1", {id: "page-title"}, title), newButton),
    status, formSlot, listSlot);

  let sources = [], templates = [], channels = [];
  const nameOf = (records, id) => records.find(r => r.id === id)?.name;

  function conditionRow(cond, rowsEl) {
    const fieldIn = h("input", {type: "text", class: "mono", value: cond?.field ?? "",
      "aria-label": "Field", placeholder: "field"});
    const op = h("select", {"aria-label": "Operator"},
      OPS.map(([v, label]) => h("option", {value: v}, label + " (" + v + ")")));
    if (cond && !OPS.some(([v]) => v === cond.op)) op.appendChild(h("option", {value: cond.op}, cond.op));
    op.value = cond?.op ?? "eq";
    const value = h("input", {type: "text", value: cond?.value ?? "", "aria-label": "Value",
      placeholder: "value"});
    const sync = () => { value.disabled = NO_VALUE.has(op.value); };
    op.addEventListener("change", sync);
    sync();
    const row = h("div", {class: "cond-row"}, fieldIn, op, value);
    row.appendChild(h("button", {type: "button", class: "small secondary",
      "aria-label": "Remove this condition", onclick: () => {
        row.remove();
        rowsEl.querySelector("input")?.focus();
      }}, "Remove"));
    row.read = () => ({field: fieldIn.value.trim(), op: op.value,
      value: NO_VALUE.has(op.value) ? "" : value.value});
    return row;
  }

  function openForm(rule) {
    const editing = Boolean(rule);
    const source = h("select", {required: true}, h("option", {value: ""}, "Choose a source…"),
      sources.map(s => h("option", {value: s.name}, s.name)));
    source.value = editing ? nameOf(sources, rule.source_id) ?? "" : "";
    const event = h("input", {type: "text", required: true, class: "mono", value: rule?.event ?? ""});
    const template = h("select", {required: true}, h("option", {value: ""}, "Choose a template…"),
      templates.map(t => h("option", {value: t.name}, t.name)));
    template.value = editing ? nameOf(templates, rule.template_id) ?? "" : "";
    const enabled = h("input", {type: "checkbox", checked: !editing || rule.enabled === 1});

    const channelBoxes = channels.map(c => h("input", {type: "checkbox", value: c.name}));
    const channelSet = h("fieldset", {class: "channel-set"},
      h("legend", {}, "Channels"),
      editing ? h("p", {class: "hint"}, "The service does not tell which channels a rule has: " +
        "tick none to keep the rule's channels as they are, or tick the full new set.") : null,
      channels.length === 0 ? h("p", {class: "hint"}, "No channels yet.") : null,
      h("div", {class: "checks"}, channels.map((c, i) =>
        h("label", {class: "check"}, channelBoxes[i], " ", c.name, h("span", {class: "hint"}, " " + c.type)))));

    const condRows = h("div", {class: "cond-rows"});
    const conds = Array.isArray(rule?.conditions) ? rule.conditions : [];
    for (const c of conds) condRows.appendChild(conditionRow(c, condRows));
    const addCond = h("button", {type: "button", class: "small secondary", onclick: () => {
      const row = conditionRow(null, condRows);
      condRows.appendChild(row);
      row.querySelector("input").focus();
    }}, "Add condition");
    const condSet = h("fieldset", {class: "cond-set"}, h("legend", {}, "Conditions"),
      h("p", {class: "hint"}, "All must hold for a notification to be sent; none means always."),
      condRows, addCond);

    const formStatus = h("p", {class: "notice", hidden: true});
    const form = h("form", {class: "card", novalidate: true},
      h("h2", {}, editing ? "Edit rule " + rule.id : "New rule"),
      h("div", {class: "grid"}, field("Source", source), field("Event", event,
        "The event name exactly as the source's payload gives it."), field("Template", template)),
      channelSet, condSet,
      h("label", {class: "check"}, enabled, " Enabled"),
      formStatus,
      h("div", {class: "actions"},
        h("button", {type: "submit", class: "primary"}, editing ? "Save" : "Create rule"),
        h("button", {type: "button", class: "secondary", onclick: close}, "Cancel")));
    function close() {
      replace(formSlot);
      newButton.focus();
    }

    form.addEventListener("submit", async e => {
      e.preventDefault();
      const missing = [[source, "a source"], [event, "an event"], [template, "a template"]]
        .filter(([el]) => el.value.trim() === "");
      if (missing.length) {
        notice(formStatus, "error", "A rule needs " + missing.map(m => m[1]).join(", ") + ".");
        missing[0][0].focus();
        return;
      }
      const conditions = [...condRows.children].map(r => r.read());
      if (conditions.some(c => c.field === "")) {
        notice(formStatus, "error", "Every condition needs a field.");
        return;
      }
      // "enabled" goes with every update: an update without it would switch the rule off.
      const body = {source_name: source.value, event: event.value, template_name: template.value,
        channels: channelBoxes.filter(b => b.checked).map(b => b.value), conditions,
        enabled: enabled.checked ? 1 : 0};
      try {
        if (editing) {
          await api("PUT", "/rules/" + rule.id, body);
        } else {
          // A create always stores an enabled rule; switch it off afterwards when asked to.
          const created = await api("POST", "/rules", body);
          if (!enabled.checked) await api("PATCH", "/rules/" + created.id + "/disable");
        }
        notice(status, "ok", (editing ? "Saved rule " + rule.id : "Created rule for " +
          body.source_name + " / " + body.event) + ".");
        replace(formSlot);
        await load();
      } catch (err) {
        notice(formStatus, "error", err.message);
      }
    });
    replace(formSlot, form);
    source.focus();
  }

  async function setEnabled(rule, on) {
    try {
      await api("PATCH", "/rules/" + rule.id + (on ? "/enable" : "/disable"));
      notice(status, "ok", (on ? "Enabled" : "Disabled") + " rule " + rule.id + ".");
      await load();
    } catch (err) {
      notice(status, "error", err.message);
    }
  }

  function remove(rule) {
    return deleteAfterConfirm({
      question: "Delete rule " + rule.id + " (" + rule.event + ")?",
      path: "/rules/" + rule.id,
      done: "Deleted rule " + rule.id + ".",
      status,
      reload: load,
    });
  }

  async function load() {
    [sources, templates, channels] = await Promise.all(
      [list("/sources"), list("/templates"), list("/channels")]);
    const rows = await list("/rules");
    replace(listSlot, table([
      {label: "ID", cell: r => r.id, class: "num"},
      {label: "Source", cell: r => nameOf(sources, r.source_id) ?? "#" + r.source_id},
      {label: "Event", cell: r => h("code", {}, r.event)},
      {label: "Template", cell: r => nameOf(templates, r.template_id) ?? "#" + r.template_id},
      {label: "Conditions", class: "wide", cell: r => Array.isArray(r.conditions) && r.conditions.length
        ? h("ul", {class: "conds"}, r.conditions.map(c => h("li", {}, conditionText(c)))) : "always"},
      {label: "Status", cell: r => r.enabled === 1 ? badge("enabled", "ok") : badge("disabled", "off")},
      {label: "Updated", cell: r => when(r.updated_at)},
      {label: "Actions", class: "actions-cell", cell: r => h("div", {class: "row-actions"},
        rowButton("Edit", what(r), () => openForm(r)),
        rowButton(r.enabled === 1 ? "Disable" : "Enable", what(r), () => setEnabled(r, r.enabled !== 1)),
        rowButton("Delete", what(r), () => remove(r), "danger"))},
    ], rows, {empty: "No rules yet. A rule ties a source's event to a template and channels.",
      caption: title}));
  }

  await load();
}
